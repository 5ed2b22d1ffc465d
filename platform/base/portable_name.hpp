// The bytes of a portable name: ASCII letters and digits, '.', '_' and '-'
// (the portable file name set), which a file name, a branch name, a shell
// word and a URL path all take as they are.
#pragma once

#include <string_view>

namespace qvl::base {

[[nodiscard]] constexpr bool IsPortableNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// True when every byte of `s` is one of them; true for "" (callers that
// refuse an empty name say so themselves).
[[nodiscard]] constexpr bool AllPortableNameBytes(std::string_view s) {
  for (char c : s) {
    if (!IsPortableNameByte(c)) return false;
  }
  return true;
}

}  // namespace qvl::base
