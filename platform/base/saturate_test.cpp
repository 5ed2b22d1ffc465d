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
  static_assert(SatAdd(kMax, kMax) == kMax);
}

TEST(SatSub, StopsAtTheBoundItRanPast) {
  struct Case {
    int64_t a, b, want;
  };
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

}  // namespace
}  // namespace qvl::base
