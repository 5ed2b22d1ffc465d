/*
 * Checks the stop switch against the real file system and real processes. The tests built on
 * TempHome write the state file in a temporary home and read it back, comparing exact bytes, file
 * modes and what a damaged file turns into. The table tests cover the decisions that need no disk:
 * which request is refused, whether the watcher counts as dead, which terminal counts as opened by
 * hand, which address is local, and how text is clipped. The signal tests freeze, thaw and end
 * child processes started through the helpers in test_support.hpp, then look up the result in
 * /proc or in the exit status.
 */
#include "runner/internal/core/stopswitch/stopswitch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/base/files.hpp"
#include "runner/internal/core/stopswitch/test_support.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::stopswitch {
namespace {

using namespace std::chrono_literals;
using testing::ProcState;
using testing::Tree;
using testing::WaitStopped;

// Gives each test a home of its own, since gtest builds a new fixture object per test. Members
// initialise in the order they are declared, so temp_ has to stand before home_, which reads its
// path.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // Worked out while the home is still empty, so path_ stays on the .qvl root even if a test
    // creates the other folder later.
    path_ = Path(home_);
  }
  qvl::testutil::TempDir temp_{"stopswitch"};
  std::string home_ = temp_.path();
  std::string path_;
};

// Path looks at the disk on each call: the same home gives the .qvl path while it is empty and the
// .qx path once .qx/stop exists there.
TEST_F(TempHome, PathUsesTheSecondRootAndItsLegacyFallback) {
  EXPECT_EQ(path_, home_ + "/.qvl/stop/state.json");
  ASSERT_TRUE(base::MkdirAll(home_ + "/.qx/stop", 0700));
  EXPECT_EQ(Path(home_), home_ + "/.qx/stop/state.json");
}

TEST_F(TempHome, LoadMissingFileIsEmptyAndCreatesNothing) {
  State st;
  // Filled in beforehand so the test proves that Load resets the fields it is given; a Load that
  // merely returned success would leave the stop set.
  st.Stopped = true;
  st.By = "x";
  ASSERT_TRUE(Load(path_, st));
  EXPECT_FALSE(st.Stopped);
  EXPECT_EQ(st.By, "");
  EXPECT_FALSE(base::Exists(path_));
  // Reading must not create the parent folder either, so a look at the state leaves an empty home
  // empty.
  EXPECT_FALSE(base::Exists(base::Dir(path_)));
}

// Load reports the failure and also fills the state with a stop, so a caller that ignores the
// result still sees a stopped switch. Since stays zero and Frozen empty, because nothing from the
// damaged text is taken over.
TEST_F(TempHome, DamagedFilesReadAsAStopByUnreadable) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(path_), 0700));
  // In order: an empty file, the wrong outer type, a document cut short, a wrong member type, a
  // fractional pid and a time that does not parse. The third says "stopped": false before it
  // breaks off and must still read as a stop.
  for (std::string content : {"", "[]", "{\"stopped\": false, \"since\":", "{\"stopped\": \"yes\"}",
                              "{\"frozen\": [{\"sid\": \"a\", \"pids\": [1.5]}]}", "{\"since\": \"yesterday\"}"}) {
    ASSERT_TRUE(base::WriteFileAtomic(path_, content, 0600));
    State st;
    EXPECT_FALSE(Load(path_, st)) << content;
    EXPECT_TRUE(st.Stopped) << content;
    EXPECT_EQ(st.By, "unreadable") << content;
    EXPECT_TRUE(st.Since.IsZero());
    EXPECT_TRUE(st.Frozen.empty());
  }
  // A file that cannot be read at all (a folder in its place) is a stop too.
  ASSERT_TRUE(base::Remove(path_));
  ASSERT_TRUE(base::MkdirAll(path_, 0700));
  State st;
  EXPECT_FALSE(Load(path_, st));
  EXPECT_TRUE(st.Stopped);
  EXPECT_EQ(st.By, "unreadable");
}

// An empty object is a valid document and means not stopped, unlike the empty file above. Keys
// match without regard to case ("BY" fills By), unknown keys are skipped, and an offset is
// honoured: 23:00 at +01:00 is 22:00 in UTC.
TEST_F(TempHome, EmptyObjectAndUnknownKeys) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(path_), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(path_, "{}", 0600));
  State st;
  ASSERT_TRUE(Load(path_, st));
  EXPECT_FALSE(st.Stopped);
  ASSERT_TRUE(base::WriteFileAtomic(
      path_, R"({"stopped": true, "BY": "tray", "other": [1, 2], "since": "2026-12-16T23:00:00+01:00"})", 0600));
  ASSERT_TRUE(Load(path_, st));
  EXPECT_TRUE(st.Stopped);
  EXPECT_EQ(st.By, "tray");
  EXPECT_EQ(base::FormatRFC3339(st.Since.UTC()), "2026-12-16T22:00:00Z");
}

// Save makes the folder itself, since the test creates none. The three keys in the expected text
// are written even when zero, with a zero time as year 1, while empty by, held, finished, frozen
// and hand are left out. The text ends without a newline.
TEST_F(TempHome, SaveEmptyStateExactBytesAndModes) {
  ASSERT_TRUE(Save(path_, State{}));
  auto data = base::ReadFile(path_);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "{\n  \"stopped\": false,\n  \"since\": \"0001-01-01T00:00:00Z\",\n  \"watchSeen\": \"0001-01-01T00:00:00Z\"\n}");
  auto file = base::Stat(path_);
  auto dir = base::Stat(base::Dir(path_));
  ASSERT_TRUE(file && dir);
  // The mask removes the file type bits that stat keeps in the same number, leaving the
  // permissions.
  EXPECT_EQ(file->mode & 0777, 0600u);
  EXPECT_EQ(dir->mode & 0777, 0700u);
  State back;
  ASSERT_TRUE(Load(path_, back));
  EXPECT_TRUE(back.Since.IsZero());
  EXPECT_TRUE(back.WatchSeen.IsZero());
}

TEST_F(TempHome, SaveFullStateExactBytesAndRoundTrip) {
  State st;
  st.Stopped = true;
  // One hour east of UTC this instant already falls on the next day, 00:00:00.25, but the file
  // must show 23:00:00.25Z. The 250000000 ns are written as .25, without trailing zeros.
  st.Since = base::Time::FromUnix(1797462000, 250000000).In(3600);  // written in UTC
  st.By = "hotkey";
  st.Held = true;
  st.Finished = true;
  // The second entry has nothing but a SID, which shows that empty scope, cmd and pids are left
  // out of a list element too.
  st.Frozen = {{.SID = "s1", .Scope = "ws1", .Cmd = "claude", .Pids = {10, 11}}, {.SID = "s2"}};
  st.Hand = {"h1"};
  st.WatchSeen = base::Time::FromUnix(1797462000).UTC();
  ASSERT_TRUE(Save(path_, st));
  auto data = base::ReadFile(path_);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, R"({
  "stopped": true,
  "since": "2026-12-16T23:00:00.25Z",
  "by": "hotkey",
  "held": true,
  "finished": true,
  "frozen": [
    {
      "sid": "s1",
      "scope": "ws1",
      "cmd": "claude",
      "pids": [
        10,
        11
      ]
    },
    {
      "sid": "s2"
    }
  ],
  "hand": [
    "h1"
  ],
  "watchSeen": "2026-12-16T23:00:00Z"
})");
  State back;
  ASSERT_TRUE(Load(path_, back));
  // Encoding the loaded state again and comparing bytes checks the whole round trip at once: a
  // field lost or changed by Load would show up as a difference.
  EXPECT_EQ(Encode(back), *data);
}

// The runner and qvl-stop write the same file without a lock between them:
// each has a temporary name of its own, so concurrent writes never mix and
// a reader always sees one whole file.
TEST_F(TempHome, TwoWritersNeverDamageTheFile) {
  ASSERT_NE(kRunnerTemp, kStopperTemp);
  ASSERT_TRUE(Save(path_, State{}));
  std::atomic<bool> done{false};
  std::atomic<int> damaged{0};
  std::jthread reader([&] {
    while (!done) {
      State st;
      // Load also fails on a text cut short, so a single half-written file seen by the reader
      // raises the count.
      if (!Load(path_, st)) ++damaged;
    }
  });
  auto writer = [&](std::string_view pattern, std::string by) {
    State st;
    st.Stopped = true;
    st.By = by;
    for (int i = 0; i < 300; ++i) EXPECT_TRUE(Save(path_, st, pattern));
  };
  std::jthread a(writer, kRunnerTemp, "api");
  std::jthread b(writer, kStopperTemp, "hotkey");
  // The joins are explicit because their order matters: the reader has to run until both writers
  // are through, and it must have ended before the count is read. Left to the destructors, the
  // joins would come after the checks.
  a.join();
  b.join();
  done = true;
  reader.join();
  EXPECT_EQ(damaged.load(), 0);
  auto entries = base::ReadDir(base::Dir(path_));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);  // no temporary left behind
  EXPECT_EQ((*entries)[0].name, "state.json");
}

// An error names the JSON type found, the struct being filled, the path of keys from the top, and
// the type wanted. For {"frozen":[{"sid":1}]} that is Frozen.frozen.sid, with no list index. An
// element of the wrong type is reported under the key of its list.
TEST(StateJSON, WrongTypesReadInTheDocumentsWords) {
  struct Case {
    const char* doc;
    const char* want;
  };
  const Case cases[] = {
      {R"({"stopped":"yes"})", "json: cannot unmarshal string into State.stopped of type bool"},
      {R"({"since":5})", "json: cannot unmarshal number into State.since of type string"},
      {R"({"frozen":{}})", "json: cannot unmarshal object into State.frozen of type list"},
      {R"({"frozen":[7]})", "json: cannot unmarshal number into State.frozen of type object"},
      {R"({"frozen":[{"sid":1}]})", "json: cannot unmarshal number into Frozen.frozen.sid of type string"},
      {R"({"frozen":[{"pids":"1"}]})", "json: cannot unmarshal string into Frozen.frozen.pids of type list"},
      {R"({"frozen":[{"pids":[1.5]}]})", "json: cannot unmarshal number into Frozen.frozen.pids of type integer"},
      {R"({"hand":[true]})", "json: cannot unmarshal bool into State.hand of type string"},
      {"[]", "json: cannot unmarshal array into State of type object"},
  };
  for (const auto& c : cases) {
    State st;
    // The documents are well-formed JSON, so value() succeeds and the error under test comes from
    // FromJSON.
    auto got = FromJSON(base::Unmarshal(c.doc).value(), st);
    ASSERT_FALSE(got) << c.doc;
    EXPECT_EQ(got.error().Message(), c.want) << c.doc;
  }
  Beat beat;
  auto pid = FromJSON(base::Unmarshal(R"({"pid":"7"})").value(), beat);
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().Message(), "json: cannot unmarshal string into Beat.pid of type integer");
  auto null = FromJSON(base::Json(nullptr), beat);
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().Message(), "json: cannot unmarshal null into Beat of type object");
}

TEST(Blocks, Table) {
  struct Case {
    std::string_view method, pattern;
    bool stopped, dead, blocked;
    std::string_view reason;
  };
  // The rows worth noting: a stop outranks a dead watcher when both hold; "/stop/anything" passes
  // but "/stopwatch" does not, so a bare prefix is no match; GET passes under a stop except on
  // streams such as /ws; "post" is not taken for POST; and a pattern may carry its method and
  // outer spaces.
  const Case cases[] = {
      {"GET", "/workspaces/{id}/files/{path...}", true, false, false, ""},
      {"PUT", "/workspaces/{id}/files/{path...}", true, false, true, "stop_on"},
      {"POST", "/recall", true, false, false, ""},
      {"GET", "/ws", true, false, true, "stop_on"},
      {"OPTIONS", "/screen/stream", true, false, true, "stop_on"},
      {"POST", "/stop/choose", true, true, false, ""},
      {"POST", "/stop", true, false, false, ""},
      {"POST", "/stop/anything", true, false, false, ""},
      {"POST", "/stopwatch", true, false, true, "stop_on"},
      {"POST", "/agents/{name}/run", false, true, true, "watch_dead"},
      {"GET", "/agents/{name}/run", false, true, false, ""},
      {"post", "/agents/{name}/run", false, true, false, ""},
      {"POST", "/workspaces/{id}/dirs", false, true, false, ""},
      {"POST", " POST /workspaces/{id}/exec ", false, true, true, "watch_dead"},
      {"POST", "/workspaces/{id}/dirs", true, true, true, "stop_on"},
      {"GET", "/ws", false, true, false, ""},
      {"DELETE", "/agents/{name}/run", false, false, false, ""},
      {"POST", "/screen/agents/touch", true, false, false, ""},
  };
  for (const auto& c : cases) {
    Block b = Blocks(c.method, c.pattern, c.stopped, c.dead);
    EXPECT_EQ(b.blocked, c.blocked) << c.method << " " << c.pattern;
    EXPECT_EQ(b.reason, c.reason) << c.method << " " << c.pattern;
    if (c.reason == "stop_on") {
      EXPECT_EQ(b.message, kMessageStopOn);
    }
    if (c.reason == "watch_dead") {
      EXPECT_EQ(b.message, kMessageWatchDead);
    }
    if (!c.blocked) {
      EXPECT_TRUE(b.message.empty());
    }
  }
}

// The shortcut that skips the stop state must agree with the full table in
// every state, or a stopped runner would let a refused request through.
TEST(Blocks, NeverBlockedAgreesWithEveryState) {
  // Nine methods by seventeen patterns give 153 pairs, each tried in the four combinations of
  // stopped and dead. The lower-case and empty methods and the padded pattern make both functions
  // normalise their input alike.
  const std::string_view methods[] = {"GET", "HEAD", "OPTIONS", "POST", "PUT", "PATCH", "DELETE", "post", ""};
  const std::string_view patterns[] = {
      "/healthz", "GET /healthz", "/ws", " GET /ws ", "/screen/stream", "/screen/agents/touch", "/recall",
      "/stop", "/stop/choose", "/stopwatch", "/agents/{name}/run", "/workspaces/{id}/exec",
      "/workspaces/{id}/term", "/workspaces/{id}/files/{path...}", "/ports/{port}/tunnel", "", "/"};
  for (std::string_view m : methods) {
    for (std::string_view p : patterns) {
      bool blocked_somewhere = false;
      for (bool stopped : {false, true}) {
        for (bool dead : {false, true}) blocked_somewhere |= Blocks(m, p, stopped, dead).blocked;
      }
      // Equality fails in both directions, so a shortcut that is too cautious is caught as well as
      // one that lets too much through.
      EXPECT_EQ(NeverBlocked(m, p), !blocked_somewhere) << m << " " << p;
    }
  }
  // Fixed answers, because the loop alone would also pass if Blocks refused nothing and
  // NeverBlocked returned true throughout.
  EXPECT_TRUE(NeverBlocked("GET", "/healthz"));
  EXPECT_FALSE(NeverBlocked("GET", "/ws"));
  EXPECT_FALSE(NeverBlocked("POST", "/healthz"));
}

TEST(WatchHealth, Table) {
  const base::Time boot = base::Time::FromUnix(1800000000);
  const base::Time seen = base::Time::FromUnix(1700000000);
  auto beat = [](base::Time at, std::string hotkey = "ok", std::string detail = "") {
    return Beat{.At = at, .Hotkey = std::move(hotkey), .Detail = std::move(detail)};
  };
  // At 100 s after the start the 20 s allowance for a first beat is over, so the age of the beat
  // decides. Any non-zero seen means the watcher was heard on this machine before.
  const base::Time now = boot.Add(100s);
  // Exactly 15 s old: alive; one nanosecond more: dead.
  Health h = WatchHealth(seen, beat(now.Add(-15s)), boot, now);
  EXPECT_TRUE(h.Expected && h.Alive && !h.Red);
  h = WatchHealth(seen, beat(now.Add(-15s - 1ns)), boot, now);
  EXPECT_TRUE(h.Expected && !h.Alive && h.Red && WatchDead(h));
  EXPECT_EQ(h.Reason, kMessageWatchDead);
  // Never heard on this machine: never red, whatever the beat says.
  h = WatchHealth(base::Time{}, Beat{}, boot, now);
  EXPECT_FALSE(h.Expected || h.Alive || h.Red || WatchDead(h));
  h = WatchHealth(base::Time{}, beat(now, "failed"), boot, now);
  EXPECT_FALSE(h.Red);
  // Heard before, no beat yet: 19 s after the start alive, from 20 s dead.
  h = WatchHealth(seen, Beat{}, boot, boot.Add(19s));
  EXPECT_TRUE(h.Alive && !h.Red);
  h = WatchHealth(seen, Beat{}, boot, boot.Add(20s));
  EXPECT_TRUE(!h.Alive && h.Red && WatchDead(h));
  EXPECT_TRUE(h.Last.IsZero());
  // A hotkey that failed to register: red, not dead.
  h = WatchHealth(seen, beat(now, "failed", "  taken by Raycast \n"), boot, now);
  EXPECT_TRUE(h.Alive && h.Red && !WatchDead(h));
  EXPECT_EQ(h.Reason, "Сочетание «Стоп» не удалось зарегистрировать: его занял кто-то другой (taken by Raycast)");
  // The comparison is exact: "OK" is not "ok" and gives the failure reason, while Hotkey hands
  // back the text as received. A blank detail drops the parentheses.
  h = WatchHealth(seen, beat(now, "OK", " "), boot, now);
  EXPECT_EQ(h.Reason, "Сочетание «Стоп» не удалось зарегистрировать: его занял кто-то другой");
  EXPECT_EQ(h.Hotkey, "OK");
  EXPECT_EQ(h.Last, now);
}

TEST(HandShell, Table) {
  const HandAsk base{.Method = "GET", .Pattern = "/ws", .Loopback = true, .Cmd = "shell"};
  EXPECT_TRUE(HandShell(base));
  // Changes one copy of the accepted ask at a time, so each refusal below is due to the field
  // edited in that line.
  auto with = [&](auto edit) {
    HandAsk a = base;
    edit(a);
    return HandShell(a);
  };
  EXPECT_TRUE(with([](HandAsk& a) { a.Pattern = "GET /workspaces/{id}/term"; }));
  EXPECT_FALSE(with([](HandAsk& a) { a.First = "1"; }));
  EXPECT_FALSE(with([](HandAsk& a) { a.Resume = "x"; }));
  EXPECT_FALSE(with([](HandAsk& a) { a.Thread = "x"; }));
  EXPECT_FALSE(with([](HandAsk& a) { a.Boot = "x"; }));
  EXPECT_FALSE(with([](HandAsk& a) { a.Relayed = true; }));
  EXPECT_FALSE(with([](HandAsk& a) { a.Loopback = false; }));
  EXPECT_FALSE(with([](HandAsk& a) { a.Cmd = "claude"; }));
  EXPECT_FALSE(with([](HandAsk& a) { a.Method = "POST"; }));
  EXPECT_FALSE(with([](HandAsk& a) { a.Pattern = "/workspaces/{id}/terms"; }));
  EXPECT_FALSE(with([](HandAsk& a) { a.SID = "t1"; }));
  // A SID by itself is refused just above; the same SID passes once it is marked as known.
  EXPECT_TRUE(with([](HandAsk& a) {
    a.SID = "t1";
    a.Known = true;
  }));
}

TEST(FromLoopback, Table) {
  struct Case {
    std::string_view addr;
    bool loopback;
  };
  for (const Case& c : std::initializer_list<Case>{{"127.0.0.1:5000", true},
                                                   {"127.9.8.7:1", true},
                                                   {"[::1]:5000", true},
                                                   {"::1", true},
                                                   {"127.0.0.1", true},
                                                   {"[::ffff:127.0.0.1]:80", true},
                                                   {"192.168.1.20:5000", false},
                                                   {"[fe80::1]:5000", false},
                                                   {"localhost:5000", false},
                                                   {"", false}}) {
    EXPECT_EQ(fromLoopback(c.addr), c.loopback) << c.addr;
  }
}

// The limit counts characters, not bytes, and includes the ellipsis: seven letters at limit 6
// become five and the ellipsis, and Cyrillic letters of two bytes each count as one. In "abcd fgh"
// the cut falls after the space, which is dropped as well.
TEST(ScreenClip, WhiteSpaceAndLimit) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {"  a \n\t b  ", 10, "a b"}, {"abcdef", 6, "abcdef"}, {"abcdefg", 6, "abcde…"},
      {"abcd fgh", 6, "abcd…"}, {"щщщщщщщ", 3, "щщ…"},
  };
  for (const Case& c : cases) EXPECT_EQ(screenClip(c.in, c.limit), c.want) << c.in << " within " << c.limit;
}

TEST(Signals, FreezeThawAndKillRealProcesses) {
  auto t = Tree::Start(2);
  ASSERT_EQ(t->kids.size(), 2u);
  const std::vector<int> all = t->All();
  // The result lists the pids that were signalled, in the order given: here the shell, then its
  // two children.
  EXPECT_EQ(Freeze(all), all);
  // Polled rather than read once, since a process changes its state some time after the signal is
  // sent.
  for (int p : all) EXPECT_TRUE(WaitStopped(p, true)) << p << " " << ProcState(p);
  EXPECT_EQ(Thaw(all), all);
  for (int p : all) EXPECT_TRUE(WaitStopped(p, false)) << p;

  // A frozen process still receives the termination: it is continued
  // right after it.
  ASSERT_EQ(Freeze({t->root}), std::vector<int>{t->root});
  ASSERT_TRUE(WaitStopped(t->root, true));
  EXPECT_EQ(Kill({t->root}), std::vector<int>{t->root});
  // A SIGTERM sent to a stopped process stays pending until it is continued, so without that step
  // this wait would not return. The signal checked next shows that the shell ended by SIGTERM
  // rather than SIGKILL.
  auto st = t->child.Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->term_signal, SIGTERM);
}

TEST(Signals, SkipsLowOwnAndParentPidsAndGoneOnes) {
  const int self = static_cast<int>(::getpid());
  const int parent = static_cast<int>(::getppid());
  // To kill(2), 0 and negative numbers mean process groups, and freezing the test's own pid would
  // hang the run. Such pids are dropped and do not appear in the result.
  EXPECT_TRUE(Freeze({0, 1, -5, self, parent}).empty());
  EXPECT_TRUE(Thaw({0, 1, self, parent}).empty());
  EXPECT_TRUE(Kill({0, 1, self, parent}).empty());
  // A pid that no longer exists is left out silently.
  auto c = proc::Start(Context::Background(), proc::Command{.argv = {"true"}});
  ASSERT_TRUE(c);
  // Taken before the wait, which reaps the child; until then the ended process would still exist
  // as a zombie and accept signals.
  const int gone = c->Pid();
  (void)c->Wait();
  EXPECT_TRUE(Thaw({gone}).empty());
}

}  // namespace
}  // namespace qvl::stopswitch
