/*
 * Drives the watch against a real file in a temporary directory and checks the outcomes, the log
 * lines and the number of swaps. The fixture installs a helper program as the executable, and
 * Armed builds a Watch with the real stat, digest and probe, while busy_ and fail_replace_ steer
 * the rest. Put and Touch change the file between looks, and Ticks turns outcomes into words to
 * compare. The armed Watch calls back into the fixture, so it must not outlive the test.
 */
#include "runner/internal/core/selfswap/selfswap.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::selfswap {
namespace {

using namespace std::chrono_literals;

class SelfSwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = base::Join(temp_.path(), "qvl-runner");
    auto bytes = base::ReadFile(qvl::base::BuiltPath("QVL_HANDOVER_HELPER"));
    ASSERT_TRUE(bytes.has_value());
    helper_ = *bytes;
    Put(helper_);
  }

  // A new file renamed over the executable, as an install does.
  void Put(const std::string& content) { ASSERT_TRUE(base::WriteFileAtomic(exe_, content, 0755).has_value()); }
  // Sets the modification time to `sec` seconds after the epoch.
  void Touch(int64_t sec) {
    ASSERT_TRUE(testutil::SetFileTime(exe_, base::Time::FromUnix(sec)));
  }

  Watch Armed() {
    // `running` is left unset, so Arm hashes the file at once and born_sum_ is the helper's digest
    // from the start.
    Funcs f;
    f.exe = [this] { return Result<std::string>(exe_); };
    f.stat = SwapStat;
    f.sum = SwapSum;
    f.probe = SwapProbe;
    f.busy = [this] { return busy_.load(); };
    f.replace = [this]() -> Result<> {
      ++replaces_;
      if (fail_replace_) return Fail(Error("exec refused"));
      return Ok();
    };
    f.log = [this](std::string_view l) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(l);
    };
    auto w = Watch::Arm(std::move(f));
    EXPECT_TRUE(w.has_value());
    return std::move(*w);
  }

  std::vector<std::string> Ticks(Watch& w, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.emplace_back(OutcomeText(w.Tick()));
    return out;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

  testutil::TempDir temp_{"selfswap-test-"};
  std::string exe_, helper_;
  // Atomic, as the Run test changes replaces_ on a second thread while the test thread polls it;
  // mu_ guards logs_ for the same reason.
  std::atomic<int> busy_ = 0, replaces_ = 0;
  bool fail_replace_ = false;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

using V = std::vector<std::string>;

TEST_F(SelfSwapTest, SwapsOnlyWhenNoWorkIsInProgress) {
  Watch w = Armed();
  EXPECT_EQ(Ticks(w, 1), V{"same"});
  // Bytes added after the end of the program leave it runnable, so each suffix gives a new digest
  // that still passes the probe.
  Put(helper_ + "build 2");
  busy_ = 1;
  // Look 1 notes the stamp, look 2 hashes, probes and finds work, look 3 finds work again without
  // a second probe.
  EXPECT_EQ(Ticks(w, 3), (V{"settling", "busy", "busy"}));
  EXPECT_EQ(replaces_, 0);
  busy_ = 0;
  EXPECT_EQ(Ticks(w, 2), (V{"quiet", "replaced"}));
  EXPECT_EQ(replaces_, 1);
  EXPECT_EQ(Logs(), (V{"self-swap: a new build is at " + exe_ + "; waiting for quiet (1 unit(s) of work now)",
                       "self-swap: no work, replacing this image with the new build at " + exe_}));
  // The new file is now the running one.
  EXPECT_EQ(Ticks(w, 1), V{"same"});
}

TEST_F(SelfSwapTest, WorkInBetweenStartsTheQuietCountOver) {
  Watch w = Armed();
  Put(helper_ + "build 2");
  EXPECT_EQ(Ticks(w, 2), (V{"settling", "quiet"}));
  busy_ = 2;
  EXPECT_EQ(Ticks(w, 1), V{"busy"});
  busy_ = 0;
  // The quiet look before the work no longer counts; if it did, the first look here would already
  // replace.
  EXPECT_EQ(Ticks(w, 2), (V{"quiet", "replaced"}));
}

TEST_F(SelfSwapTest, AFileStillBeingCopiedKeepsSettling) {
  Watch w = Armed();
  Put(helper_ + "a");
  EXPECT_EQ(Ticks(w, 1), V{"settling"});
  Put(helper_ + "ab");
  EXPECT_EQ(Ticks(w, 1), V{"settling"});
  // The content stays as it was, but the new time alone gives another stamp, so the file settles
  // once more.
  Touch(1700000000);
  EXPECT_EQ(Ticks(w, 1), V{"settling"});
  EXPECT_EQ(Ticks(w, 2), (V{"quiet", "replaced"}));
}

TEST_F(SelfSwapTest, SameContentIsOnlyTouched) {
  Watch w = Armed();
  Touch(1700000000);
  // The digests match at the second look, which ends it before the probe; the third finds the
  // adopted stamp.
  EXPECT_EQ(Ticks(w, 3), (V{"settling", "touched", "same"}));
  EXPECT_EQ(replaces_, 0);
  EXPECT_TRUE(Logs().empty());
}

TEST_F(SelfSwapTest, AFileThatPrintsNothingIsRefusedOncePerContent) {
  Watch w = Armed();
  Put("#!/bin/sh\nexit 0\n");
  EXPECT_EQ(Ticks(w, 4), (V{"settling", "rejected", "rejected", "rejected"}));
  // The added comment line changes nothing but the digest, which is enough to have the file probed
  // again and a second line logged.
  Put("#!/bin/sh\n# another build\nexit 0\n");
  EXPECT_EQ(Ticks(w, 3), (V{"settling", "rejected", "rejected"}));
  EXPECT_EQ(replaces_, 0);
  std::string line = "self-swap: the new binary at " + exe_ +
                     " does not answer --version, staying on this build: it printed nothing";
  EXPECT_EQ(Logs(), (V{line, line}));
}

TEST_F(SelfSwapTest, AFailedSwapIsNotTriedAgainForTheSameContent) {
  fail_replace_ = true;
  Watch w = Armed();
  Put(helper_ + "build 2");
  // Look 3 is the second quiet one and calls replace, which fails; the digest then stands as
  // rejected, so replace is not called again.
  EXPECT_EQ(Ticks(w, 5), (V{"settling", "quiet", "failed", "rejected", "rejected"}));
  EXPECT_EQ(replaces_, 1);
  EXPECT_EQ(Logs().back(), "self-swap: could not step onto " + exe_ + ", staying on this build: exec refused");
}

TEST_F(SelfSwapTest, ARemovedExecutableIsBlindAndSilent) {
  Watch w = Armed();
  ASSERT_TRUE(base::Remove(exe_).has_value());
  EXPECT_EQ(Ticks(w, 3), (V{"blind", "blind", "blind"}));
  EXPECT_TRUE(Logs().empty());
}

TEST_F(SelfSwapTest, RunLooksEveryPeriodUntilTheContextEnds) {
  Watch w = Armed();
  Put(helper_ + "build 2");
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread t([&w, ctx = ctx] { w.Run(ctx, 5ms); });
  // Polls for up to 1000 steps of 5 ms, about 5 s, instead of sleeping a fixed time; a swap takes
  // at least three periods.
  for (int i = 0; i < 1000 && replaces_ == 0; ++i) std::this_thread::sleep_for(5ms);
  // Run returns only once the context ends, so the join has to follow the cancel.
  cancel();
  t.join();
  EXPECT_EQ(replaces_, 1);
}

// The running image's digest is taken only once a change holds still, and
// from the image itself (here a second link to the file that was armed,
// as /proc/self/exe stays the running build after a rename over its path).
TEST_F(SelfSwapTest, TheRunningImageIsReadOnlyOnceAChangeHoldsStill) {
  const std::string running = base::Join(temp_.path(), "running");
  ASSERT_EQ(::link(exe_.c_str(), running.c_str()), 0);
  std::atomic<int> reads = 0;
  Funcs f;
  f.exe = [this] { return Result<std::string>(exe_); };
  f.stat = SwapStat;
  f.sum = SwapSum;
  f.running = [&]() -> Result<std::string> {
    ++reads;
    return SwapSum(running);
  };
  f.probe = SwapProbe;
  f.busy = [] { return 0; };
  f.replace = [this]() -> Result<> {
    ++replaces_;
    return Ok();
  };
  auto w = Watch::Arm(std::move(f));
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(Ticks(*w, 3), (V{"same", "same", "same"}));
  EXPECT_EQ(reads, 0);
  // Touched only: the same content as the running image.
  Touch(1700000000);
  EXPECT_EQ(Ticks(*w, 3), (V{"settling", "touched", "same"}));
  EXPECT_EQ(reads, 1);
  // A new build renamed over the path: the running image keeps the old.
  Put(helper_ + "build 2");
  EXPECT_EQ(Ticks(*w, 3), (V{"settling", "quiet", "replaced"}));
  EXPECT_EQ(replaces_, 1);
  // Still 1: the digest read for the first change is kept, so the second is compared without
  // reading the image again.
  EXPECT_EQ(reads, 1);
}

TEST(SwapProbe, AnswersAndFailures) {
  testutil::TempDir d("selfswap-probe-");
  EXPECT_TRUE(SwapProbe(qvl::base::BuiltPath("QVL_HANDOVER_HELPER")).has_value());
  std::string failing = base::Join(d.path(), "failing");
  // Prints something yet exits with 3: the exit code is checked before the output, so the status
  // is the error reported.
  ASSERT_TRUE(base::WriteFileAtomic(failing, "#!/bin/sh\necho broken\nexit 3\n", 0755).has_value());
  EXPECT_EQ(SwapProbe(failing).error().Message(), "exit status 3");
  EXPECT_FALSE(SwapProbe(base::Join(d.path(), "missing")).has_value());
  EXPECT_EQ(SwapStat(d.path()).error().Message(), d.path() + " is not a regular file");
}

}  // namespace
}  // namespace qvl::selfswap
