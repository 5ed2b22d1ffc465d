// The journal routes over a real journal file in a temporary folder, and
// with a mirror whose control plane is a loopback server, so an append is
// seen to reach it.
#include <gtest/gtest.h>


#include <chrono>
#include <mutex>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"
#include "platform/runnerkit/test_host.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "platform/testutil/cpu_time.hpp"
#include "runner/internal/server/server/server.hpp"
#include "runner/internal/server/server/test_support.hpp"
#include "runner/internal/server/server/journal_port.hpp"
#include "runner/internal/foundation/journal/mirror.hpp"
#include "runner/internal/foundation/journal/store.hpp"

namespace qvl::server {
namespace {

// Drives the journal, work-log and conversation routes, and the JournalPort stream, with real
// files behind them. JournalRig opens a store, wraps it in a Mirrored and hands it to a routed
// server; tests send requests through Do and look at the raw journal through File. The WorkRoutes
// tests that need a chosen root or work-log sources build a server and a mux by hand, since the
// rig fixes both. Those hand-built requests carry kJournalToken, the token given to the server.
constexpr std::string_view kJournalToken = "journal-routes-token";

// Member order matters: `served` is declared after `dir`, so it is destroyed first and the server
// is gone before the folder that holds its journal.
struct JournalRig {
  testutil::TempDir dir{"journal-routes-"};
  std::optional<testing::RoutedServer> served;

  // Without a journal no option is passed at all, which is how the "not configured" answers are
  // reached. A null mirror still goes through Mirrored, so appends take the same path with and
  // without one.
  explicit JournalRig(bool with_journal, std::shared_ptr<journal::Mirror> mirror = nullptr) {
    std::vector<ServerOption> opts;
    if (with_journal) {
      auto store = journal::Open(dir.path() + "/journal.jsonl");
      EXPECT_TRUE(store);
      opts.push_back(WithJournal(std::make_shared<journal::Mirrored>(std::move(*store), std::move(mirror))));
    }
    // Built late, through the optional, because the options must be complete first. The root does
    // not exist, so nothing these tests see can come from it.
    served.emplace("/nonexistent-root", std::string(kJournalToken), std::move(opts));
  }

  std::pair<int, base::Json> Do(const std::string& method, const std::string& target, std::string body = "") {
    return served->Do(method, target, std::move(body));
  }
  // A file that cannot be read gives "" just as an empty one does, so comparing with "" shows that
  // no event was written, not whether the file exists.
  std::string File() { return base::ReadFile(dir.path() + "/journal.jsonl").value_or(""); }
};

TEST(JournalRoutes, AppendThenListFoldedOrWithHistory) {
  JournalRig j(true);
  auto made = j.Do("POST", "/journal/events", R"({"id":"n1","at":"2026-12-18T01:00:00Z","source":"qvl","kind":"note","title":"first","status":"open"})");
  ASSERT_EQ(made.first, 201) << base::Marshal(made.second);
  EXPECT_EQ(made.second["title"], "first");
  // The same id again is an edit: the journal gains a second line for n1, and the folded list
  // shows the later one. After n2 there are three lines but two events.
  auto edit = j.Do("POST", "/journal/events", R"({"id":"n1","at":"2026-12-18T01:00:00Z","source":"qvl","kind":"note","title":"second","status":"done"})");
  ASSERT_EQ(edit.first, 201);
  ASSERT_EQ(j.Do("POST", "/journal/events", R"({"id":"n2","at":"2026-12-18T01:00:00Z","source":"mcp","kind":"note","title":"other","status":"open"})").first, 201);

  auto folded = j.Do("GET", "/journal/events");
  ASSERT_EQ(folded.first, 200);
  ASSERT_EQ(folded.second["events"].size(), 2u);
  EXPECT_EQ(folded.second["events"][0]["title"], "second");
  auto history = j.Do("GET", "/journal/events?history=1");
  EXPECT_EQ(history.second["events"].size(), 3u);
  // The value "true" does not turn history on; the answer stays at the two folded events, not the
  // three lines.
  auto not_history = j.Do("GET", "/journal/events?history=true");
  EXPECT_EQ(not_history.second["events"].size(), 2u);
  // A limit that is no number is ignored rather than refused, so the source filter alone decides.
  auto by_source = j.Do("GET", "/journal/events?source=mcp&limit=x");
  ASSERT_EQ(by_source.second["events"].size(), 1u);
  EXPECT_EQ(by_source.second["events"][0]["id"], "n2");

  auto stats = j.Do("GET", "/journal/stats");
  ASSERT_EQ(stats.first, 200);
  // The counts are over folded events: n1 is counted as done and its earlier open line is not, or
  // open would be 2. Comparing text also pins the empty `byPath` as an object.
  EXPECT_EQ(base::Marshal(stats.second), R"({"byStatus":{"done":1,"open":1},"byPath":{}})");
}

// The counts by file grow with the files the journal names: four times the
// files take about four times the work (the thread's processor time, the
// least of three answers each), not sixteen, as they did when each count
// was looked up among those before it.
TEST(JournalRoutes, StatsGrowInProportionToTheFilesNamed) {
  // File counts passed to stats_cost must be multiples of this: 2,000 gives 40 events and 8,000
  // gives 160. A remainder would be dropped by the division, and the `byPath` size check would
  // fail.
  constexpr int kAnchorsPerEvent = 50;
  auto stats_cost = [&](int files) {
    JournalRig j(true);
    // A second store on the rig's own file adds the events without going through HTTP. The size
    // check on `byPath` proves that the server's store sees them.
    auto store = journal::Open(j.dir.path() + "/journal.jsonl");
    EXPECT_TRUE(store);
    // An ASSERT macro returns without a value, so it cannot be used in a lambda that returns a
    // number; this line stops the work instead.
    if (!store) return 0.0;
    for (int e = 0; e < files / kAnchorsPerEvent; ++e) {
      journal::Event ev{.ID = "n" + std::to_string(e), .At = "2026-12-18T01:00:00Z", .Source = "qvl", .Kind = "note",
                        .Title = "touched files", .Status = "done"};
      for (int k = 0; k < kAnchorsPerEvent; ++k) {
        // The file number never repeats, while folders come round after 40 events: event 41 with k
        // = 0 names src/dir1/file2050.cpp. Distinct paths are what make `byPath` as large as
        // `files`.
        ev.Anchors.push_back({.Kind = "file", .Path = "src/dir" + std::to_string(e % 40) + "/file" +
                                                      std::to_string(e * kAnchorsPerEvent + k) + ".cpp"});
      }
      EXPECT_TRUE(store->Append(ev));
    }
    double least = 0;
    for (int round = 0; round < 3; ++round) {
      // This clock counts the calling thread alone, so the measure means something only while Do
      // runs the handler on that thread.
      const double from = testutil::ThreadCPUNanos();
      auto got = j.Do("GET", "/journal/stats");
      const double spent = testutil::ThreadCPUNanos() - from;
      EXPECT_EQ(got.first, 200);
      EXPECT_EQ(got.second["byPath"].size(), static_cast<size_t>(files));
      EXPECT_EQ(got.second["byStatus"]["done"], files / kAnchorsPerEvent);
      if (round == 0 || spent < least) least = spent;
    }
    return least;
  };
  const double small = stats_cost(2000);
  const double large = stats_cost(8000);
  // Seven lies between proportional and quadratic growth: if the small run takes 2 ms, the limit
  // is 14 ms, where proportional work takes about 8 and quadratic about 32.
  EXPECT_LT(large, 7 * small) << "2,000 files: " << small / 1e6 << " ms; 8,000 files: " << large / 1e6 << " ms";
}

TEST(WorkRoutes, WorkLogNeedsItsSourcesAndTheViewItsRoot) {
  JournalRig j(true);
  auto log = j.Do("GET", "/worklog?kind=note");
  EXPECT_EQ(log.first, 503);
  EXPECT_EQ(log.second["error"], "worklog_disabled");
  EXPECT_EQ(log.second["message"], "worklog sources are not configured");

  // A root that is not a folder cannot be listed.
  testutil::TempDir dir{"work-routes-"};
  // A plain file stands where the root folder should be, so the server is built and registered
  // normally and the failure comes when the view is asked for.
  const std::string file_root = dir.path() + "/root";
  ASSERT_TRUE(base::WriteFileAtomic(file_root, "x", 0600));
  auto srv = NewServer(Manager{.Root = file_root}, std::string(kJournalToken), {}, nullptr, {});
  net::Mux mux;
  ASSERT_TRUE(srv->Register(mux));
  net::Request r("GET", "/work");
  r.Header().Add("Authorization", "Bearer " + std::string(kJournalToken));
  net::ResponseRecorder w;
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.Code(), 500);
  EXPECT_EQ(base::Unmarshal(w.Body()).value_or(base::Json())["error"], "list_failed") << w.Body();
}

TEST(WorkRoutes, WorkLogReadsItsSourcesWithTheQuerysFilters) {
  testutil::TempDir dir{"work-log-"};
  const std::string ledger = dir.path() + "/decide.jsonl";
  // The first entry is stamped with the present so that it falls inside `minutes=5` below; the
  // second has a fixed, old date that stays outside.
  const std::string now = base::FormatRFC3339(base::Time::Now().UTC());
  ASSERT_TRUE(base::WriteFileAtomic(ledger,
                                    R"({"at":")" + now + R"(","contract":"tool-gate","finalAction":"allow"})" "\n"
                                    R"({"at":"2025-01-01T00:00:00Z","contract":"judge","finalAction":"deny"})" "\n",
                                    0600));
  worklog::Sources sources;
  sources.DecidePath = ledger;
  auto srv = NewServer(Manager{.Root = dir.path()}, std::string(kJournalToken), {}, nullptr, {WithWorklog(sources)});
  net::Mux mux;
  ASSERT_TRUE(srv->Register(mux));
  auto get = [&](const std::string& target) {
    net::Request r("GET", target);
    r.Header().Add("Authorization", "Bearer " + std::string(kJournalToken));
    net::ResponseRecorder w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.Code(), 200) << target;
    std::vector<std::string> refs;
    // Held here: a loop over a part of a temporary outlives the temporary.
    const base::Json doc = base::Unmarshal(w.Body()).value_or(base::Json());
    for (const auto& e : doc["entries"].as_array()) {
      refs.push_back(e["ref"].as_string());
    }
    return refs;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(get("/worklog"), (V{"tool-gate", "judge"}));
  // In a query "+" is a space, so the kind arrives as " typed ,": the blanks are trimmed and the
  // empty part after the comma matches nothing. Both entries are of that kind, and the limit keeps
  // the first.
  EXPECT_EQ(get("/worklog?kind=+typed+,&limit=1"), (V{"tool-gate"}));
  EXPECT_EQ(get("/worklog?kind=note"), V{});
  // The plus of the offset must be escaped, or it would be read as a space. The bound is
  // 2025-12-31T21:00:00Z, which falls between the two entries.
  EXPECT_EQ(get("/worklog?since=2026-01-01T00:00:00%2B03:00"), (V{"tool-gate"}));
  // A `since` that is no time is ignored, not refused: both entries come back with status 200.
  EXPECT_EQ(get("/worklog?since=yesterday"), (V{"tool-gate", "judge"}));
  // `minutes` wins over `since`: the 2020 bound alone would have let "judge" in.
  EXPECT_EQ(get("/worklog?minutes=5&since=2020-01-01T00:00:00Z"), (V{"tool-gate"}));
  EXPECT_EQ(get("/worklog?minutes=0"), (V{"tool-gate", "judge"}));
  // Two hundred million minutes reach back past both, not into the future.
  EXPECT_EQ(get("/worklog?minutes=200000000"), (V{"tool-gate", "judge"}));
  // The search text is trimmed and matched without regard to case, so " JUDGE " finds "judge".
  EXPECT_EQ(get("/worklog?q=+JUDGE+"), (V{"judge"}));
}

// What was said in a conversation is read for any conversation the machine
// holds, not only for the newest few thousand of them.
TEST(JournalRoutes, SaidReadsAConversationBehindThousandsOfNewerOnes) {
  testutil::TempDir home{"said-home-"};
  // Set before the rig is built and the route is asked. Declared after `home`, it is also undone
  // before that folder goes.
  testutil::ScopedEnv env("HOME", home.path());
  const std::string projects = home.sub(".claude/projects/-work-app");
  ASSERT_TRUE(base::MkdirAll(projects, 0755));
  const std::string oldest = projects + "/old.jsonl";
  ASSERT_TRUE(base::WriteFileAtomic(
      oldest,
      R"({"type":"user","timestamp":"2026-01-01T10:00:00Z","cwd":"/work/app","message":{"role":"user","content":"the old ask"}})"
      "\n",
      0644));
  // The file time is set to the 10:00 UTC stamp of the line inside, 2026-01-01, so the file is
  // older than all the others by either measure.
  ASSERT_TRUE(testutil::SetFileTime(oldest, base::Time::FromUnix(1767261600)));
  for (int i = 0; i < 5000; ++i) {
    const std::string f = projects + "/c" + std::to_string(i) + ".jsonl";
    ASSERT_TRUE(testutil::WriteFixture(
        f, R"({"type":"user","timestamp":"2026-12-01T10:00:00Z","cwd":"/work/app","message":{"role":"user","content":"hi"}})"
           "\n"));
    // The times run one second apart from 2026-12-01T10:00:00Z, so the 5,000 files are all newer
    // than the oldest one and no two share a time.
    ASSERT_TRUE(testutil::SetFileTime(f, base::Time::FromUnix(1796119200 + i)));
  }
  JournalRig j(true);
  auto said = j.Do("GET", "/journal/sessions/said?path=" + net::QueryEscape(oldest));
  ASSERT_EQ(said.first, 200) << base::Marshal(said.second);
  ASSERT_EQ(said.second["said"].size(), 1u);
  EXPECT_EQ(said.second["said"][0]["text"], "the old ask");
  // A path under HOME but outside .claude/projects is not a conversation, so it is answered with
  // 404.
  auto other = j.Do("GET", "/journal/sessions/said?path=" + net::QueryEscape(home.sub("old.jsonl")));
  EXPECT_EQ(other.first, 404);
}

TEST(JournalRoutes, RefusalsAppendNothing) {
  JournalRig j(true);
  struct Case {
    const char* body;
    int status;
    // A prefix of the message, so wording after it may vary. The empty prefix of the "{" case
    // matches any message, leaving status and error code as its check.
    const char* message_starts;
  };
  const Case cases[] = {
      {R"({"id":"a","at":"2026-12-18T01:00:00Z","source":"qvl","kind":"note","title":"t"}{"id":"b","at":"2026-12-18T01:00:00Z","source":"qvl","kind":"note","title":"t"})", 400,
       "one event per request; batch is not supported"},
      {R"([{"id":"a","at":"2026-12-18T01:00:00Z","source":"qvl","kind":"note"}])", 400, "json: cannot unmarshal a non-object into an event"},
      {R"({"id":"a","at":"2026-12-18T01:00:00Z","source":"qvl","kind":"note","colour":"red"})", 400, R"(json: unknown field "colour")"},
      {R"({"id":"a","at":"2026-12-18T01:00:00Z","kind":"note"})", 400, "source is required"},
      {"{", 400, ""},
  };
  for (const Case& c : cases) {
    auto got = j.Do("POST", "/journal/events", c.body);
    EXPECT_EQ(got.first, c.status) << c.body;
    EXPECT_EQ(got.second["error"], "bad_request") << c.body;
    EXPECT_TRUE(got.second["message"].as_string().starts_with(c.message_starts))
        << c.body << ": " << got.second["message"].as_string();
  }
  // Checked once after all the cases: a line left by any of them would show here.
  EXPECT_EQ(j.File(), "");
  // One event followed by blanks and a closing bracket is one event.
  EXPECT_EQ(j.Do("POST", "/journal/events", "{\"id\":\"a\",\"at\":\"2026-12-18T01:00:00Z\",\"source\":\"qvl\",\"kind\":\"note\",\"title\":\"t\"} \n]").first, 201);
}

TEST(JournalRoutes, WithoutAJournalEveryRouteSaysSo) {
  JournalRig j(false);
  for (const auto& [method, path] : {std::pair<std::string, std::string>{"GET", "/journal/events"},
                                     {"POST", "/journal/events"},
                                     {"GET", "/journal/stats"}}) {
    auto got = j.Do(method, path, method == "POST" ? R"({"id":"a","at":"2026-12-18T01:00:00Z","source":"q"})" : "");
    EXPECT_EQ(got.first, 503) << method << " " << path;
    EXPECT_EQ(got.second["error"], "journal_disabled");
    EXPECT_EQ(got.second["message"], "journal store is not configured");
  }
}

// An append through the route goes through the runner's journal, mirror
// included: the control plane gets the note.
TEST(JournalRoutes, AnAppendReachesTheMirror) {
  // Guards `notes`, which the plane's handler fills while the test thread polls. Both are declared
  // before the server so that they outlive its handler.
  std::mutex mu;
  std::vector<std::string> notes;
  net::testing::TestServer plane{[&](net::ResponseWriter& w, net::Request& r) {
    auto body = r.ReadBody(1 << 20);
    w.WriteHeader(200);
    // The three answers form a chain: topic "box" in the tree has the id t, which is in the path
    // that opens a session, and that session's id s is in the note's path. A changed id here must
    // change in the next path too.
    if (r.Path() == "/api/ctx/tree") {
      (void)w.Write(R"({"contexts":[{"id":"c","name":"Quorvel","groups":[{"id":"g","name":"Машина","topics":[{"id":"t","title":"box"}]}]}]})");
    } else if (r.Path() == "/api/ctx/topics/t/sessions") {
      (void)w.Write(R"({"session":{"id":"s"}})");
    } else if (r.Path() == "/api/ctx/sessions/s/note") {
      std::lock_guard lock(mu);
      notes.push_back(base::Unmarshal(body.value_or("")).value_or(base::Json())["text"].as_string());
      (void)w.Write("{}");
    }
  }};
  {
    // The rig lives in this inner block, so it is torn down before the notes are compared.
    JournalRig j(true, journal::NewMirror(plane.URL(""), "m2m", "box", {}));
    ASSERT_EQ(j.Do("POST", "/journal/events", R"({"id":"n1","at":"2026-12-18T01:00:00Z","source":"qvl","kind":"note","project":"shop","title":"fix it"})").first,
              201);
    // The note may arrive after the append is answered, so wait up to 500 times 10 ms, five
    // seconds. The lock is released before each sleep, or the handler could not add the note.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu);
        if (!notes.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(notes, std::vector<std::string>{"заметка · qvl · shop: fix it"});
}


TEST(JournalPort, FollowsAppendsWithFiltersAndSaysWhyItCannot) {
  JournalRig j(true);
  JournalPort port = JournalStream(j.served->server());
  auto start = port.After(-1, {});
  ASSERT_TRUE(start) << start.error().Message();
  EXPECT_TRUE(start->Lines.empty());
  // Taken before the appends: the wake reports a change that comes after it was asked for, and
  // stays unfired until then.
  auto wake = port.Changed();
  ASSERT_TRUE(wake);
  EXPECT_FALSE(wake->Fired());
  ASSERT_EQ(j.Do("POST", "/journal/events", R"({"id":"a","at":"2026-12-18T01:00:00Z","source":"qvl","kind":"note","project":"shop","title":"one","status":"open"})").first, 201);
  ASSERT_EQ(j.Do("POST", "/journal/events", R"({"id":"b","at":"2026-12-18T01:00:00Z","source":"qvl","kind":"note","project":"other","title":"two"})").first, 201);
  EXPECT_TRUE(wake->Fired());
  // `status` is not a stream filter.
  auto shop = port.After(start->Next, {{"project", "shop"}, {"status", "done"}});
  ASSERT_TRUE(shop) << shop.error().Message();
  // "one" is open, so a working `status=done` filter would have left nothing; "two" is dropped by
  // its project.
  ASSERT_EQ(shop->Lines.size(), 1u);
  ASSERT_EQ(shop->Ends.size(), 1u);
  EXPECT_EQ(base::Unmarshal(shop->Lines[0]).value_or(base::Json())["title"], "one");
  // `Next` is a byte offset past everything read, including lines the filter dropped, so a
  // follower does not read "two" again. `Ends[0]` is where "one" ends, before it.
  EXPECT_EQ(shop->Next, static_cast<int64_t>(j.File().size()));
  EXPECT_LT(shop->Ends[0], shop->Next);
  // Resuming from the end of a delivered line, now without filters, gives just the line that
  // follows it, "two".
  auto rest = port.After(shop->Ends[0], {});
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->Lines.size(), 1u);

  JournalRig none(false);
  JournalPort off = JournalStream(none.served->server());
  EXPECT_FALSE(off.Changed());
  auto refused = off.After(0, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "journal store is not configured");
  struct Case {
    Error err;
    int status;
    const char* code;
  };
  // The first case reuses the error After really returned, which shows that it is still recognised
  // once it has passed through the port. An error of no known kind becomes a 500 with its message
  // kept.
  const Case cases[] = {{refused.error(), 503, "journal_disabled"},
                        {Error(ErrJournalNoStream), 501, "journal_no_stream"},
                        {Error("disk on fire"), 500, "journal_read"}};
  for (const auto& c : cases) {
    net::ResponseRecorder w;
    JournalPort::WriteErr(w, c.err);
    EXPECT_EQ(w.Code(), c.status);
    auto body = base::Unmarshal(w.Body()).value_or(base::Json());
    EXPECT_EQ(body["error"], c.code);
    EXPECT_EQ(body["message"], c.err.Message());
  }
}

}  // namespace
}  // namespace qvl::server
