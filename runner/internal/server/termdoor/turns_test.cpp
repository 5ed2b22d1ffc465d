/*
 * Checks the free functions behind the door's turn, session list and transcript routes with fixed
 * inputs and expected answers. The process and lock tests work on real state: this process, its
 * parent, and files in a temporary folder. The merge, ownership and context tests use hand-built
 * values and need no disk content of their own. The folder tests build real directories and links,
 * because their answers depend on how links resolve. Each test prepares its own state, so they can
 * run in any order.
 */
#include "runner/internal/server/termdoor/turns.hpp"
#include "runner/internal/server/termdoor/conversations.hpp"

#include <map>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/workspaces/drivers/drivers.hpp"

namespace qvl::termdoor {
namespace {

// Has the 8-4-4-4-12 shape of a session id, with one upper-case letter so that a check for
// lower-case hex alone would fail. It also forms the lock's file name.
constexpr const char* kSid = "0f1E2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b";

// A stamp that cannot be compared must not declare a process gone, so the unreadable rows expect
// true. The false rows hold in any time zone: reading a stamp as local time shifts it by hours at
// most, which explains neither a difference of one second nor one of 25 years.
TEST(Turns, SameProcStart) {
  struct Case {
    const char* recorded;
    const char* observed;
    bool same;
  };
  const Case cases[] = {
      {"Fri Dec 18 05:42:57 2026", "Fri Dec 18 05:42:57 2026", true},
      {"Fri Dec  8 05:42:57 2026", "Fri Dec 8 05:42:57 2026", true},  // blanks reduced
      {"Fri Dec 18 05:42:58 2026", "Fri Dec 18 05:42:57 2026", false},
      {"Mon Jan  1 00:00:00 2001", "Fri Dec 18 05:42:57 2026", false},
      {"", "Fri Dec 18 05:42:57 2026", true},           // unknown counts as the same
      {"yesterday", "Fri Dec 18 05:42:57 2026", true},  // unreadable too
      {"Fri Dec 18 05:42:57 2026", "garbage", true},
      {"Fri Xyz 18 05:42:57 2026", "Fri Dec 18 05:42:57 2026", true},
  };
  for (const auto& c : cases) EXPECT_EQ(sameProcStart(c.recorded, c.observed), c.same) << c.recorded;
}

// To kill(), pid 0 means the caller's process group and a negative pid means another group. Signal
// 0 could therefore succeed for both, and they have to be turned down as numbers first.
TEST(Turns, OwnProcessIsAliveWithItsRealStart) {
  EXPECT_TRUE(pidAlive(::getpid()));
  EXPECT_FALSE(pidAlive(0));
  EXPECT_FALSE(pidAlive(-4));
  const std::string start = psStart(::getpid());
  // Stops here on an empty start, since an empty stamp counts as the same and the next check would
  // then pass without comparing anything.
  ASSERT_FALSE(start.empty());
  EXPECT_TRUE(claudeProcAlive(::getpid(), start));
  // The pid is alive and the stamp is readable, so only the differing start can make this false.
  // That is the case of a pid reused by a later process.
  EXPECT_FALSE(claudeProcAlive(::getpid(), "Mon Jan  1 00:00:00 2001"));
}

TEST(Turns, InsideDir) {
  struct Case {
    std::string_view dir, path;
    bool inside;
  };
  // The rows separate path segments from plain text prefixes: "/w/pq" begins with "/w/p" but is a
  // sibling. Cleaning comes before the comparison, so "/w/p/a/../b" becomes "/w/p/b" and is
  // inside, while "/w/p/../q" becomes "/w/q" and is outside.
  for (const Case& c : {Case{"/w/p", "/w/p", true}, Case{"/w/p/", "/w/p/sub/x", true},
                        Case{"/w/p", "/w/p/a/../b", true}, Case{"/w/p", "/w/pq", false},
                        Case{"/w/p", "/w/p/../q", false}, Case{"", "/w", false}, Case{"/w", "", false}}) {
    EXPECT_EQ(insideDir(c.dir, c.path), c.inside) << c.dir << " holds " << c.path;
  }
}

// Walks one lock path through its life: written and released by this process, then held by
// another, then filled with invalid content. The steps share `path`, so their order matters.
TEST(Turns, LockFiles) {
  testutil::TempDir tmp("turnlock");
  const std::string dir = tmp.sub("turns");
  const std::string path = dir + "/" + kSid + ".lock";
  // The sid becomes part of a file name, so text without the shape of a session id is refused.
  EXPECT_FALSE(holdTurnLock(dir, "not-a-session", "run-1"));
  ASSERT_TRUE(holdTurnLock(dir, kSid, "run-1"));
  auto info = base::Stat(dir);
  ASSERT_TRUE(info);
  // The mask leaves only the permission bits for the comparison.
  EXPECT_EQ(info->mode & 0777, 0700);
  EXPECT_EQ(base::Stat(path)->mode & 0777, 0600);
  // This process's own lock is not another runner's.
  EXPECT_FALSE(turnLockedElsewhere(dir, kSid));
  // Released only by its own run.
  releaseTurnLock(dir, kSid, "run-2");
  EXPECT_TRUE(base::Exists(path));
  releaseTurnLock(dir, kSid, "run-1");
  EXPECT_FALSE(base::Exists(path));

  // Another live process's lock counts; the parent of this test is one.
  const int other = ::getppid();
  // A fresh stamp keeps age from deciding the result, so the rows that use it stand or fall by
  // their sid or pid.
  const std::string now = base::FormatRFC3339(base::Time::Now().UTC());
  // The assertion inside the lambda leaves only the lambda: a failed write marks the test as
  // failed, but the steps after the call still run.
  auto put = [&](base::Json doc) { ASSERT_TRUE(base::WriteFileAtomic(path, base::Marshal(doc), 0600)); };
  put(base::Json{{"sid", kSid}, {"runId", "run-x"}, {"pid", other}, {"at", now}});
  auto held = turnLockedElsewhere(dir, kSid);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Pid, other);
  EXPECT_EQ(held->RunID, "run-x");
  releaseTurnLock(dir, kSid, "run-x");  // not this process's: it stays
  EXPECT_TRUE(base::Exists(path));

  // Invalid locks are removed as they are read.
  const std::string old = base::FormatRFC3339(base::Time::Now().Add(-std::chrono::hours(3)).UTC());
  // The pid 999999999 is far above what Linux or macOS hand out, so no process can have it. The
  // last document is valid JSON of the wrong type, which covers decoding apart from parsing.
  const base::Json invalid[] = {
      base::Json{{"sid", kSid}, {"pid", other}, {"at", old}},                                 // over two hours
      base::Json{{"sid", "11111111-2222-3333-4444-555555555555"}, {"pid", other}, {"at", now}},  // another sid
      base::Json{{"sid", kSid}, {"pid", 0}, {"at", now}},
      base::Json{{"sid", kSid}, {"pid", 999999999}, {"at", now}},  // gone
      base::Json("not an object"),
  };
  for (const auto& doc : invalid) {
    // Writes the file anew for each row, so its absence afterwards can only come from the read
    // just made.
    put(doc);
    EXPECT_FALSE(turnLockedElsewhere(dir, kSid)) << base::Marshal(doc);
    EXPECT_FALSE(base::Exists(path)) << base::Marshal(doc);
  }
}

TEST(Turns, ResumeArguments) {
  EXPECT_TRUE(drivers::isSessionID(kSid));
  // Dropping the first character leaves 35 of 36; the id on the next line has the full length but
  // ends in "g", which is not a hex digit.
  EXPECT_FALSE(drivers::isSessionID(std::string(kSid).substr(1)));
  EXPECT_FALSE(drivers::isSessionID("0f1E2d3c-4b5a-6978-8a9b-0c1d2e3f4a5g"));
  // An empty model adds no "--model" at all, rather than the flag with an empty value.
  EXPECT_EQ(drivers::resumeArgs("S", ""),
            (std::vector<std::string>{"-p", "--resume", "S", "--output-format", "stream-json", "--verbose",
                                      "--include-partial-messages", "--permission-mode", "acceptEdits"}));
  EXPECT_EQ(drivers::startArgs("S", "opus"),
            (std::vector<std::string>{"-p", "--session-id", "S", "--output-format", "stream-json", "--verbose",
                                      "--include-partial-messages", "--permission-mode", "acceptEdits", "--model",
                                      "opus"}));
  // The id counts only as a string member of a parsed object. The line that merely contains the
  // text "session_id" shows that a plain search would not do.
  EXPECT_EQ(drivers::streamSessionID(R"({"type":"system","session_id":"abc"})"), "abc");
  EXPECT_EQ(drivers::streamSessionID(R"({"type":"system","session_id":7})"), "");
  EXPECT_EQ(drivers::streamSessionID(R"(not json "session_id")"), "");
  EXPECT_EQ(drivers::streamSessionID(R"({"type":"system"})"), "");
}

}  // namespace
}  // namespace qvl::termdoor

namespace qvl::termdoor {
namespace {

using namespace std::chrono_literals;

// Builds a live tab from just the fields that the merge tests vary; the others keep their
// defaults.
terminal::LiveInfo tab(std::string sid, std::string cmd, base::Time started, base::Time last, std::string preview = "") {
  terminal::LiveInfo l;
  l.SID = std::move(sid);
  l.Cmd = std::move(cmd);
  l.Started = started;
  l.LastOutput = last;
  l.Preview = std::move(preview);
  return l;
}

// Three sources go into one list: live tabs, stored records and conversation files. The times are
// one second apart, so that each place in the order has a single cause.
TEST(MergeSessions, KindsAgentsTitlesAndOrder) {
  const base::Time t0 = base::Time::Now();
  const base::Time t1 = t0.Add(1s), t2 = t0.Add(2s), t3 = t0.Add(3s);
  std::vector<terminal::LiveInfo> live = {
      tab("codex-tab", "codex", t0, t3),  // last output after the start
      tab("bash-tab", "bash", t2, t1),     // output before the start: the start counts
      tab("bare", "", t0, t0),
  };
  terminal::Record same;  // the record of a live tab: listed once, its preview lent
  same.SID = "bare";
  same.Preview = "$ make";
  same.Started = t0;
  terminal::Record ended;
  ended.SID = "gone";
  ended.Cmd = "claude";
  ended.Started = t0;
  ended.Ended = t2;  // ties with bash-tab: the live one first
  ended.Reason = "exit";
  ended.Scope = "";
  journal::SessionInfo file;
  file.Agent = "codex";
  file.ID = "conv";
  file.Title = "do it";
  file.Project = "/w";
  file.LastActivity = t1;
  file.Window = 272000;
  const auto list = mergeSessions(live, {same, ended}, {file}, "ws", 0);
  std::vector<std::string> order;
  for (const auto& e : list) order.push_back(e.ID);
  // Newest activity first: codex-tab at t3, bash-tab and gone at t2, conv at t1, bare at t0.
  EXPECT_EQ(order, (std::vector<std::string>{"codex-tab", "bash-tab", "gone", "conv", "bare"}));
  struct Want {
    std::string kind, agent, title;
    bool live;
  };
  // The kind follows the source: live tab, ended record or conversation file. A known agent
  // command names itself as the agent, while bash or no command gives "shell". The title of "bare"
  // comes from the record's preview, as it has neither a command nor a preview of its own.
  const std::map<std::string, Want> want = {
      {"codex-tab", {"shell", "codex", "codex", true}}, {"bash-tab", {"shell", "shell", "bash", true}},
      {"bare", {"shell", "shell", "$ make", true}},     {"gone", {"record", "claude", "claude", false}},
      {"conv", {"agent", "codex", "do it", false}},
  };
  for (const auto& e : list) {
    // `at` throws for an id without a row, so an unexpected entry fails the test instead of being
    // compared with blanks.
    const Want& w = want.at(e.ID);
    EXPECT_EQ(e.Kind, w.kind) << e.ID;
    EXPECT_EQ(e.Agent, w.agent) << e.ID;
    EXPECT_EQ(e.Title, w.title) << e.ID;
    EXPECT_EQ(e.Live, w.live) << e.ID;
  }
  EXPECT_EQ(list[2].Project, "ws");  // a record without a scope
  EXPECT_EQ(list[2].Reason, "exit");
  EXPECT_EQ(list[3].Window, 272000);
  // With neither a command nor a preview, a tab is a "shell".
  EXPECT_EQ(mergeSessions({tab("x", "", t0, t0)}, {}, {}, "ws", 0)[0].Title, "shell");
  // A limit keeps the first ones; 0 keeps all.
  EXPECT_EQ(mergeSessions(live, {same, ended}, {file}, "ws", 2).size(), 2U);
  // Three tabs, two records and one file make six inputs but five entries, because the record
  // "bare" folds into its tab. A limit above that changes nothing.
  EXPECT_EQ(mergeSessions(live, {same, ended}, {file}, "ws", 9).size(), 5U);

  // Hidden titles: the empty one stays empty, previews go.
  SessionEntry e;
  e.Title = "secret plan";
  e.Preview = "$ cat plan";
  hideTitle(e);
  EXPECT_EQ(e.Title, "Private conversation");
  EXPECT_EQ(e.Preview, "");
  SessionEntry untitled;
  hideTitle(untitled);
  EXPECT_EQ(untitled.Title, "");
}

// "/code/app/lib/x" lies in both outer and inner, and the deepest workspace gets it alone.
// "/code/appx" shares only leading characters with outer, so it belongs to side. The file without
// a project appears under none of them.
TEST(MergeSessions, NestedWorkspacesKeepTheirOwnConversations) {
  const std::vector<OpenWorkspace> open = {{"outer", "/code/app"}, {"inner", "/code/app/lib"}, {"side", "/code/appx"}};
  std::vector<journal::SessionInfo> files(4);
  files[0].ID = "a";
  files[0].Project = "/code/app/src";
  files[1].ID = "b";
  files[1].Project = "/code/app/lib/x";
  files[2].ID = "c";
  files[2].Project = "/code/appx";
  files[3].ID = "d";
  files[3].Project = "";
  auto names = [&](const OpenWorkspace& ws) {
    std::vector<std::string> out;
    for (const auto& f : agentsOwnedBy(files, realProjects(files), ws, open)) out.push_back(f.ID);
    return out;
  };
  EXPECT_EQ(names(open[0]), (std::vector<std::string>{"a"}));
  EXPECT_EQ(names(open[1]), (std::vector<std::string>{"b"}));
  EXPECT_EQ(names(open[2]), (std::vector<std::string>{"c"}));
}

// An absent context and a present one differ in either direction, while two absent ones are equal.
TEST(TranscriptStream, ContextChangesAndFalsyValues) {
  journal::TranscriptContext a;
  a.Used = 10;
  a.Window = 100;
  a.Source = "usage";
  journal::TranscriptContext more = a;
  more.Used = 11;
  journal::TranscriptContext rows = a;
  // The totals stay as they were, so only the breakdown can make this one count as changed.
  rows.Breakdown = {{"tools", 3}};
  journal::TranscriptContext parts_only = a;
  parts_only.Parts = {{"x", 1}};  // not one of the compared fields
  EXPECT_FALSE(contextChanged(std::nullopt, std::nullopt));
  EXPECT_TRUE(contextChanged(std::nullopt, a));
  EXPECT_TRUE(contextChanged(a, std::nullopt));
  EXPECT_FALSE(contextChanged(a, a));
  EXPECT_FALSE(contextChanged(a, parts_only));
  EXPECT_TRUE(contextChanged(a, more));
  EXPECT_TRUE(contextChanged(a, rows));
  // Blanks and letter case are ignored, but the whole word has to match: "nope" starts with "no"
  // and is still not falsy. An empty value is not falsy either.
  for (const char* v : {"0", " no", "OFF ", "False"}) EXPECT_TRUE(falsy(v)) << v;
  for (const char* v : {"", "1", "on", "nope"}) EXPECT_FALSE(falsy(v)) << v;
}

TEST(ScopedDir, FoldersInsideThroughLinksAndOut) {
  testutil::TempDir tmp("scoped");
  const std::string ws = tmp.sub("ws");
  ASSERT_TRUE(base::MkdirAll(base::Join(ws, "sub/dir"), 0755));
  // The outside folder exists, so "../outside" and the link "out" are refused for where they lead
  // and not because nothing is there.
  ASSERT_TRUE(base::MkdirAll(tmp.sub("outside"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(ws, "file"), "x", 0644));
  ASSERT_EQ(::symlink(tmp.sub("outside").c_str(), base::Join(ws, "out").c_str()), 0);
  // This link stays within the workspace once resolved, which is why "in/dir" is accepted.
  ASSERT_EQ(::symlink(base::Join(ws, "sub").c_str(), base::Join(ws, "in").c_str()), 0);
  // A workspace reached through a link of its own.
  ASSERT_EQ(::symlink(ws.c_str(), tmp.sub("link").c_str()), 0);
  struct Case {
    std::string folder, cwd;
    std::optional<std::string> want;
  };
  // The last row has a length of 5 to keep the NUL byte inside the string. Cut at that byte, as a
  // C call would do, it would read "sub", an existing folder, and be accepted.
  const Case cases[] = {
      {ws, "", ws},
      {ws, " sub/dir ", base::Join(ws, "sub/dir")},
      {ws, base::Join(ws, "sub"), base::Join(ws, "sub")},
      {ws, "in/dir", base::Join(ws, "in/dir")},  // links kept in the answer
      {tmp.sub("link"), "sub", base::Join(tmp.sub("link"), "sub")},
      {ws, "../outside", std::nullopt},
      {ws, "out", std::nullopt},
      {ws, "file", std::nullopt},
      {ws, "missing", std::nullopt},
      {ws, std::string("sub\0x", 5), std::nullopt},
  };
  // Compares the exact text, so an answer with its links resolved would fail the "in/dir" and
  // "link" rows even though it names the same folder.
  for (const auto& c : cases) EXPECT_EQ(scopedDir(c.folder, c.cwd), c.want) << c.cwd;
}

}  // namespace
}  // namespace qvl::termdoor
