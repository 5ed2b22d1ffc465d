// Integer sums, differences and products held at the ends of the range: counts that come from other
// programs' files or clocks must not wrap when added.
#pragma once

#include <chrono>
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

// `n` times `unit` (seconds, milliseconds) in nanoseconds, or the bound it
// ran past: a count read from a setting or another program's file must not
// wrap into a short or negative duration when it becomes nanoseconds.
[[nodiscard]] constexpr std::chrono::nanoseconds DurationOf(int64_t n, std::chrono::nanoseconds unit) {
  return std::chrono::nanoseconds(SatMul(n, unit.count()));
}

// The steady clock's reading `d` after `now`, held at the end of its
// range: a wait or a first time as long as a duration can hold would wrap
// into the past and come at once.
[[nodiscard]] inline std::chrono::steady_clock::time_point SteadyAfter(std::chrono::steady_clock::time_point now,
                                                                     std::chrono::nanoseconds d) {
  const auto room = std::chrono::steady_clock::time_point::max() - now;
  return d >= room ? std::chrono::steady_clock::time_point::max()
                   : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

}  // namespace qvl::base
