/*
 * Picks the written form by length, 17 or 14 characters, then reads six hex pairs at fixed
 * offsets; the length check is what keeps each index inside the text.
 */
#include "platform/base/hwaddr.hpp"

#include <cstddef>

#include "platform/base/text.hpp"

namespace qvl::base {

std::optional<std::array<uint8_t, 6>> ParseHardwareAddr(std::string_view s, HardwareAddrForms forms) {
  std::array<uint8_t, 6> out{};
  // Byte `i` from the hex pair at `at`; false when either is not a digit.
  auto pair = [&](size_t i, size_t at) {
    const int hi = HexDigit(s[at]), lo = HexDigit(s[at + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
    return true;
  };
  if (s.size() == 17) {
    for (size_t i = 0; i < 6; ++i) {
      if (!pair(i, i * 3)) return std::nullopt;
      // No separator follows the sixth pair; s[17] would be past the end.
      if (i == 5) break;
      const char sep = s[i * 3 + 2];
      if ((sep != ':' && sep != '-') || (forms.OneSeparator && sep != s[2])) return std::nullopt;
    }
    return out;
  }
  if (forms.Dotted && s.size() == 14 && s[4] == '.' && s[9] == '.') {
    for (size_t i = 0; i < 6; ++i) {
      // Two bytes per group of five characters: byte 3 is at 1 * 5 + 1 * 2 = 7, the "dd" of
      // "aabb.ccdd.eeff".
      if (!pair(i, (i / 2) * 5 + (i % 2) * 2)) return std::nullopt;
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace qvl::base
