// The built `qvl disk --watch` with a temporary HOME: looks moments apart
// name no rate, and a history whose first sample is hours old does.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/time.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

// Runs the built qvl as a child process and judges its printed text against the sample history
// kept under the temporary home. Watch performs one look and returns its output; SeedSample, with
// FreeOfRoot, plants an older sample before a look. The history file carries state from one look
// to the next, so a test either reuses a home to build on it or takes a new one to start without
// samples.
proc::Output Watch(const std::string& home) {
  auto out = proc::Run(Context::Background(),
                       proc::Command{.argv = {base::BuiltPath("QVL_BIN_DIR") + "/qvl", "disk", "--watch"},
                                     .env = e2e::BaseEnv(home),
                                     .timeout = 60s});
  EXPECT_TRUE(out) << (out ? "" : out.error().Message());
  return out ? *out : proc::Output{};
}

int64_t FreeOfRoot() {
  struct statvfs st {};
  EXPECT_EQ(::statvfs("/", &st), 0);
  // f_bavail counts blocks of f_frsize bytes, so the product is bytes. Both are widened first to
  // keep the multiplication in 64 bits.
  return int64_t(st.f_frsize) * int64_t(st.f_bavail);
}

// A history with one sample of "/" at `ago`, a tebibyte fuller in free
// space than the volume is now.
void SeedSample(const std::string& home, base::Duration ago) {
  const std::string path = home + "/.quorvel/reclaim/space.jsonl";
  ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0700));
  const std::string at = base::FormatRFC3339(base::Time::Now().Add(-ago).UTC());
  // The shift needs a 64-bit one. With 7h of history the fall is 1024 GiB over 7 hours, about 146
  // GiB an hour, far above what other writers change meanwhile.
  const int64_t earlier = FreeOfRoot() + (int64_t{1} << 40);
  ASSERT_TRUE(base::WriteFileAtomic(path,
                                    R"({"kind":"sample","at":")" + at + R"(","volume":"/","free":)" +
                                        std::to_string(earlier) + "}\n",
                                    0600));
}

TEST(DiskWatch, LooksMomentsApartNameNoRate) {
  testutil::TempDir home("disk-watch-e2e");
  // Both looks share one home, so the second finds the first one's sample and still must not
  // derive a rate from it.
  for (int i = 0; i < 2; ++i) {
    auto r = Watch(home.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("spending about"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("at the current rate"), std::string::npos) << r.out;
  }
  // Both looks were recorded.
  auto history = base::ReadFile(home.sub(".quorvel/reclaim/space.jsonl"));
  ASSERT_TRUE(history);
  EXPECT_GE(std::count(history->begin(), history->end(), '\n'), 2) << *history;
}

TEST(DiskWatch, TheRateWaitsForSamplesHoursApart) {
  struct Case {
    base::Duration ago;
    bool names_a_rate;
  };
  // A new home per case keeps samples from mixing. 5h must stay silent and 7h must speak, which
  // puts the threshold between them.
  for (const Case& c : {Case{2min, false}, Case{5h, false}, Case{7h, true}}) {
    testutil::TempDir home("disk-watch-rate");
    SeedSample(home.path(), c.ago);
    auto r = Watch(home.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const bool named = r.out.find("at the current rate") != std::string::npos &&
                       r.out.find("(spending about ") != std::string::npos;
    EXPECT_EQ(named, c.names_a_rate) << c.ago.count() << ": " << r.out;
  }
}

}  // namespace
}  // namespace qvl
