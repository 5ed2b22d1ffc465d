/*
 * Calls the handlers directly with a recorded response and compares status codes and pieces of the
 * JSON text, so the order of the keys is part of what is checked. The statistics tests feed fixed
 * figures, a local counter and a fixed clock through `Sources`. The shelf test works on real
 * folders in a temporary workspaces root.
 */
#include "runner/internal/server/termstats/termstats.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/net/http.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::termstats {
namespace {

using namespace std::chrono_literals;

// Takes a plain function pointer, which fits both statistics handlers because they share one
// signature.
std::pair<int, std::string> call(void (*h)(net::ResponseWriter&, net::Request&, const Sources&), const Sources& src,
                                 const std::string& target) {
  net::Request req("GET", target);
  net::ResponseRecorder w;
  h(w, req, src);
  return {w.Code(), w.Body()};
}

TEST(Stats, SumsTheTerminalsAndReportsSpawns) {
  spawns::Counter counter;
  const base::Time now = base::Time::Now();
  // It still counts in the total, which makes the two sums differ: 6 in the last minute, 7
  // overall.
  counter.NoteAt("lsof", now.Add(-2min));  // long enough ago to be out of the last minute
  for (int i = 0; i < 3; ++i) counter.NoteAt("ps", now);
  counter.NoteAt("git status", now);
  counter.NoteAt("git status", now);
  counter.NoteAt("git status", now);
  Sources src{.Live =
                  [] {
                    std::vector<terminal::LiveInfo> live(2);
                    live[0].SID = "a";
                    // Binary fractions such as 1.5 and 0.25 add up exactly to 1.75, so the sum can
                    // be matched as text.
                    live[0].RSSKb = 100;
                    live[0].CPU = 1.5;
                    live[1].SID = "b";
                    live[1].RSSKb = 50;
                    live[1].CPU = 0.25;
                    return live;
                  },
              .Machine = [](const Context&) { return stats::Machine{.Cpus = 8, .MemTotalKb = 1024, .Load1 = 2}; },
              .Spawns = &counter};
  auto [code, body] = call(handleStats, src, "/stats");
  ASSERT_EQ(code, 200);
  EXPECT_NE(body.find(R"("machine":{"cpus":8,"memTotalKb":1024,"load1":2})"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("total":{"rssKb":150,"cpu":1.75})"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("spawns":{"lastMinute":6,"total":7,"byCommand":[{"name":"git status","lastMinute":3,)"
                      R"("total":3},{"name":"ps","lastMinute":3,"total":3},{"name":"lsof","lastMinute":0,"total":1}]})"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(R"("sid":"a")"), std::string::npos);

  // Without a `Live` function the sessions are an empty array and the sums are zero. The counter
  // is set to an empty one because a null pointer would select the process's own, whose counts the
  // test does not control.
  Sources none{.Machine = src.Machine, .Spawns = nullptr};
  spawns::Counter empty;
  none.Spawns = &empty;
  auto [c2, b2] = call(handleStats, none, "/stats");
  EXPECT_EQ(c2, 200);
  EXPECT_NE(b2.find(R"("sessions":[],"total":{"rssKb":0,"cpu":0},"spawns":{"lastMinute":0,"total":0,"byCommand":[]})"),
            std::string::npos)
      << b2;
}

TEST(StatsHistory, MinutesAndRefusals) {
  // An empty `Sources` has no history, and that alone decides the reply.
  EXPECT_EQ(call(handleStatsHistory, Sources{}, "/stats/history").first, 503);
  const base::Time now = base::Time::FromUnix(1800000000);
  stats::History h(1440, "");
  // Adds one sample a minute from 07:50 to 07:59, oldest first, against a clock fixed at 08:00.
  for (int m = 10; m >= 1; --m) h.Add(stats::LoadSample{.At = now.Add(-std::chrono::minutes(m)), .Load1 = 1});
  Sources src{.History = &h, .Now = [&] { return now; }};
  struct Case {
    std::string query;
    int code;
    std::string want;
  };
  // The encoded "%2B7" arrives as "+7"; a bare plus sign in a query commonly stands for a blank.
  // The full-text row pins the key order and the time format as well.
  const Case cases[] = {
      {"", 200, R"("minutes":1440,)"},
      {"?minutes=5000", 200, R"("minutes":1440,)"},
      {"?minutes=0", 400, "bad_minutes"},
      {"?minutes=-3", 400, "bad_minutes"},
      {"?minutes=ten", 400, "bad_minutes"},
      {"?minutes=1_0", 400, "bad_minutes"},
      {"?minutes=%2B7", 200, R"("minutes":7,)"},  // a sign is allowed, as in any whole number here
      {"?minutes=3", 200,
       R"({"stepSeconds":60,"minutes":3,"now":"2027-01-15T08:00:00Z","volume":")" + std::string(stats::kDataVolume) +
           R"(",)"},
  };
  for (const auto& c : cases) {
    auto [code, body] = call(handleStatsHistory, src, "/stats/history" + c.query);
    EXPECT_EQ(code, c.code) << c.query;
    EXPECT_NE(body.find(c.want), std::string::npos) << c.query << " " << body;
  }
  // Three minutes back: the samples strictly after then, oldest first.
  auto body = call(handleStatsHistory, src, "/stats/history?minutes=3").second;
  // The span starts at 08:00 minus 3 minutes, which is exactly the 07:57 sample, so this shows
  // that the boundary itself is left out.
  EXPECT_EQ(body.find("07:57:00Z"), std::string::npos) << body;
  EXPECT_LT(body.find("07:58:00Z"), body.find("07:59:00Z")) << body;
}

// One broken definition must not hide the good one beside it: the reply is still 200 and lists
// both, each in its own array.
TEST(ShellShelf, GoodAndBrokenDefinitionsInTheirPlaces) {
  testutil::TempDir root("shelf");
  ASSERT_TRUE(base::MkdirAll(root.sub("w1/.quorvel/shells")));
  ASSERT_TRUE(base::MkdirAll(root.sub("w2")));
  ASSERT_TRUE(base::WriteFileAtomic(root.sub("w1/.quorvel/shells/good.yaml"), "name: Good\n"));
  ASSERT_TRUE(base::WriteFileAtomic(root.sub("w1/.quorvel/shells/bad.yaml"), "mode: Desk\n"));
  auto get = [&](const std::string& target) {
    net::Request req("GET", target);
    net::ResponseRecorder w;
    handleShellShelf(w, req, root.path());
    return std::make_pair(w.Code(), w.Body());
  };
  auto [code, body] = get("/shells?ws=w1");
  ASSERT_EQ(code, 200) << body;
  // The id comes from the file name and the name from the file's content.
  EXPECT_NE(body.find(R"("shells":[{"id":"good","name":"Good",)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("broken":[{"name":"bad","reason":"shell \"bad\" has mode \"Desk\")"), std::string::npos)
      << body;
  // This workspace has no shelf folder at all, which counts as an empty shelf and not as an error.
  EXPECT_EQ(get("/shells?ws=w2"), std::make_pair(200, std::string("{\"shells\":[],\"broken\":[]}\n")));
  EXPECT_EQ(get("/shells").first, 200);
  EXPECT_EQ(get("/shells?ws=nope").first, 404);
  // Decodes to "../etc", which is refused as an id with 400, unlike a well-formed id that names no
  // workspace and gets 404.
  EXPECT_EQ(get("/shells?ws=..%2Fetc").first, 400);

  // A shelf that is a link out of its workspace is not read.
  testutil::TempDir outside("elsewhere");
  ASSERT_TRUE(base::MkdirAll(root.sub("w3/.quorvel")));
  // The link's target exists and is empty, so following it would give 200 with empty lists. The
  // 500 shows that it was refused.
  ASSERT_EQ(::symlink(outside.path().c_str(), root.sub("w3/.quorvel/shells").c_str()), 0);
  EXPECT_EQ(get("/shells?ws=w3").first, 500);
}

}  // namespace
}  // namespace qvl::termstats
