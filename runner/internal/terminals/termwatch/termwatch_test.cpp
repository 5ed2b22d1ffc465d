#include "runner/internal/terminals/termwatch/termwatch.hpp"

#include <gtest/gtest.h>

#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::termwatch {
namespace {

using namespace std::chrono_literals;

terminal::LiveInfo live(std::string sid, bool waiting, bool busy, base::Time last, double cpu = 0) {
  terminal::LiveInfo l;
  l.SID = std::move(sid);
  l.Cmd = "shell";
  l.Scope = "ws";
  l.Cwd = "/home/me/code/repo";
  l.Started = last.Add(-1h);
  l.LastOutput = last;
  l.Waiting = waiting;
  l.Busy = busy;
  l.CPU = cpu;
  return l;
}

TEST(Look, StatesOrderCountsAndText) {
  const base::Time now = base::Time::Now();
  std::vector<terminal::LiveInfo> sessions = {
      live("q1", false, false, now.Add(-std::chrono::milliseconds(90400))),
      live("w50", true, false, now.Add(-50s)),
      live("w5", true, false, now.Add(-5s)),
      live("k3", false, true, now, 3),
      live("k40", false, true, now, 40),
  };
  Watcher w{.Live = [&]() -> Result<std::vector<terminal::LiveInfo>> { return sessions; },
            .Store = nullptr,
            .Zone = nullptr,
            .Procs = nullptr,
            .Now = [&] { return now; },
            .Machine = "box"};
  auto look = w.Look(false, false, "", 0);
  ASSERT_TRUE(look);
  std::vector<std::string> order;
  for (const auto& r : look->rows) order.push_back(r.SID);
  EXPECT_EQ(order, (std::vector<std::string>{"w5", "w50", "k40", "k3", "q1"}));
  EXPECT_EQ(look->summary.Waiting, 2);
  EXPECT_EQ(look->summary.Working, 2);
  EXPECT_EQ(look->summary.Quiet, 1);
  EXPECT_EQ(look->rows[4].Quiet, 90s);
  EXPECT_EQ(look->rows[4].Since, now.Add(-90s));
  EXPECT_EQ(look->rows[4].Name, "shell in code/repo");
  const std::string text = Render(look->rows, look->summary, false, false);
  EXPECT_EQ(text.substr(0, text.find('\n')), "2 of 5 terminals are waiting for you.");
  EXPECT_NE(text.find("WAITING  w5       shell    code/repo              5s"), std::string::npos) << text;
  EXPECT_NE(text.find("WORKING  k40      shell    code/repo              40% cpu"), std::string::npos) << text;
  auto waiting = w.Look(false, true, "", 0);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->rows.size(), 2u);
  EXPECT_EQ(waiting->summary.Working, 0);
  EXPECT_EQ(Render({}, {}, false, true), "No terminal is waiting for you.\n");
  EXPECT_EQ(Render({}, {}, false, false), "No terminal sessions on this machine.\n");
}

TEST(Resolve, ExactWinsPrefixMustBeUnique) {
  const base::Time now = base::Time::Now();
  std::vector<terminal::LiveInfo> sessions = {live("abc1", false, false, now), live("abd2", false, false, now),
                                              live("abc10", false, false, now)};
  Watcher w{.Live = [&]() -> Result<std::vector<terminal::LiveInfo>> { return sessions; }};
  auto amb = w.Resolve("ab");
  ASSERT_FALSE(amb);
  EXPECT_EQ(amb.error().Message(), "several sessions start with ab: abc1, abd2, abc10");
  EXPECT_EQ(w.Resolve("abc1")->SID, "abc1");
  EXPECT_EQ(w.Resolve("abd")->SID, "abd2");
  EXPECT_EQ(w.Resolve("zz").error().Message(), "no transcript for session zz");
}

TEST(Procs, BusiestUnderPrefersCpuThenTheShallower) {
  auto ps = parsePS(
      "10 1 0.0 /bin/zsh\n"
      "11 10 10.0 node\n"
      "12 11 10.0 claude\n"
      "13 10 90.0 zsh\n"
      "bad line\n");
  EXPECT_EQ(busiestUnder(ps, 10), "node");
  EXPECT_EQ(busiestUnder(ps, 0), "");
  EXPECT_EQ(shortPath("/Users/me/code/repo/"), "code/repo");
  EXPECT_EQ(shortPath("/tmp"), "tmp");
  EXPECT_EQ(shortPath("  "), "");
}

TEST(Tail, SealedWhenLeavingAWorkZoneAndMaskedAlways) {
  testutil::TempDir tmp("termwatch");
  auto store = *terminal::NewStore(tmp.path());
  auto tr = store->OpenFile({.SID = "s1", .Scope = "ws", .Cmd = "shell", .Cwd = "/work/x", .Thread = "",
                             .Started = base::Time::Now()});
  tr->Write("export API_TOKEN=abcdef123456\r\nhello there\r\n");
  tr->Close(base::Time::Now(), "exit", 0);
  Watcher w{.Live = nullptr, .Store = store, .Zone = [](const std::string&) { return std::string("work"); }};
  auto sealed = w.Tail("s1", "", 0, true);
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(Is(sealed.error(), ErrSealed));
  EXPECT_EQ(sealed.error().Message(),
            "session s1 runs in the work zone: its output does not leave this machine (qvl machine mode)");
  auto local = w.Tail("s1", "", 0, false);
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->Secrets);
  ASSERT_EQ(local->Lines.size(), 2u);
  EXPECT_EQ(local->Lines[0].find("abcdef123456"), std::string::npos);
  EXPECT_EQ(local->Zone, "work");
  Row row{.SID = "s1", .State = "ended", .Cmd = "shell", .Cwd = "/work/x", .Zone = "work"};
  EXPECT_EQ(RenderTail(TailOut{}, row), "ended s1 shell in work/x [work zone]\n\nnothing has been printed in this session yet\n");
  EXPECT_FALSE(w.Tail("nope", "", 0, false));
}

TEST(Tail, ATokenTypedInATabIsHiddenInTheListAndWhenItWrapped) {
  testutil::TempDir tmp("termwatch");
  auto store = *terminal::NewStore(tmp.path());
  auto tr = store->OpenFile({.SID = "s2", .Scope = "ws", .Cmd = "shell", .Cwd = "/work/x", .Thread = "",
                             .Started = base::Time::Now()});
  // The line editor wraps the typed line at the screen's edge with a bare
  // carriage return; the token runs on in the next row.
  tr->Write("me@box:~$ export GH_TOKEN=ghp_0123456789abc \rdefABCDEF0123456789abcdef\r\nme@box:~$ ls\r\nREADME\r\n");
  tr->Close(base::Time::Now(), "exit", 0);
  Watcher w{.Live = nullptr, .Store = store, .Zone = nullptr, .Procs = nullptr, .Now = nullptr, .Machine = "box"};
  auto tail = w.Tail("s2", "", 0, false);
  ASSERT_TRUE(tail);
  const std::string joined = base::Join(tail->Lines, "\n");
  for (const char* piece : {"0123456789abc", "defABCDEF", "0123456789abcdef"})
    EXPECT_EQ(joined.find(piece), std::string::npos) << piece << " shows in\n" << joined;
  EXPECT_NE(joined.find("README"), std::string::npos) << joined;
  auto look = w.Look(true, false, "", 0);
  ASSERT_TRUE(look);
  const std::string list = Render(look->rows, look->summary, false, false);
  EXPECT_EQ(list.find("ghp_"), std::string::npos) << list;
  for (const auto& r : look->rows) EXPECT_EQ(r.LastLine.find("defABCDEF"), std::string::npos) << r.LastLine;
}

}  // namespace
}  // namespace qvl::termwatch
