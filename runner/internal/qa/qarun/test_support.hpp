// What the QA engine's tests share: the moment their proofs are made at,
// the time zone they read it in, and a clock that moves only when slept on.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "runner/internal/qa/qarun/qarun.hpp"

namespace qvl::qarun::testing {

// 2 March 2026 14:03:07 UTC, in milliseconds; the tests run in UTC.
inline constexpr int64_t kMarch2 = 1772460187000;

// Names of proofs and times on their pages are read in UTC.
inline void InUTC() {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

// A clock that stands still until it is slept on, and then moves by the
// sleep; `slept` adds up the sleeps.
class StepClock : public Clock {
 public:
  std::chrono::steady_clock::time_point t{};
  base::Duration slept{0};
  std::chrono::steady_clock::time_point Now() override { return t; }
  bool Sleep(const Context& ctx, base::Duration d) override {
    t += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    slept += d;
    return ctx.Done();
  }
};

}  // namespace qvl::qarun::testing
