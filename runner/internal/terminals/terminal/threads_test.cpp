/*
 * Checks how terminals are linked to agent conversations, from the bottom up: first the parsers of
 * output text and process tables, then the lookup by start time in a temporary home folder, then
 * the transcript store, and last the live registry. The Home fixture writes conversation files
 * with chosen stamps and file times; StoreHome and LiveHome extend it, so all three share one
 * folder layout. Store tests record finished sessions and read them back, since reading is what
 * makes the link. The first registry test runs a real process tree, because live links are matched
 * by process id.
 */
#include "runner/internal/terminals/terminal/threads.hpp"

#include <unistd.h>

#include <ctime>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/terminals/terminal/registry.hpp"
#include "runner/internal/terminals/terminal/test_support.hpp"
#include "runner/internal/terminals/terminal/transcript.hpp"

namespace qvl::terminal {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kA = "11111111-2222-4333-8444-555555555555";
// The capitals in the second group show that digits of either case form an id, and that the id
// comes back with its case unchanged.
constexpr std::string_view kB = "aaaaaaaa-BBBB-4ccc-8ddd-eeeeeeeeeeee";
constexpr std::string_view kC = "0b7c2a9e-1d44-4f0e-9a51-3c2d8e6f7a10";

std::string S(std::string_view v) { return std::string(v); }

// A failed ASSERT here leaves only this helper: the test is marked as failed but goes on with its
// next line.
void put(const std::string& path, std::string_view text) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(path, text, 0600));
}

// Cuts the time to whole seconds, so a file can be dated up to a second early; offsets from a
// start that has a fraction need more room than that.
void setMtime(const std::string& path, base::Time t) {
  ASSERT_TRUE(testutil::SetFileTime(path, base::Time::FromUnix(t.Unix())));
}

TEST(ThreadFromTail, FindsTheLastResumedConversationAndItsAgent) {
  struct Case {
    std::string raw;
    std::string thread;
    std::string agent;
  };
  // "Codex" comes back as "codex", so case does not matter in the agent's name. The word "agent"
  // is no known agent: the id is still returned, with an empty name that the caller has to deal
  // with.
  const Case cases[] = {
      {"$ claude --resume " + S(kA) + "\r\nbye\r\n$ claude --resume " + S(kB) + "\r\n", S(kB), "claude"},
      {"$ /opt/bin/Codex resume " + S(kA) + "\n", S(kA), "codex"},
      {"$ agent resume " + S(kA) + "\n", S(kA), ""},
      // "--resume " wins over a later plain "resume ".
      {"claude --resume " + S(kA) + "\nx resume " + S(kB) + "\n", S(kA), "claude"},
      {"claude --resume not-an-id-at-all\n", "", ""},
      // Colours around the command line do not hide it.
      {"\x1b[32mclaude\x1b[0m --resume " + S(kC) + "\x1b[K\r\n", S(kC), "claude"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto [thread, agent] = ThreadFromTail(c.raw);
    EXPECT_EQ(thread, c.thread) << c.raw;
    EXPECT_EQ(agent, c.agent) << c.raw;
  }
}

TEST(ThreadsNamedIn, DistinctInOrderAndBounded) {
  // The first id is found although a letter touches it, and the next two although nothing
  // separates them. The repeat of kB is skipped, and the last id, cut to 30 of its 36 bytes, does
  // not count.
  const std::string raw = "x" + S(kB) + " y " + S(kA) + S(kB) + " " + S(kA).substr(0, 30);
  EXPECT_EQ(ThreadsNamedIn(raw), (std::vector<std::string>{S(kB), S(kA)}));
  std::string many;
  // 400 distinct ids go in and 257 come out, so a result longer than kMaxNamedThreads tells a
  // caller that the list was cut short.
  for (int i = 0; i < 400; ++i) many += fmt::format("{:08x}-0000-4000-8000-000000000000 ", i);
  auto ids = ThreadsNamedIn(many);
  EXPECT_EQ(ids.size(), kMaxNamedThreads + 1);
  EXPECT_EQ(ids.front(), "00000000-0000-4000-8000-000000000000");
}

TEST(ParseParents, OnlyLinesWithTwoIntegers) {
  auto p = parseParents("  1     0\n 20 1\nbad 3\n 7\n 30 20 extra\n");
  EXPECT_EQ(p, (std::map<int, int>{{1, 0}, {20, 1}, {30, 20}}));
  // Process 1 is its own parent here, so the walk has to end on a cycle. 3 is reached through 2,
  // while 4 hangs below 9 and stays out.
  auto tree = descendantsOf({{1, 1}, {2, 1}, {3, 2}, {4, 9}}, 1);
  EXPECT_EQ(tree, (std::set<int>{1, 2, 3}));
}

struct Home : ::testing::Test {
  testutil::TempDir home{"threads-home"};
  const std::string cwd = "/work/my_app.v2";
  // The folder name is written out rather than computed, so a wrong claudeProjectSlug makes the
  // lookups miss these files instead of moving along with them.
  std::string claudeDir() { return base::Join(home.path(), ".claude", "projects", "-work-my-app-v2"); }
  // `first` goes into the text and `mtime` onto the file, because the lookups weigh them
  // separately. The opening line has no timestamp, so the reader must go on to the second.
  void claudeConv(std::string_view id, base::Time first, base::Time mtime) {
    const std::string path = base::Join(claudeDir(), S(id) + ".jsonl");
    put(path, "{\"type\":\"summary\"}\n{\"type\":\"user\",\"timestamp\":\"" + base::FormatRFC3339(first.UTC()) +
                  "\"}\n");
    // Has to follow the write, which would otherwise leave the current time on the file.
    setMtime(path, mtime);
  }
  void codexAcrossMidnight();
};

TEST_F(Home, ClaudeConversationStartedWithTheTerminal) {
  EXPECT_EQ(claudeProjectSlug(cwd), "-work-my-app-v2");
  const base::Time start = base::Time::FromUnix(1800000000);
  // 45 s is the last moment that still counts as near the start.
  claudeConv(kA, start.Add(45s), start.Add(50s));
  EXPECT_EQ(ThreadByStart(home.path(), "claude", cwd, start), kA);
  EXPECT_EQ(ThreadByStart(home.path(), "codex", cwd, start), "");
  EXPECT_EQ(ThreadByStart(home.path(), "shell", cwd, start), "");

  // 46 s after the start is too late; a file last written before the start
  // is never one.
  claudeConv(kA, start.Add(46s), start.Add(50s));
  EXPECT_EQ(ThreadByStart(home.path(), "claude", cwd, start), "");
  // The stamp alone would match, at 1 s after the start; the file's own time rules it out.
  claudeConv(kA, start.Add(1s), start.Add(-1s));
  EXPECT_EQ(ThreadByStart(home.path(), "claude", cwd, start), "");

  // Two within the window give no link.
  claudeConv(kA, start.Add(1s), start.Add(60s));
  EXPECT_EQ(ThreadByStart(home.path(), "claude", cwd, start), kA);
  // 5 s before the start is the other edge and still counts, so now two conversations match and
  // neither is chosen.
  claudeConv(kB, start.Add(-5s), start.Add(60s));
  EXPECT_EQ(ThreadByStart(home.path(), "claude", cwd, start), "");
}

TEST_F(Home, CodexConversationFoundInTheNextDaysFolder) {
  {
    // The date folders go by local time, so the zone is fixed for the test. tzset must run after
    // each change of TZ, also once this block has put the old value back.
    testutil::ScopedEnv tz("TZ", "Europe/Berlin");
    ::tzset();
    codexAcrossMidnight();
  }
  ::tzset();
}

void Home::codexAcrossMidnight() {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 1;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 55;
  // Lets mktime work out whether summer time applies; a fixed value could shift the start by an
  // hour.
  tm.tm_isdst = -1;
  const base::Time start = base::Time::FromUnix(::mktime(&tm));
  const std::string day = base::Join(home.path(), ".codex", "sessions", "2026", "03", "02");
  // The name's stamp, 00:00:10 on 2 March, is 15 s after the start at 23:59:55 on 1 March: inside
  // the window, but in the next day's folder.
  put(base::Join(day, "rollout-2026-03-02T00-00-10-" + S(kA) + ".jsonl"),
      "{\"type\":\"session_meta\",\"payload\":{\"cwd\":\"" + cwd + "\"}}\n");
  EXPECT_EQ(ThreadByStart(home.path(), "codex", cwd, start), kA);
  // A conversation of a sub-folder is not the terminal's.
  put(base::Join(day, "rollout-2026-03-02T00-00-20-" + S(kB) + ".jsonl"),
      "{\"cwd\":\"" + cwd + "/sub\"}\n");
  // kB is stamped 25 s after the start, inside the window, so only its folder keeps it from being
  // a second match.
  EXPECT_EQ(ThreadByStart(home.path(), "codex", cwd, start), kA);
  // Stamped a minute later it is outside the window.
  put(base::Join(day, "rollout-2026-03-02T00-01-00-" + S(kC) + ".jsonl"), "{\"cwd\":\"" + cwd + "\"}\n");
  // kC has the right folder but is stamped 65 s after the start, past the limit of 45 s.
  EXPECT_EQ(ThreadByStart(home.path(), "codex", cwd, start), kA);
}

// ---- the transcript store ----

struct StoreHome : Home {
  std::shared_ptr<Store> store;
  void SetUp() override {
    auto s = NewStore(home.sub("terminal"));
    ASSERT_TRUE(s && *s);
    store = *s;
    // Replaces the real home folder that NewStore filled in, so the tests do not read the
    // conversations of whoever runs them.
    store->WithHome(home.path());
  }
  void record(const std::string& sid, std::string_view cmd, base::Time started, std::string_view log) {
    auto t = store->OpenFile(
        TranscriptStart{.SID = sid, .Scope = "ws", .Cmd = S(cmd), .Cwd = cwd, .Thread = "", .Started = started});
    ASSERT_TRUE(t);
    t->Write(log);
    // Close writes out the queued output before the ended record, so a read right after it sees
    // the whole log.
    t->Close(started.Add(1min), "exit", 0);
  }
};

TEST_F(StoreHome, RecordsLinkFromTheTailAndKeepTheLink) {
  const base::Time start = base::Time::Now().Add(-10min);
  record("s1", "claude", start, "$ claude --resume " + S(kA) + "\r\n");
  record("s2", "shell", start, "$ agent resume " + S(kB) + "\r\n");  // no agent named: the shell keeps none
  record("s3", "codex", start, "$ x resume " + S(kC) + "\r\n");        // the command becomes the agent
  std::map<std::string, std::pair<std::string, std::string>> got;
  for (const auto& r : store->Records("ws")) got[r.SID] = {r.Thread, r.Agent};
  EXPECT_EQ(got["s1"], std::make_pair(S(kA), S("claude")));
  // linkFromTail needs both an id and an agent and otherwise changes neither field, so the id is
  // not kept alone.
  EXPECT_EQ(got["s2"], std::make_pair(S(""), S("")));
  EXPECT_EQ(got["s3"], std::make_pair(S(kC), S("codex")));
  auto disk = base::ReadFile(home.sub("terminal/s1.json"));
  ASSERT_TRUE(disk);
  // The link was written back to the record, so it no longer depends on the log's tail.
  EXPECT_NE(disk->find("\"thread\":\"" + S(kA) + "\""), std::string::npos) << *disk;
}

TEST_F(StoreHome, GetLinksAShellThroughTheIdsItsOutputNames) {
  const base::Time start = base::Time::Now().Add(-10min);
  // linkDeep goes by the file's time, from 5 s before the start to 45 s after the end. These
  // sessions last a minute, so 30 s lies well inside.
  claudeConv(kB, start.Add(-1h), start.Add(30s));  // first stamp long ago: not by its start
  // kA is named too but has no file yet, which leaves kB as the single candidate.
  record("s1", "shell", start, "session " + S(kB) + " saved; also see " + S(kA) + "\r\n");
  auto rec = store->Get("s1", "ws");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Thread, kB);
  EXPECT_EQ(rec->Agent, "claude");

  // Two conversations named and present: no link.
  claudeConv(kA, start.Add(-1h), start.Add(40s));
  record("s2", "shell", start, "session " + S(kB) + " and " + S(kA) + "\r\n");
  rec = store->Get("s2", "ws");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Thread, "");

  // A link in the projects folder is not followed.
  testutil::TempDir outside;
  put(outside.sub("c.jsonl"), "{}\n");
  ASSERT_EQ(::symlink(outside.sub("c.jsonl").c_str(), base::Join(claudeDir(), S(kC) + ".jsonl").c_str()), 0);
  record("s3", "shell", start, "id " + S(kC) + "\r\n");
  rec = store->Get("s3", "ws");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Thread, "");
}

// ---- the live registry ----

struct HomeStore : testing::FakeStore {
  std::string home;
  std::string Home() override { return home; }
};

struct LiveHome : Home {
  std::shared_ptr<HomeStore> store = std::make_shared<HomeStore>();
  // Empty unless a test calls startTree.
  std::optional<proc::Child> shell;
  int grandchild = 0;
  void TearDown() override {
    if (shell) (void)shell->Kill();
  }
  // A shell whose child runs a program in the background, the way an agent
  // runs under a terminal's shell; the program's pid.
  void startTree() {
    const std::string pidfile = home.sub("pid");
    // The inner shell expands $!, so the file gets the pid of sleep. Its wait keeps it alive as
    // the parent; without it sleep would be orphaned and drop out of the tree under the shell.
    auto c = proc::Start(Context::Background(),
                         proc::Command{.argv = {"sh", "-c", "sh -c 'sleep 60 & echo $! > " + pidfile + "; wait'"},
                                       .new_session = true});
    ASSERT_TRUE(c) << c.error().Message();
    shell.emplace(std::move(*c));
    // Waits at most about 2 s, in 200 steps of 10 ms.
    for (int i = 0; i < 200 && grandchild == 0; ++i) {
      auto t = base::ReadFile(pidfile);
      // echo ends with a newline, so waiting for it avoids reading a pid that is only partly
      // written.
      if (t && !t->empty() && t->back() == '\n') grandchild = std::stoi(*t);
      if (grandchild == 0) ::usleep(10000);
    }
    ASSERT_GT(grandchild, 0);
  }
  void registryFile(int pid, std::string_view session, std::string_view cwd = "/w") {
    put(base::Join(home.path(), ".claude", "sessions", fmt::format("{}.json", pid)),
        fmt::format(R"({{"pid":{},"sessionId":"{}","kind":"interactive","cwd":"{}"}})", pid, session, cwd));
  }
};

TEST_F(LiveHome, ClaudeUnderTheShellLinksAndTheLinkFollowsItsRegistry) {
  store->home = home.path();
  startTree();
  Registry reg(Context::Background(), {WithTranscripts(store)});
  const int shell_pid = shell->Pid();
  auto l = reg.EnsureWith("", "ws", "shell", "/", "", "", "",
                          [&]() -> Result<std::unique_ptr<PtySession>> {
                            // The fake session reports the real shell's pid, so the program below
                            // it is found in the machine's process table.
                            return std::make_unique<testing::FakeSession>(shell_pid);
                          });
  ASSERT_TRUE(l);
  auto live = l->first;
  ClaudeWatch watch;
  EXPECT_FALSE(reg.watchClaudeRegistry(watch));  // the first look only remembers

  registryFile(grandchild, kA);
  EXPECT_EQ(reg.ThreadNow(live->ID, "ws"), std::make_pair(S(kA), S("claude")));
  EXPECT_EQ(live->Thread(), "");  // asking does not store
  reg.linkLiveThreads(false);
  EXPECT_EQ(live->Thread(), kA);
  EXPECT_EQ(live->ThreadAgent(), "claude");
  EXPECT_EQ(reg.LiveForThread(kA), live);
  EXPECT_EQ(reg.LiveForThread(kB), nullptr);
  EXPECT_EQ(reg.LiveForThread(""), nullptr);

  // Claude Code moves to another conversation: the next look relinks.
  EXPECT_TRUE(reg.watchClaudeRegistry(watch));  // the file appeared since the first look
  // Both ids have 36 characters, so without the longer folder the file would keep its size and
  // only its time could show the change.
  registryFile(grandchild, kB, "/w/elsewhere");  // a new size, whatever the clock's grain
  EXPECT_TRUE(reg.watchClaudeRegistry(watch));
  EXPECT_EQ(live->Thread(), kB);
  EXPECT_FALSE(reg.watchClaudeRegistry(watch));  // unchanged
  // The terminal is linked, but a question from another scope gets nothing.
  EXPECT_EQ(reg.ThreadNow(live->ID, "other"), std::make_pair(S(""), S("")));
}

TEST_F(LiveHome, ThreadNowFallsBackToTheStoredLink) {
  store->home = home.path();
  Registry reg(Context::Background(), {WithTranscripts(store)});
  // The home folder has no registry of running processes in this test, so only the stored links
  // can answer.
  auto a = reg.EnsureWith("", "ws", "codex", "/", "", "", "", testing::StartFake(nullptr, ::getpid()));
  auto b = reg.EnsureWith("", "ws", "codex", "/", "", "", "", testing::StartFake());
  auto c = reg.EnsureWith("", "ws", "shell", "/", "", "", "", testing::StartFake());
  ASSERT_TRUE(a && b && c);
  a->first->noteThread(S(kA), "codex");
  b->first->SetThread(S(kB), "");
  EXPECT_EQ(reg.ThreadNow(a->first->ID, "ws"), std::make_pair(S(kA), S("codex")));
  EXPECT_EQ(reg.ThreadNow(b->first->ID, "ws"), std::make_pair(S(kB), S("codex")));  // the command stands in
  EXPECT_EQ(reg.ThreadNow(c->first->ID, "ws"), std::make_pair(S(""), S("")));
  EXPECT_EQ(reg.ThreadNow("nope", "ws"), std::make_pair(S(""), S("")));
}

}  // namespace
}  // namespace qvl::terminal
