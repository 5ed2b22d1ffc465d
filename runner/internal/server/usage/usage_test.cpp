/*
 * Checks the tally from single patterns up to the whole sending loop. The cycle tests place hits
 * on two neighbouring days with a movable clock, run Cycle against a local HTTP server that
 * records requests, then compare the sent bodies, the remaining counts and the file in a temporary
 * home. JSON is often compared as exact text, so a change of key order or spacing fails here. Most
 * calls pass a zero gap so that no test waits between rows.
 */
#include "runner/internal/server/usage/usage.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::usage {
namespace {


// A temporary HOME with the usage folder's path beside it.
class TempHome {
 public:
  [[nodiscard]] const std::string& path() const { return home_.path(); }
  // Only builds the path; the folder does not exist until Store::Save makes it.
  [[nodiscard]] std::string usageDir() const { return base::Join(home_.path(), ".qvl", "usage"); }

 private:
  testutil::TempHome home_{"usage-home-"};
};

// A clock that stays where the test puts it.
struct FixedClock {
  // The instant is 11:06:40 UTC, far from midnight, so a step of 86400 seconds lands at the same
  // hour of the neighbouring day.
  base::Time now = base::Time::FromUnix(1795000000);  // 2026-11-18
  Tally::Clock fn() {
    // The function reads `now` through this object, so moving the clock affects a tally already
    // built on it, and the clock must outlive that tally and stay at its address.
    return [this] { return now; };
  }
  // Counts `yesterday` on 2026-11-17, then `today` on 2026-11-18, and
  // stays on 2026-11-18.
  void hitTwoDays(Tally& tally, std::initializer_list<std::string_view> yesterday,
                  std::initializer_list<std::string_view> today = {}) {
    now = base::Time::FromUnix(1795000000 - 86400);
    for (std::string_view p : yesterday) tally.Hit(p);
    // The clock must end on the later day, because Cycle asks the tally's clock which day is still
    // running.
    now = base::Time::FromUnix(1795000000);
    for (std::string_view p : today) tally.Hit(p);
  }
};

TEST(GroupOf, Table) {
  struct Case {
    std::string pattern, want;
  };
  // Each row aims at one step of the parsing. "  POST   /Agents/Run " needs trimming both before
  // and after the method is cut and then lower-casing; "/~home/x" has two literal parts but fails
  // the alphabet check.
  const std::vector<Case> cases = {
      {"/workspaces/{id}/term", "workspaces.term"},
      {"/ports/{port}/tunnel", "ports.tunnel"},
      {"/local-ai/tasks/{id}/apply", "local-ai.tasks"},
      {"/worlds/{id}/{action}", "worlds"},
      {"/healthz", "healthz"},
      {"GET /stop/watch", "stop.watch"},
      {"  POST   /Agents/Run ", "agents.run"},
      {"example.com/files/{path...}", "files"},
      {"/", ""},
      {"/{id}", ""},
      {"/~home/x", ""},
      {"//a//b/c", "a.b"},
  };
  for (const auto& c : cases) EXPECT_EQ(GroupOf(c.pattern), c.want) << c.pattern;
  // The limit is inclusive: 64 characters pass and 65 do not. An underscore is allowed in a name,
  // but not as its first character.
  EXPECT_TRUE(ValidGroup(std::string(64, 'a')));
  EXPECT_FALSE(ValidGroup(std::string(65, 'a')));
  EXPECT_FALSE(ValidGroup("_x"));
}

TEST(Tally, CountsGroupsPerUTCDayThroughTheGuardsInterface) {
  FixedClock clock;
  auto tally = std::make_shared<Tally>(clock.fn());
  // Counting goes through the base class, as the guard does it, so the test also covers the
  // virtual call.
  std::shared_ptr<server::UseTally> guard_view = tally;
  guard_view->Hit("/workspaces/{id}/term");
  guard_view->Hit("/workspaces/{id}/term");
  guard_view->Hit("/workspaces/{id}/terms");
  guard_view->Hit("/");
  guard_view->Hit("/{id}");
  guard_view->Hit("/HealthZ");
  Days days = tally->Snapshot();
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days.begin()->first, "2026-11-18");
  // Six hits leave four counts, as "/" and "/{id}" have no group. "term" and "terms" must stay
  // apart, and "/HealthZ" is counted in lower case.
  EXPECT_EQ(days.begin()->second, (DayCounts{{"healthz", 1}, {"workspaces.term", 2}, {"workspaces.terms", 1}}));
}

TEST(Tally, CountsFromManyThreadsAddUpAndMoveToTheNextDayWithTheClock) {
  // Atomic because the worker threads read the clock at the same time.
  std::atomic<int64_t> now{1795000000};  // 2026-11-18
  Tally tally([&] { return base::Time::FromUnix(now.load()); });
  // Stored counts go in before the threads start, so the total shows that merged and live counts
  // of one group are added: 4 threads times 2000 hits plus 5 makes 8005 for "healthz".
  tally.merge({{"2026-11-18", {{"healthz", 5}}}});
  constexpr int kThreads = 8, kEach = 2000;
  {
    // The vector's scope ends before the snapshot below; the jthread destructors join there, so
    // every hit is finished when the counts are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&tally, t] {
        for (int i = 0; i < kEach; ++i) tally.Hit(t % 2 == 0 ? "/healthz" : "GET /git/status");
      });
    }
  }
  EXPECT_EQ(tally.Snapshot(), (Days{{"2026-11-18", {{"git.status", kThreads / 2 * kEach},
                                                     {"healthz", kThreads / 2 * kEach + 5}}}}));
  now = 1795000000 + 86400;
  // One hit comes from a new thread and one from the test's own, so the day change has to work for
  // each thread's cached day. The sum of 2 then has to be gathered across threads.
  std::jthread([&tally] { tally.Hit("/healthz"); }).join();
  tally.Hit("/healthz");
  // The first day's counts came from several threads and from merge, so this passes only if every
  // shard drops the day.
  tally.forget("2026-11-18");
  EXPECT_EQ(tally.Snapshot(), (Days{{"2026-11-19", {{"healthz", 2}}}}));
}

TEST(Rows, FortyLargestTiesByName) {
  DayCounts day;
  // Counts run from 100 for g00 down to 56 for g44, more than the 40 rows allowed.
  for (int i = 0; i < 45; ++i) day[fmt::format("g{:02d}", i)] = 100 - i;
  day["a-tie"] = 56;  // ties with g44 (56): "a-tie" sorts first
  day["zero"] = 0;
  // Has the largest count of all but an upper-case letter, so it must be filtered out before the
  // sort and not take the first row.
  day["Bad"] = 500;
  std::vector<Row> rows = Rows(day);
  ASSERT_EQ(rows.size(), 40u);
  EXPECT_EQ(rows.front(), (Row{"g00", 100}));
  // The fortieth row is g39 with 100 - 39 = 61; everything at 56 falls behind the cut.
  EXPECT_EQ(rows.back(), (Row{"g39", 61}));
  for (const Row& r : rows) EXPECT_NE(r.Group, "Bad");
}

TEST(Store, CompactSortedPrivateAndDeletedWhenEmpty) {
  TempHome home;
  Store store{home.usageDir()};
  EXPECT_FALSE(store.Load().has_value());
  // The days and groups are listed out of order on purpose; the text below must come out sorted.
  Days days{{"2026-11-18", {{"workspaces.term", 12}, {"healthz", 3}}}, {"2026-11-17", {{"git", 1}}}};
  ASSERT_TRUE(store.Save(days).has_value());
  auto text = base::ReadFile(store.Path());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"2026-11-17":{"git":1},"2026-11-18":{"healthz":3,"workspaces.term":12}})");
  // The mask drops the file type bits that a mode may carry, leaving only the permissions.
  EXPECT_EQ(base::Stat(store.Path())->mode & 0777, 0600u);
  EXPECT_EQ(base::Stat(store.Dir)->mode & 0777, 0700u);
  EXPECT_EQ(store.Load(), std::optional<Days>(days));

  ASSERT_TRUE(base::WriteFileAtomic(store.Path(), "not json", 0600).has_value());
  EXPECT_FALSE(store.Load().has_value());
  // Deleting works whatever the file holds; Save does not read the old content first.
  ASSERT_TRUE(store.Save({}).has_value());
  EXPECT_FALSE(base::Exists(store.Path()));
}

TEST(Allowed, OnlyAnalyticsTrue) {
  TempHome home;
  const std::string path = base::Join(home.path(), ".qvl", "diagnostics.json");
  // Checked before the folder exists: no file means no consent.
  EXPECT_FALSE(Allowed(home.path()));
  ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0700).has_value());
  // Besides a plain true and false, the cases cover a missing key, a value of the wrong type and
  // text that does not parse.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"analytics":true})", true},  {R"({"analytics":false})", false}, {R"({"allowed":true})", false},
      {R"({"analytics":"yes"})", false}, {"{", false},
  };
  for (const auto& [body, want] : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(path, body, 0600).has_value());
    EXPECT_EQ(Allowed(home.path()), want) << body;
  }
}

// The control plane: records each event, answers with the listed statuses.
struct ControlPlane {
  // Guards the two recorded lists while the handler runs. The tests read them without it, after
  // the call that made the requests has returned.
  std::mutex mu;
  std::vector<std::string> bodies;
  std::vector<std::string> lines;  // "METHOD path auth content-type"
  // Request n, counted from zero, gets statuses[n]; once the list runs out the answer is 200.
  std::vector<int> statuses;
  std::function<void()> on_request;
  // Declared last so that it is destroyed first, while the members its handler uses still exist.
  net::testing::TestServer server{[this](net::ResponseWriter& w, net::Request& r) {
    auto body = r.ReadBody(1 << 20);
    int status = 200;
    {
      std::lock_guard lock(mu);
      // Taken before the push, so it is the index of this request and not the number received so
      // far.
      size_t n = bodies.size();
      bodies.push_back(body.value_or(""));
      lines.push_back(r.Method() + " " + r.Path() + " " + r.Header().Get("Authorization") + " " +
                      r.Header().Get("Content-Type"));
      if (n < statuses.size()) status = statuses[n];
    }
    if (on_request) on_request();
    w.WriteHeader(status);
  }};
};

// A cycle's setting: a temporary HOME, a clock that stays put, a tally on
// it and the control plane.
struct Rig {
  TempHome home;
  FixedClock clock;
  // Must come after `clock`, because its time function points into that member.
  Tally tally{clock.fn()};
  ControlPlane cp;
};

TEST(Cycle, WithConsentSendsFinishedDaysAndKeepsToday) {
  Rig rig;
  // The names refer to the members of `rig` itself, so the clock the tally reads is the one moved
  // here.
  auto& [home, clock, tally, cp] = rig;
  clock.hitTwoDays(tally, {"/workspaces/{id}/term", "/workspaces/{id}/term", "/healthz"}, {"/stop"});

  Sent s = Cycle(Context(), tally, home.usageDir(), true, cp.server.URL("/"), "tok", "1.2.3", nullptr, {});
  ASSERT_FALSE(s.err.has_value()) << s.err->Message();
  EXPECT_EQ(s.count, 2);
  ASSERT_EQ(cp.bodies.size(), 2u);
  // The busier group goes first, although "healthz" comes first by name.
  EXPECT_EQ(cp.bodies[0],
            R"({"name":"feature_use","platform":"runner","props":{"area":"route","count":2,"feature":"workspaces.term"},"version":"1.2.3"})");
  EXPECT_EQ(cp.bodies[1],
            R"({"name":"feature_use","platform":"runner","props":{"area":"route","count":1,"feature":"healthz"},"version":"1.2.3"})");
  EXPECT_EQ(cp.lines[0], "POST /api/e Bearer tok application/json");
  // The finished day is gone from memory, while today's single hit stays both here and in the
  // file.
  EXPECT_EQ(tally.Snapshot(), (Days{{"2026-11-18", {{"stop", 1}}}}));
  auto text = base::ReadFile(Store{home.usageDir()}.Path());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"2026-11-18":{"stop":1}})");
}

TEST(Cycle, WithoutConsentNothingIsSentAndOnlyTodayStays) {
  Rig rig;
  auto& [home, clock, tally, cp] = rig;
  Store store{home.usageDir()};
  // A day that exists only in the file, to show that without consent it is deleted and not merged
  // into the tally.
  ASSERT_TRUE(store.Save({{"2026-11-01", {{"git", 4}}}}).has_value());
  clock.hitTwoDays(tally, {"/git/status"}, {"/git/status"});

  Sent s = Cycle(Context(), tally, home.usageDir(), false, cp.server.URL(""), "tok", "1", nullptr, {});
  EXPECT_FALSE(s.err.has_value());
  EXPECT_EQ(s.count, 0);
  EXPECT_TRUE(cp.bodies.empty());
  EXPECT_FALSE(base::Exists(store.Path()));
  EXPECT_EQ(tally.Snapshot(), (Days{{"2026-11-18", {{"git.status", 1}}}}));
}

TEST(Cycle, WithoutATokenDaysWaitThenGoInDateOrder) {
  Rig rig;
  auto& [home, clock, tally, cp] = rig;
  Store store{home.usageDir()};
  ASSERT_TRUE(store.Save({{"2026-11-16", {{"a", 1}}}}).has_value());
  clock.hitTwoDays(tally, {"/b"});

  Sent wait = Cycle(Context(), tally, home.usageDir(), true, cp.server.URL(""), "", "", nullptr, {});
  EXPECT_EQ(wait.count, 0);
  EXPECT_TRUE(cp.bodies.empty());
  // The stored day and the counted day now stand together in the file, so the token's absence lost
  // neither.
  EXPECT_EQ(base::ReadFile(store.Path()).value_or(""), R"({"2026-11-16":{"a":1},"2026-11-17":{"b":1}})");

  // A restarted runner: a fresh tally picks the file up.
  Tally fresh(clock.fn());
  Sent sent = Cycle(Context(), fresh, home.usageDir(), true, cp.server.URL(""), "tok", "", nullptr, {});
  EXPECT_EQ(sent.count, 2);
  ASSERT_EQ(cp.bodies.size(), 2u);
  // An empty version leaves the key out altogether. This event belongs to the 16th and must come
  // before the one of the 17th.
  EXPECT_EQ(cp.bodies[0], R"({"name":"feature_use","platform":"runner","props":{"area":"route","count":1,"feature":"a"}})");
  EXPECT_THAT(cp.bodies[1], ::testing::HasSubstr(R"("feature":"b")"));
  EXPECT_FALSE(base::Exists(store.Path()));
}

TEST(Send, RefusalOnTheThirdRowKeepsTheDay) {
  Rig rig;
  auto& [home, clock, tally, cp] = rig;
  // Gives a 3, b 2 and c and d one each, so the rows go out in the order a, b, c, d and the
  // refusal meets c.
  clock.hitTwoDays(tally, {"/a", "/a", "/a", "/b", "/b", "/c", "/d"});
  // 204 is there to show that success is not limited to 200.
  cp.statuses = {200, 204, 503};

  Sent s = Cycle(Context(), tally, home.usageDir(), true, cp.server.URL(""), "tok", "", nullptr, {});
  EXPECT_EQ(s.count, 2);
  ASSERT_TRUE(s.err.has_value());
  EXPECT_EQ(s.err->Message(), "usage: the door answered 503");
  // All four groups remain, including a and b that were delivered: a day is kept or dropped as a
  // whole.
  EXPECT_EQ(tally.Snapshot().at("2026-11-17").size(), 4u);
  EXPECT_THAT(base::ReadFile(Store{home.usageDir()}.Path()).value_or(""), ::testing::HasSubstr("2026-11-17"));
}

TEST(Send, EndingTheContextDuringTheGapStops) {
  TempHome home;
  ControlPlane cp;
  // The context ends while Send waits out the (long) gap after row one.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(3));
  std::vector<Row> rows = {{"a", 3}, {"b", 2}, {"c", 1}};
  Sent s = Send(ctx, cp.server.URL(""), "tok", "", nullptr, std::chrono::hours(1), rows);
  EXPECT_EQ(s.count, 1);
  ASSERT_TRUE(s.err.has_value());
  // The context's own reason is passed on, not a general cancellation.
  EXPECT_TRUE(Is(*s.err, ErrDeadlineExceeded));
  EXPECT_EQ(cp.bodies.size(), 1u);
  cancel();

  // With no URL there is nowhere to send, which counts as nothing to do and not as a failure.
  Sent none = Send(Context(), "", "tok", "", nullptr, {}, rows);
  EXPECT_EQ(none.count, 0);
  EXPECT_FALSE(none.err.has_value());
}

TEST(Start, WithoutAHomeStillCountsAndWritesNothing) {
  auto tally = [] {
    // HOME is unset only inside the lambda; Start looks it up before returning, so the variable
    // can be restored before the tally is used.
    testutil::ScopedEnv no_home("HOME", std::nullopt);
    return Start(Context(), {});
  }();
  tally->Hit("/healthz");
  EXPECT_EQ(tally->Snapshot().begin()->second.at("healthz"), 1);
}

TEST(Loop, ACycleEveryPeriodUntilTheContextEnds) {
  Rig rig;
  auto& [home, clock, tally, cp] = rig;
  ASSERT_TRUE(base::MkdirAll(base::Join(home.path(), ".qvl"), 0700).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(home.path(), ".qvl", "diagnostics.json"), R"({"analytics":true})", 0600));
  // The hit lies on the previous day, so the first cycle already has a finished day to send.
  clock.hitTwoDays(tally, {"/journal"});

  auto [ctx, cancel] = WithCancel(Context::Background());
  net::testing::Latch logged;
  std::string line;
  Options opts;
  opts.Every = std::chrono::milliseconds(1);
  opts.Resolve = [&] { return std::pair<std::string, std::string>{cp.server.URL(""), "tok"}; };
  // The first log line cancels the context, so the loop ends at its next wait. Loop runs on the
  // test's own thread, so `line` needs no lock.
  opts.Logf = [&](std::string_view l) {
    line = std::string(l);
    cancel();
    logged.Set();
  };
  Result<> r = Loop(ctx, tally, home.usageDir(), home.path(), opts);
  // The end of the context is a normal end of the loop, not an error.
  EXPECT_TRUE(r.has_value());
  ASSERT_TRUE(logged.IsSet());
  EXPECT_EQ(line, "usage: 1 route row(s) sent");
  EXPECT_EQ(cp.bodies.size(), 1u);
}

}  // namespace
}  // namespace qvl::usage
