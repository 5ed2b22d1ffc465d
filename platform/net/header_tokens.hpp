// The tokens of a comma-separated header field such as Connection or
// Upgrade.
//
//   if (net::HeaderHasToken(r.Header().Get("Connection"), "upgrade")) ...
#pragma once

#include <string_view>

#include "platform/base/text.hpp"

namespace qvl::net {

// Whether the comma-separated `list` holds `token`, letter case ignored and
// the spaces and tabs around each item passed over.
[[nodiscard]] inline bool HeaderHasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (base::EqualFoldASCII(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace qvl::net
