// Sizes written for people.
#pragma once

#include <cstdint>
#include <string>

namespace qvl::base {

// A size in powers of 1024 with one decimal: "1023 B", "1.5 KiB",
// "5.5 GiB", up to TiB (a larger size stays in TiB). Below 1024, negative
// counts included, the bytes as they are.
[[nodiscard]] std::string HumanSize(int64_t bytes);

}  // namespace qvl::base
