/*
 * Checks Judge against hand-made readings, then the JSON of its result, and ends with one live
 * ReadPressure call whose figures depend on the machine, so just the core count is checked.
 */
#include "runner/internal/service/health/pressure.hpp"

#include <gtest/gtest.h>

namespace qvl::health {
namespace {

constexpr uint64_t kMB = uint64_t{1} << 20;
constexpr uint64_t kGB = uint64_t{1} << 30;

TEST(Pressure, JudgeGivesItsReasonsInOrder) {
  struct Case {
    Load load;
    Memory mem;
    std::vector<std::string> why;
  };
  const Case cases[] = {
      {{.One = 12.0, .Cores = 8}, {}, {"load 1.5 per core"}},
      {{.One = 11.9, .Cores = 8}, {}, {}},  // 1.49 per core
      {{.One = 1, .Cores = 8}, {.SwapTotalBytes = kGB, .SwapUsedBytes = 900 * kMB}, {}},  // 88 %, under 1 GiB
      {{.One = 1, .Cores = 8}, {.SwapTotalBytes = 2 * kGB, .SwapUsedBytes = kGB * 18 / 10}, {"swap 90% full"}},
      {{.One = 24, .Cores = 8},
       {.TotalBytes = 100 * kGB, .AvailableBytes = 4 * kGB, .SwapTotalBytes = 2 * kGB, .SwapUsedBytes = 2 * kGB},
       {"load 3.0 per core", "memory 4.0 GB free", "swap 100% full"}},
      {{}, {}, {}},  // nothing read: not tight
  };
  for (const auto& c : cases) {
    Pressure p = Judge(c.load, c.mem);
    EXPECT_EQ(p.Why, c.why) << c.load.One;
    EXPECT_EQ(p.Tight, !c.why.empty());
  }
  // 11.9 / 8 is 1.4875, so this pins the rounding to two decimals.
  EXPECT_DOUBLE_EQ(Judge({.One = 11.9, .Cores = 8}, {}).LoadPerCore, 1.49);
}

TEST(Pressure, JSONLeavesOutUnknownFigures) {
  Pressure p = Judge({.One = 2, .Cores = 4}, {});
  // Memory and swap are zero and the reasons empty, so their keys drop out. "tight" stays although
  // it is false, because it is listed with Key and not OmitEmpty.
  EXPECT_EQ(base::Marshal(ToJSON(p)), R"({"loadOne":2,"cores":4,"loadPerCore":0.5,"tight":false})");
  Pressure live = ReadPressure();
  EXPECT_GT(live.Cores, 0);
}

}  // namespace
}  // namespace qvl::health
