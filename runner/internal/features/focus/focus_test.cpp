#include "runner/internal/features/focus/focus.hpp"

#include <gtest/gtest.h>

namespace qvl::focus {
namespace {

Running R(int64_t planned, int64_t started, int64_t before) {
  Running r;
  r.plannedMs = planned;
  r.startedAt = started;
  r.spentBefore = before;
  return r;
}

TEST(Running, Values) {
  struct Case {
    const char* name;
    Running r;
    int64_t now;
    int64_t spent;
    std::optional<int64_t> left;
    bool done;
  } cases[] = {
      {"running", R(1'500'000, 1'000'000, 0), 1'600'000, 600'000, 900'000, false},
      {"paused and used up", R(1'500'000, 0, 1'500'000), 9'000'000, 1'500'000, 0, true},
      {"over the plan", R(1'000, 10, 500), 5'000, 5'490, 0, true},
      {"no plan", R(0, 1, 5), 99'999'999, 100'000'003, std::nullopt, false},
      {"negative plan", R(-5, 1, 0), 10, 9, std::nullopt, false},
      {"clock went back", R(100, 1'000, 30), 900, 30, 70, false},
  };
  for (const auto& c : cases) {
    const Running& ref = c.r;
    EXPECT_EQ(ref.Spent(c.now), c.spent) << c.name;
    EXPECT_EQ(ref.Left(c.now), c.left) << c.name;
    EXPECT_EQ(ref.Done(c.now), c.done) << c.name;
  }
}

}  // namespace
}  // namespace qvl::focus
