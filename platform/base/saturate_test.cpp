/*
 * Runs tables of sums, differences and durations through the saturating helpers, with values on
 * both sides of each int64 bound, so that a result held too early shows up as well as one that
 * wraps.
 */
#include "platform/base/saturate.hpp"

#include <gtest/gtest.h>

namespace qvl::base {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(SatAdd, StopsAtTheBoundItRanPast) {
  struct Case {
    int64_t a, b, want;
  };
  // kMax - 1 plus 1 reaches the bound without overflowing, and kMax plus kMin is an ordinary -1.
  const Case cases[] = {
      {2, 3, 5},
      {-2, -3, -5},
      {kMax, 1, kMax},
      {kMax - 1, 1, kMax},
      {kMin, -1, kMin},
      {kMax, kMin, -1},
      {1, kMax, kMax},
      {-1, kMin, kMin},
  };
  for (const auto& c : cases) EXPECT_EQ(SatAdd(c.a, c.b), c.want) << c.a << " + " << c.b;
  // Also proves that the overflow path works in a constant expression.
  static_assert(SatAdd(kMax, kMax) == kMax);
}

TEST(SatSub, StopsAtTheBoundItRanPast) {
  struct Case {
    int64_t a, b, want;
  };
  // 0 - kMin is one more than kMax and is held, while -1 - kMin is exactly kMax.
  const Case cases[] = {
      {5, 3, 2},
      {-5, -3, -2},
      {kMax, -1, kMax},
      {kMin, 1, kMin},
      {0, kMin, kMax},
      {-1, kMin, kMax},
      {kMin, kMin, 0},
      {kMax, kMax, 0},
      {kMin, kMax, kMin},
  };
  for (const auto& c : cases) EXPECT_EQ(SatSub(c.a, c.b), c.want) << c.a << " - " << c.b;
}

TEST(DurationOf, StopsAtTheBoundItRanPast) {
  using namespace std::chrono_literals;
  using ns = std::chrono::nanoseconds;
  struct Case {
    int64_t n;
    ns unit, want;
  };
  // 9'223'372'036 is the largest count of whole seconds whose nanoseconds still fit in int64.
  const Case cases[] = {
      {0, 1s, 0ns},
      {90, 1s, 90s},
      {-5, 1ms, -5ms},
      {9'223'372'036, 1s, 9'223'372'036s},
      // Past some 292 years of nanoseconds: the longest duration, not a wrap.
      {9'300'000'000, 1s, ns(kMax)},
      {kMax, 1ms, ns(kMax)},
      {-9'300'000'000, 1s, ns(kMin)},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationOf(c.n, c.unit), c.want) << c.n;
}

}  // namespace
}  // namespace qvl::base
