#include "runner/internal/terminals/termwatch/termwatch.hpp"

#include <gtest/gtest.h>

#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/foundation/runnerdoor/runnerdoor.hpp"
#include "runner/internal/terminals/termwatch/test_support.hpp"

namespace qvl::termwatch {
namespace {

using namespace std::chrono_literals;

terminal::LiveInfo live(std::string sid, bool waiting, bool busy, base::Time last, double cpu = 0) {
  return testing::LiveSession(std::move(sid), "shell", last.Add(-1h), last, waiting, busy, cpu);
}

// A watcher of `sessions` on machine "box" whose clock stands at `now`.
Watcher watching(const std::vector<terminal::LiveInfo>& sessions, base::Time now) {
  return Watcher{.Live = [&sessions]() -> Result<std::vector<terminal::LiveInfo>> { return sessions; },
                 .Store = nullptr,
                 .Zone = nullptr,
                 .Procs = nullptr,
                 .Now = [now] { return now; },
                 .Machine = "box"};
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
  Watcher w = watching(sessions, now);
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

// The bare rows come in Look's order with Look's states and quiet times,
// for a handful of sessions and for many (two ways of sorting), and carry
// the command as typed: masking is left to the view that shows it.
TEST(LiveRows, LooksOrderAndStatesUnnamedAndUnmasked) {
  const base::Time now = base::Time::Now();
  for (int n : {5, 40}) {
    SCOPED_TRACE(n);
    std::vector<terminal::LiveInfo> sessions;
    for (int i = 0; i < n; ++i) {
      const int kind = (i * 7) % 5;
      const std::string sid = fmt::format("s{:02}", (i * 13) % n);
      if (kind == 0) sessions.push_back(live(sid, true, false, now.Add(-std::chrono::seconds(i % 3))));
      if (kind == 1) sessions.push_back(live(sid, false, true, now, static_cast<double>(i % 4)));
      if (kind >= 2) sessions.push_back(live(sid, false, false, now.Add(-std::chrono::seconds(60 + i % 2))));
    }
    sessions[0].Cmd = "export TOKEN=ghp_abcdefghijklmnopqrstuvwxyz0123456789";
    Watcher w = watching(sessions, now);
    auto look = w.Look(false, false, "", 0);
    auto bare = w.LiveRows();
    ASSERT_TRUE(look);
    ASSERT_TRUE(bare);
    ASSERT_EQ(bare->size(), look->rows.size());
    for (size_t i = 0; i < bare->size(); ++i) {
      const Row& b = (*bare)[i];
      const Row& l = look->rows[i];
      EXPECT_EQ(b.SID, l.SID) << i;
      EXPECT_EQ(b.State, l.State) << i;
      EXPECT_EQ(b.Quiet, l.Quiet) << i;
      EXPECT_EQ(b.Cwd, l.Cwd) << i;
      EXPECT_EQ(b.Scope, l.Scope) << i;
      EXPECT_TRUE(b.Name.empty()) << i;
      EXPECT_EQ(b.Cmd == sessions[0].Cmd, b.SID == sessions[0].SID) << i;
    }
    // Waiting, working, quiet; the freshest first, the busiest working
    // first; ties by id.
    const auto rank = [](const Row& r) { return r.State == "waiting" ? 0 : r.State == "working" ? 1 : 2; };
    for (size_t i = 1; i < bare->size(); ++i) {
      const Row& a = (*bare)[i - 1];
      const Row& b = (*bare)[i];
      ASSERT_LE(rank(a), rank(b)) << i;
      if (rank(a) != rank(b)) continue;
      if (a.State == "working") {
        EXPECT_TRUE(a.CPU > b.CPU || (a.CPU == b.CPU && a.SID < b.SID)) << i;
      } else {
        EXPECT_TRUE(a.Quiet < b.Quiet || (a.Quiet == b.Quiet && a.SID < b.SID)) << i;
      }
    }
    EXPECT_EQ(std::count_if(look->rows.begin(), look->rows.end(),
                            [](const Row& r) { return base::HasPrefix(r.Cmd, "export TOKEN=ghp_"); }),
              0);
  }
}

// Until the instant LiveRowsHoldUntil gives, LiveRows over the same
// sessions answers the same rows (order, states, quiet seconds) whatever
// the clock reads; at that instant something has turned. The sessions'
// busy flag is the registry's: output younger than kBusyFor.
TEST(LiveRows, HoldUntilTheFirstTurn) {
  const base::Time t0 = base::Time::FromUnix(1797462000, 250000000);
  struct Session {
    std::string sid;
    base::Duration since_output;  // before t0; zero: never printed
    base::Duration since_start;   // before t0; zero: no start time
    bool asks = false;            // its output asks for an answer
  };
  struct Case {
    std::string name;
    std::vector<Session> sessions;
    bool clock_set_back = false;  // a time lies after t0
  };
  const std::vector<Case> cases = {
      {"none", {}},
      {"one working", {{"a", 100ms, 1h}}},
      {"working and quiet",
       {{"a", 4500ms, 1h}, {"b", 61300ms, 2h}, {"c", 7900ms, 1h, true}, {"d", 0s, 2200ms}, {"e", 0s, 0s}}},
      {"quiet ones counting alike", {{"a", 12s, 1h}, {"b", 12s + 999ms, 1h}, {"c", 12s + 1ms, 1h}}},
      {"output after the clock", {{"a", -300ms, 1h}}, true},
      {"start after the clock", {{"a", 0s, -2s}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Time now = t0;
    Watcher w{.Live = [&]() -> Result<std::vector<terminal::LiveInfo>> {
                std::vector<terminal::LiveInfo> out;
                for (const auto& s : c.sessions) {
                  terminal::LiveInfo l;
                  l.SID = s.sid;
                  if (s.since_output != 0s) l.LastOutput = t0.Add(-s.since_output);
                  if (s.since_start != 0s) l.Started = t0.Add(-s.since_start);
                  l.Busy = !l.LastOutput.IsZero() && now.Sub(l.LastOutput) < terminal::kBusyFor;
                  l.Waiting = s.asks && !l.Busy;
                  out.push_back(std::move(l));
                }
                return out;
              },
              .Now = [&] { return now; }};
    const auto seen = [&](base::Time at) {
      now = at;
      auto rows = w.LiveRows();
      EXPECT_TRUE(rows);
      std::vector<std::string> out;
      for (const auto& r : *rows) out.push_back(fmt::format("{} {} {}", r.SID, r.State, r.Quiet.count()));
      return std::pair{out, *rows};
    };
    const auto [first, rows] = seen(t0);
    const base::Time until = Watcher::LiveRowsHoldUntil(rows, t0);
    if (c.clock_set_back) {
      EXPECT_EQ(until, t0);
      continue;
    }
    if (c.sessions.empty()) {
      EXPECT_EQ(until, t0.Add(24h));
      continue;
    }
    ASSERT_TRUE(until.After(t0));
    for (base::Duration d = 0ms; t0.Add(d) < until; d += 7ms) EXPECT_EQ(seen(t0.Add(d)).first, first) << d.count();
    EXPECT_EQ(seen(until.Add(-1ns)).first, first);
    EXPECT_NE(seen(until).first, first);
  }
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

// A session that ended before many others is still found, by its id and by
// the start of it, and a start it shares with many is still ambiguous.
TEST(Resolve, AnEndedSessionBehindManyNewerOnesIsFound) {
  testutil::TempDir tmp("termwatch");
  auto store = *terminal::NewStore(tmp.path());
  const base::Time now = base::Time::Now();
  auto ended = [&](const std::string& sid, base::Duration ago) {
    auto tr = store->OpenFile({.SID = sid, .Scope = "ws", .Cmd = "shell", .Cwd = "/home/me/code/repo",
                               .Thread = "", .Started = now.Add(-ago - 1min)});
    ASSERT_TRUE(tr);
    tr->Write("done\r\n");
    tr->Close(now.Add(-ago), "exit", 0);
  };
  ASSERT_NO_FATAL_FAILURE(ended("oldest0001", 5h));
  for (int i = 0; i < 230; ++i) ASSERT_NO_FATAL_FAILURE(ended(fmt::format("newer{:04}", i), std::chrono::minutes(i)));
  Watcher w{.Live = []() -> Result<std::vector<terminal::LiveInfo>> { return std::vector<terminal::LiveInfo>{}; },
            .Store = store};
  for (std::string_view id : {"oldest0001", "old"}) {
    SCOPED_TRACE(id);
    auto found = w.Resolve(id);
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(found->SID, "oldest0001");
    EXPECT_EQ(found->State, "ended");
  }
  EXPECT_EQ(w.Resolve("newer0229")->SID, "newer0229");
  auto several = w.Resolve("newer022");
  ASSERT_FALSE(several);
  EXPECT_TRUE(Is(several.error(), ErrAmbiguous)) << several.error().Message();
  EXPECT_TRUE(Is(w.Resolve("oldest2").error(), ErrNoRecord));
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

// A transcript store in `dir` holding one ended session `sid`, a shell in
// /work/x that printed `out`.
std::shared_ptr<terminal::Store> endedShell(const std::string& dir, const std::string& sid, std::string_view out) {
  auto store = *terminal::NewStore(dir);
  auto tr = store->OpenFile({.SID = sid, .Scope = "ws", .Cmd = "shell", .Cwd = "/work/x", .Thread = "",
                             .Started = base::Time::Now()});
  tr->Write(out);
  tr->Close(base::Time::Now(), "exit", 0);
  return store;
}

TEST(Tail, SealedWhenLeavingAWorkZoneAndMaskedAlways) {
  testutil::TempDir tmp("termwatch");
  auto store = endedShell(tmp.path(), "s1", "export API_TOKEN=abcdef123456\r\nhello there\r\n");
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
  // The line editor wraps the typed line at the screen's edge with a bare
  // carriage return; the token runs on in the next row.
  auto store = endedShell(tmp.path(), "s2",
                          "me@box:~$ export GH_TOKEN=ghp_0123456789abc \rdefABCDEF0123456789abcdef\r\nme@box:~$ ls\r\n"
                          "README\r\n");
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

// The preview of a session is cut to its first 96 characters: a token that
// runs past the cut must be hidden whole, not left as a head too short for
// the mask to know it.
TEST(Look, ATokenCutByThePreviewsLengthIsHidden) {
  testutil::TempDir tmp("termwatch");
  auto store = endedShell(tmp.path(), "s3",
                          "me@box:~$ gh auth login --hostname github.example.com --scopes repo,gist --with-token <<< "
                          "ghp_0123456789abcdefABCDEF0123\r\nlogged in\r\n");
  Watcher w{.Live = nullptr, .Store = store, .Zone = nullptr, .Procs = nullptr, .Now = nullptr, .Machine = "box"};
  auto look = w.Look(true, false, "", 0);
  ASSERT_TRUE(look);
  ASSERT_EQ(look->rows.size(), 1u);
  const std::string& preview = look->rows[0].Preview;
  EXPECT_TRUE(base::HasPrefix(preview, "gh auth login --hostname github.example.com --scopes repo,gist --with-token <<< "))
      << preview;
  for (const char* piece : {"ghp_", "0123456789"}) EXPECT_EQ(preview.find(piece), std::string::npos) << preview;
  EXPECT_EQ(Render(look->rows, look->summary, false, false).find("ghp_"), std::string::npos);
}

TEST(Look, ASilentRunnerShowsTheRecordsAsEnded) {
  testutil::TempDir tmp("termwatch");
  auto store = *terminal::NewStore(tmp.path());
  const base::Time now = base::Time::Now();
  for (const char* sid : {"r1", "r2", "r3"}) {
    auto tr = store->OpenFile({.SID = sid, .Scope = "ws", .Cmd = "shell", .Cwd = "/home/me/code/repo", .Thread = "",
                               .Started = now.Add(-1h)});
    tr->Write("done\r\n");
    if (std::string_view(sid) != "r3") tr->Close(now.Add(-10min), "exit", 0);
  }
  int calls = 0;
  Watcher w{.Live = [&]() -> Result<std::vector<terminal::LiveInfo>> {
              ++calls;
              return Fail(runnerdoor::Silent{.Base = "http://127.0.0.1:1"}.AsError());
            },
            .Store = store,
            .Zone = nullptr,
            .Procs = nullptr,
            .Now = [&] { return now; },
            .Machine = "box"};
  auto look = w.Look(/*closed=*/false, false, "", 0);
  ASSERT_TRUE(look) << look.error().Message();
  EXPECT_TRUE(look->silent);
  ASSERT_EQ(look->rows.size(), 3u);
  for (const auto& r : look->rows) EXPECT_EQ(r.State, "ended") << r.SID;
  EXPECT_EQ(look->summary.Ended, 3);
  EXPECT_TRUE(base::HasPrefix(Render(look->rows, look->summary, look->silent, false),
                              "The runner is not answering, so nothing here is live: these are the records on disk.\n"
                              "3 terminals, all quiet.\n\n"));
  // Found through the records while the runner is silent.
  auto found = w.Resolve("r2");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->State, "ended");
  auto none = w.Resolve("zz");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoRecord));

  // Another failure of the runner is the look's failure.
  Watcher refused{.Live = []() -> Result<std::vector<terminal::LiveInfo>> { return Fail(Error("refused")); },
                  .Store = store};
  EXPECT_FALSE(refused.Look(false, false, "", 0));
  EXPECT_FALSE(refused.Resolve("r1"));

  // No sessions and no records: an empty look, not silent.
  testutil::TempDir empty("termwatch");
  Watcher quiet{.Live = []() -> Result<std::vector<terminal::LiveInfo>> { return std::vector<terminal::LiveInfo>{}; },
                .Store = *terminal::NewStore(empty.path())};
  auto nothing = quiet.Look(true, false, "", 0);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->silent);
  EXPECT_TRUE(nothing->rows.empty());
}

TEST(Diff, NamesTheMoves) {
  const Row waiting{.SID = "a", .State = "waiting", .Cmd = "claude", .Cwd = "/h/code/repo", .Preview = "Proceed? "};
  Row working = waiting;
  working.State = "working";
  const Row quiet{.SID = "b", .State = "quiet", .Desk = "desk 2"};
  Row gone = quiet;
  gone.State = "ended";
  gone.Reason = "exit 1";
  const Row fresh{.SID = "c", .State = "working", .Proc = "node"};

  auto first = Diff({}, {waiting, quiet});
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].Kind, "needs-you");
  EXPECT_EQ(first[0].Line(), "claude in code/repo is waiting for you: Proceed? ");
  EXPECT_EQ(first[1].Kind, "born");
  EXPECT_EQ(first[1].Line(), "shell in desk 2 opened");

  auto next = Diff({waiting, quiet}, {fresh, working, gone});
  ASSERT_EQ(next.size(), 3u);
  EXPECT_EQ(next[0].Kind, "gone");
  EXPECT_EQ(next[0].From, "quiet");
  EXPECT_EQ(next[0].Line(), "shell in desk 2 is gone (exit 1)");
  EXPECT_EQ(next[1].Kind, "resumed");
  EXPECT_EQ(next[1].From, "waiting");
  EXPECT_EQ(next[1].Line(), "claude in code/repo went back to work");
  EXPECT_EQ(next[2].Kind, "born");
  EXPECT_EQ(next[2].Line(), "node opened");

  auto vanished = Diff({working}, {});
  ASSERT_EQ(vanished.size(), 1u);
  EXPECT_EQ(vanished[0].Kind, "gone");
  EXPECT_EQ(vanished[0].Row.SID, "a");
  EXPECT_EQ(vanished[0].Line(), "claude in code/repo is gone");
  EXPECT_EQ(base::Marshal(ToJSON(vanished[0])).find(R"("from":"working")") != std::string::npos, true);

  auto moved = Diff({quiet, fresh}, {Row{.SID = "b", .State = "working"}, Row{.SID = "c", .State = "quiet"}});
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0].Kind, "quiet");
  EXPECT_EQ(moved[0].Line(), "shell went quiet");
  EXPECT_EQ(moved[1].Kind, "working");
  EXPECT_EQ(moved[1].Line(), "shell started working");
  EXPECT_TRUE(Diff({quiet}, {quiet}).empty());
}

TEST(LiveFromJSON, ReadsTheStatsKeys) {
  terminal::LiveInfo in;
  in.SID = "s";
  in.Cmd = "claude";
  in.Started = *base::ParseRFC3339("2026-01-02T03:04:05Z");
  in.LastOutput = *base::ParseRFC3339("2026-01-02T03:05:05.5Z");
  in.Busy = true;
  in.Waiting = true;
  in.Pid = 42;
  in.CPU = 12.5;
  in.Scope = "ws";
  in.Cwd = "/x";
  in.Desk = "d";
  in.Thread = "t";
  in.ThreadAgent = "claude";
  in.Guests = 2;
  in.Bytes = 99;
  in.RSSKb = 7;
  const terminal::LiveInfo out = liveFromJSON(terminal::ToJSON(in));
  EXPECT_EQ(base::Marshal(terminal::ToJSON(out)), base::Marshal(terminal::ToJSON(in)));
}

}  // namespace
}  // namespace qvl::termwatch
