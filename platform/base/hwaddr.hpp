// Hardware (MAC) addresses as people and devices write them.
//
//   auto hw = qvl::base::ParseHardwareAddr("aa:bb:cc:dd:ee:ff");        // six bytes
//   auto tv = qvl::base::ParseHardwareAddr("aabb.ccdd.eeff", {.Dotted = true});
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qvl::base {

// The written forms that `ParseHardwareAddr` takes besides six hex pairs
// split by ':' or '-'.
struct HardwareAddrForms {
  bool OneSeparator = false;  // the five separators must all be the same
  bool Dotted = false;        // also three groups of four hex digits split by '.'
};

// The six bytes of a hardware address: "aa:bb:cc:dd:ee:ff", "AA-bb:...",
// or "aabb.ccdd.eeff" when `forms` allows it; none for any other text.
[[nodiscard]] std::optional<std::array<uint8_t, 6>> ParseHardwareAddr(std::string_view s,
                                                                      HardwareAddrForms forms = {});

}  // namespace qvl::base
