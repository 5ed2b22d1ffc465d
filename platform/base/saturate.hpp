// Integer sums, differences and products held at the ends of the range: counts that come from other
// programs' files or clocks must not wrap when added.
#pragma once

#include <cstdint>
#include <limits>

namespace qvl::base {

// a + b, or the int64 bound it ran past.
[[nodiscard]] constexpr int64_t SatAdd(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

// a - b, or the int64 bound it ran past.
[[nodiscard]] constexpr int64_t SatSub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

// a * b, or the int64 bound it ran past.
[[nodiscard]] constexpr int64_t SatMul(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return out;
}

}  // namespace qvl::base
