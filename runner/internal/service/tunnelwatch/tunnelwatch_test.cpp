/*
 * Checks the sentences and ages of the tunnel watch's reader as exact strings, then reading and
 * asking against a temporary folder, and replays saved fuzz inputs. The moment is fixed and passed
 * in, so no result hangs on the clock. Each folder test runs in one sequence, every step building
 * on the files the step before it left, so the order matters.
 */
#include "runner/internal/service/tunnelwatch/tunnelwatch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::tunnelwatch {
namespace {

using namespace std::chrono_literals;

const base::Time kNow = base::Time::FromUnix(1'800'000'000);
double ago(base::Duration d) {
  return static_cast<double>(kNow.UnixMilli()) / 1000.0 - std::chrono::duration<double>(d).count();
}

TEST(Line, HealthyAndDown) {
  State up{.iface = "wg0", .checkedAt = ago(30s), .healthy = true, .handshakeAgeSec = 12.7, .mtu = 1380};
  EXPECT_EQ(Line(kNow, up), "tunnel wg0 up, handshake 12s ago, MTU 1380");
  State down{.iface = "wg0", .checkedAt = ago(10min), .healthy = false, .mtu = 1380, .downSince = ago(3h),
             .lastWhy = "no handshake"};
  // The look is ten minutes old, so the sentence also doubts the watch; the 30 second old look
  // above adds nothing.
  EXPECT_EQ(Line(kNow, down),
            "tunnel wg0 down for 3h, MTU 1380: no handshake (last look 10m ago: the watch itself is not running)");
  // With no interface name the word tunnel takes its place, and a checkedAt of 0 brings no remark
  // about an old look.
  EXPECT_EQ(Line(kNow, State{}), "tunnel tunnel down");
}

// Ages are cut down, not rounded: 59.9 s is 59s and 47 h 59 min is 47h. Days start at 48 hours.
TEST(Ago, Steps) {
  EXPECT_EQ(Ago(59900ms), "59s");
  EXPECT_EQ(Ago(60s), "1m");
  EXPECT_EQ(Ago(3599s), "59m");
  EXPECT_EQ(Ago(47h + 59min), "47h");
  EXPECT_EQ(Ago(48h), "2d");
}

class Watch : public ::testing::Test {
 protected:
  testutil::TempDir dir{"tunnelwatch-"};
};

TEST_F(Watch, ReadsItsState) {
  Report r = Read(dir.path(), kNow);
  EXPECT_FALSE(r.Installed);
  EXPECT_EQ(r.Line, "no tunnel watch on this machine");
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("state.json"), "{not json", 0644));
  r = Read(dir.path(), kNow);
  EXPECT_TRUE(r.Installed);
  EXPECT_FALSE(r.State);
  EXPECT_EQ(r.Line, "the tunnel watch wrote something unreadable");
  // One past the reader's bound is an installed watch's unreadable state,
  // not a machine without a watch.
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("state.json"), std::string(kMaxStateBytes + 1, ' '), 0644));
  r = Read(dir.path(), kNow);
  EXPECT_TRUE(r.Installed);
  EXPECT_FALSE(r.State);
  EXPECT_EQ(r.Line, "the tunnel watch wrote something unreadable");
  ASSERT_TRUE(base::WriteFileAtomic(
      dir.sub("state.json"), R"({"iface":"wg0","healthy":true,"checkedAt":0,"mtu":null,"lastAction":"restart"})", 0644));
  r = Read(dir.path(), kNow);
  ASSERT_TRUE(r.State);
  EXPECT_EQ(r.Line, "tunnel wg0 up");
  const std::string j = base::Marshal(ToJSON(r));
  EXPECT_NE(j.find(R"("mtu":null)"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("lastAction":"restart")"), std::string::npos) << j;
  EXPECT_EQ(j.find("askedAt"), std::string::npos) << j;
}

TEST_F(Watch, AskMakesOneRequestFilePerMillisecond) {
  auto none = Ask(dir.path(), kNow);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoWatch));
  EXPECT_EQ(none.error().Message(),
            "no tunnel watch on this machine: install it once with sudo bash scripts/dev/wg-watch-install.sh");
  ASSERT_TRUE(base::MkdirAll(dir.sub("ask"), 0755));
  ASSERT_TRUE(Ask(dir.path(), kNow));
  EXPECT_TRUE(base::Exists(dir.sub("ask/heal-1800000000000")));
  // The same millisecond gives the same file name, so the second request fails, with an error
  // other than ErrNoWatch.
  auto again = Ask(dir.path(), kNow);
  ASSERT_FALSE(again);
  EXPECT_FALSE(Is(again.error(), ErrNoWatch));
  // Root is not bound by the folder's mode bits, so only another user can see the refusal.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(dir.sub("ask").c_str(), 0555), 0);
    // A second later means a new name, so the failure comes from the folder's mode and not from
    // the earlier file.
    auto refused = Ask(dir.path(), kNow.Add(1s));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(),
              "this runner may not ask the tunnel watch: rerun its install with --user <runner user>");
    // Write permission comes back so that the folder's content can be deleted.
    ASSERT_EQ(::chmod(dir.sub("ask").c_str(), 0755), 0);
  }
}

TEST(ParseState, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/state", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::tunnelwatch
