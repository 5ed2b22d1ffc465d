/*
 * Compares the printed lines with fixed facts, and holds the live measurements only to loose
 * bounds, since their values differ between machines.
 */
#include "runner/internal/service/selftest/selftest.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"

namespace qvl::selftest {
namespace {

TEST(Lines, FiguresInTheirWords) {
  // The disk line names the real install folder, so the expected text is built from it.
  const std::string dir = installDir();
  struct Case {
    Facts f;
    std::vector<std::string> want;
  };
  // 16777216 / 1024 / 1024 is 16 and 104857600 gives 100; 0 and -1 both have to print as unknown.
  const Case cases[] = {
      {{.Cpus = 8, .MemTotalKb = 16777216, .DiskFreeKb = 104857600, .Docker = true, .BenchMs = 42, .At = 1},
       {"cores:      8", "memory:     16 GB", "disk free:  100 GB (" + dir + ")", "docker:     yes",
        "speed:      42 ms for 20000000 rounds of fnv"}},
      {{.Cpus = 1, .MemTotalKb = 0, .DiskFreeKb = -1, .Docker = false, .BenchMs = 1, .At = 1},
       {"cores:      1", "memory:     unknown", "disk free:  unknown (" + dir + ")", "docker:     no",
        "speed:      1 ms for 20000000 rounds of fnv"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Lines(c.f), c.want);
}

TEST(Facts, MeasuredHereAndKeptOnce) {
  const Facts f = selftest::Run(Context::Background());
  EXPECT_GT(f.Cpus, 0);
  EXPECT_GE(f.BenchMs, 1);
  EXPECT_GT(f.At, 0);
  EXPECT_TRUE(base::IsAbs(installDir()));
  EXPECT_TRUE(base::Exists(installDir()));
  EXPECT_GT(diskFreeKb(installDir()), 0);
  // A path that does not exist makes statvfs fail, which reads as 0.
  EXPECT_EQ(diskFreeKb("/no/such/folder/at/all"), 0);
#if !defined(__APPLE__)
  EXPECT_GT(f.MemTotalKb, 0);
#endif
  const Facts a = Cached(Context::Background());
  const Facts b = Cached(Context::Background());
  // Equal millisecond times show that the second call returned the stored facts.
  EXPECT_EQ(a.At, b.At);
  EXPECT_EQ(base::Marshal(ToJSON(a)), base::Marshal(ToJSON(b)));
  EXPECT_TRUE(base::HasPrefix(base::Marshal(ToJSON(a)), R"({"cpus":)"));
}

}  // namespace
}  // namespace qvl::selftest
