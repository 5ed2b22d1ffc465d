#include "runner/internal/night/nightcmd/nightcmd.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/base/text.hpp"
#include "platform/redis/test_support.hpp"
#include "runner/internal/night/nightshift/clock.hpp"

namespace qvl::nightcmd {
namespace {

struct Night {
  redis::TestServer srv;
  std::shared_ptr<nightshift::State> st;
  // The shift's window as the settings give it, and tonight's date in it.
  const base::Time now = base::Time::Now();
  const nightshift::WindowSettings w = nightshift::WindowFromSettings();
  const std::string tonight = nightshift::NightDate(now, w.start, w.end, w.zone);
  Night() {
    EXPECT_TRUE(srv.ok()) << srv.error();
    auto s = nightshift::NewRedisState(srv.url());
    EXPECT_TRUE(s) << s.error().Message();
    if (s) st = *s;
  }
  std::string verb(const std::string& v, std::vector<std::string> words = {}) {
    std::ostringstream out;
    auto r = RunVerb(Context::Background(), *st, v, words, base::Time::Now(), out);
    EXPECT_TRUE(r) << r.error().Message();
    return out.str();
  }
};

TEST(Verbs, SeedPauseSleepAndBriefs) {
  Night n;
  ASSERT_TRUE(n.st);
  const std::string queued = n.verb("seed", {"look", "at", " the", "shell picker "});
  ASSERT_EQ(queued.rfind("queued manual:", 0), 0u) << queued;
  EXPECT_EQ(queued.substr(22), ": look at  the shell picker\n") << queued;
  for (char c : queued.substr(14, 8)) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c))) << queued;
  auto popped = n.st->PopSeeds(Context::Background(), 5);
  ASSERT_TRUE(popped);
  ASSERT_EQ(popped->size(), 1u);
  EXPECT_EQ((*popped)[0].Goal, "look at  the shell picker");

  EXPECT_EQ(n.verb("brief"), "no shifts yet\n");
  EXPECT_EQ(n.verb("pause"), "paused: no new rounds will start\n");
  EXPECT_TRUE(*n.st->Paused(Context::Background()));
  EXPECT_EQ(n.verb("resume"), "resumed\n");
  EXPECT_FALSE(*n.st->Paused(Context::Background()));
  EXPECT_EQ(n.verb("sleep"), "told to sleep: the runner starts the shift on its next tick (within a minute)\n");
  EXPECT_TRUE(*n.st->TakeSleepNow(Context::Background()));

  ASSERT_TRUE(n.st->SetShift(Context::Background(), "2026-03-01", {{"state", "done"}}));
  ASSERT_TRUE(n.st->SetBrief(Context::Background(), "2026-03-01", "all quiet"));
  EXPECT_EQ(n.verb("brief"), "all quiet\n");
  EXPECT_EQ(n.verb("brief", {" 2026-02-01 "}), "no brief for 2026-02-01\n");
}

TEST(Verbs, StatusSortsFieldsCutsTheBriefAndListsWorkers) {
  Night n;
  ASSERT_TRUE(n.st);
  ASSERT_TRUE(n.st->SetShift(Context::Background(), n.tonight, {{"zeta", "2"}, {"seeds", "[]"}, {"alpha", "1"}}));
  std::string brief;
  for (int i = 1; i <= 11; ++i) brief += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(n.st->SetBrief(Context::Background(), n.tonight, brief + "\n\n"));
  ASSERT_TRUE(n.st->Heartbeat(Context::Background(), "seat-b",
                              nightshift::Heartbeat{.PID = 7, .Turn = "t2", .Role = "", .At = 1700000000000},
                              std::chrono::minutes(5)));
  std::ostringstream out;
  ASSERT_TRUE(RunVerb(Context::Background(), *n.st, "status", {}, n.now, out));
  const std::string s = out.str();
  EXPECT_TRUE(base::Contains(s, fmt::format("window: {} to {} ({})\npaused: no\nshifts: {}\n", n.w.start, n.w.end,
                                            n.w.zone, n.tonight)))
      << s;
  EXPECT_TRUE(base::Contains(s, fmt::format("tonight ({}):\n  alpha: 1\n  zeta: 2\nworkers:\n  seat-b: pid 7, turn t2, at ",
                                            n.tonight)))
      << s;
  EXPECT_FALSE(base::Contains(s, "seeds")) << s;
  EXPECT_TRUE(base::Contains(s, fmt::format("latest brief ({}):\n  line 1\n", n.tonight))) << s;
  EXPECT_TRUE(base::Contains(s, "  line 8\n  ... 3 more lines, `qvl night brief " + n.tonight + "` prints it all\n"))
      << s;
  EXPECT_FALSE(base::Contains(s, "line 9")) << s;
}

// A brief is what the shift's agents wrote: an escape sequence in it, or in
// a field of the shift, is printed as visible text, never sent to the
// terminal.
TEST(Verbs, WhatTheShiftWroteIsMadeVisible) {
  Night n;
  ASSERT_TRUE(n.st);
  ASSERT_TRUE(n.st->SetShift(Context::Background(), n.tonight, {{"state", "\x1b[2Jdone"}}));
  ASSERT_TRUE(n.st->SetBrief(Context::Background(), n.tonight, "fixed \x1b]0;owned\x07the picker\r\n"));
  std::ostringstream status;
  ASSERT_TRUE(RunVerb(Context::Background(), *n.st, "status", {}, n.now, status));
  const std::string brief = n.verb("brief");
  for (const std::string& s : {status.str(), brief}) {
    for (char raw : {'\x1b', '\x07', '\r'}) EXPECT_EQ(s.find(raw), std::string::npos) << s;
  }
  EXPECT_EQ(brief, "fixed \\e]0;owned\\x07the picker\\r\n");
  EXPECT_TRUE(base::Contains(status.str(), "  state: \\e[2Jdone\n")) << status.str();
  EXPECT_TRUE(base::Contains(status.str(), "  fixed \\e]0;owned\\x07the picker\n")) << status.str();
}

TEST(RunCLI, UsageAndRefusalsBeforeAnyConnection) {
  std::ostringstream out, err;
  EXPECT_EQ(RunCLI({}, out, err), 2);
  EXPECT_EQ(err.str(), std::string(Usage()));
  std::ostringstream o2, e2;
  EXPECT_EQ(RunCLI({"help"}, o2, e2), 0);
  EXPECT_EQ(o2.str(), std::string(Usage()));
  std::ostringstream o3, e3;
  EXPECT_EQ(RunCLI({"nap"}, o3, e3), 2);
  EXPECT_EQ(e3.str(), "qvl night: unknown verb \"nap\"\n\n" + std::string(Usage()));
  std::ostringstream o4, e4;
  EXPECT_EQ(RunCLI({"seed", "  ", ""}, o4, e4), 2);
  EXPECT_EQ(e4.str(),
            "qvl night seed: give the line to queue, for example: qvl night seed \"look at the shell picker\"\n");
}

TEST(Redacted, HidesOnlyThePassword) {
  EXPECT_EQ(Redacted("redis://u:s3cret@host:6379/0"), "redis://u:xxxxx@host:6379/0");
  EXPECT_EQ(Redacted("redis://:s3cret@host"), "redis://:xxxxx@host");
  EXPECT_EQ(Redacted("redis://host:6379"), "redis://host:6379");
  EXPECT_EQ(Redacted("redis://user@host"), "redis://user@host");
  EXPECT_EQ(Redacted("not a url"), "not a url");
}

}  // namespace
}  // namespace qvl::nightcmd
