// What the QA engine's tests share: the moment their proofs are made at,
// the time zone they read it in, a clock that moves only when slept on, and
// the check of what a proof says of itself.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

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

// What a proof says of itself: its name, the engine and the environment it
// ran in, the command that makes it again and how it ended.
struct ProofHead {
  std::string ID{};
  std::string Engine{};
  std::string Env{};
  std::string Command{};
  std::string Verdict{};
};

inline void ExpectHead(const Proof& p, const ProofHead& want) {
  SCOPED_TRACE("proof " + want.ID);
  EXPECT_EQ(p.ID, want.ID);
  EXPECT_EQ(p.Engine, want.Engine);
  EXPECT_EQ(p.Env, want.Env);
  EXPECT_EQ(p.Command, want.Command);
  EXPECT_EQ(p.Verdict, want.Verdict);
}

}  // namespace qvl::qarun::testing
