// FNV-1a: a quick hash of bytes for ids and fingerprints, not for secrets.
#pragma once

#include <cstdint>
#include <string_view>

namespace qvl::base {

// The 32-bit FNV-1a hash of `data`.
[[nodiscard]] uint32_t Fnv1a32(std::string_view data);

// The 64-bit FNV-1a hash of `data`.
[[nodiscard]] uint64_t Fnv1a64(std::string_view data);

}  // namespace qvl::base
