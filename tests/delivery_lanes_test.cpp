// The delivery routes of the built runner against a control plane played
// on loopback: the lanes report with the gaps of each source (a machine
// that is not signed in, a board that answers 404, a feed that fails, a
// control plane slower than the gathering's deadline, no working copy),
// the workspace refusals, and the dispatch and CI board, which this runner
// has no adapter for.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

base::Json parse(const std::string& body) {
  auto j = base::Unmarshal(body);
  EXPECT_TRUE(j) << body;
  return j ? *j : base::Json();
}

std::vector<std::string> gapsOf(const base::Json& report) {
  std::vector<std::string> out;
  if (const base::Json* g = report.find("gaps"); g != nullptr && g->is_array()) {
    for (const auto& v : g->as_array()) out.push_back(v.as_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The lanes report of `query`. A gathering waits 1.5 s for its sources, and
// a loaded machine can miss that with a plane that answers at once: such a
// report is asked for again, a few times, so only a slow plane gives the
// deadline's words.
net::ClientResponse lanes(const e2e::RunnerProcess& runner, const std::string& query) {
  net::ClientResponse r;
  for (int i = 0; i < 5; ++i) {
    r = e2e::Call(runner, "t", "GET", "/delivery/lanes" + query);
    if (!base::Contains(r.body, "did not answer within")) break;
  }
  return r;
}

// The control plane: the board and the feed answer by mode.
struct Plane {
  std::atomic<int> mode{0};  // 0: board 404, feed 500; 1: both slow
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::string> seen;
  net::testing::TestServer server{[this](net::ResponseWriter& w, net::Request& r) {
    {
      std::lock_guard lock(mu);
      seen.push_back(r.Method() + " " + r.RawPath() + "?" + r.RawQuery() + " agent=" + r.Header().Get("X-QVL-Agent"));
    }
    if (mode == 1) {
      // Slower than any gathering waits: held until the runner goes away
      // (or the test ends).
      for (int i = 0; i < 3000 && !r.Context().Done() && !stop; ++i) std::this_thread::sleep_for(10ms);
      return;
    }
    const bool board = base::HasPrefix(r.Path(), "/api/board/");
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(board ? 404 : 500);
    (void)w.Write("{}");
  }};
  ~Plane() { stop = true; }
};

TEST(DeliveryLanes, TheReportNamesWhatItCouldNotRead) {
  Plane plane;
  testutil::TempDir home("delivery-lanes-");
  ASSERT_TRUE(base::MkdirAll(home.sub("ws/w1"), 0755));
  e2e::RunnerProcess runner(e2e::RunnerOptions{
      .home = home.path(),
      .token = "t",
      .env = {"WORKSPACES_DIR=" + home.sub("ws"), "QUORVEL_CONTROL_URL=" + plane.server.URL(""),
              "QUORVEL_M2M_TOKEN=m2m-e2e"}});
  ASSERT_TRUE(runner.WaitHealthy());

  // No working copy: the board's 404 and the feed's failure are gaps.
  auto r = lanes(runner, "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");
  base::Json report = parse(r.body);
  EXPECT_EQ(gapsOf(report), (std::vector<std::string>{"cards: the board answered 404",
                                                      "feed: the delivery feed answered 500",
                                                      "git: no working copy given"}));
  EXPECT_EQ(report["wipLimit"].as_int(), 8);
  EXPECT_EQ(base::Marshal(report["lanes"]), "[]");
  EXPECT_EQ(base::Marshal(report["unlinked"]), "[]");
  {
    std::lock_guard lock(plane.mu);
    std::sort(plane.seen.begin(), plane.seen.end());
    plane.seen.erase(std::unique(plane.seen.begin(), plane.seen.end()), plane.seen.end());
    EXPECT_EQ(plane.seen, (std::vector<std::string>{"GET /api/board/board:tasks-qvl/cards?since=0 agent=qvl-tasks",
                                                    "GET /api/delivery/runs?limit=100 agent=qvl-tasks"}));
  }

  // A workspace and a card: no git gap; the refusals of the workspace id.
  report = parse(lanes(runner, "?workspace=w1&card=qvl-12").body);
  EXPECT_EQ(gapsOf(report),
            (std::vector<std::string>{"cards: the board answered 404", "feed: the delivery feed answered 500"}));
  auto bad = e2e::Call(runner, "t", "GET", "/delivery/lanes?workspace=..");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(parse(bad.body)["error"].as_string(), "bad_request");
  auto missing = e2e::Call(runner, "t", "GET", "/delivery/lanes?workspace=nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"not_found\",\"message\":\"workspace not found\"}\n");

  // A control plane that does not answer in time.
  plane.mode = 1;
  r = e2e::Call(runner, "t", "GET", "/delivery/lanes?workspace=w1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(gapsOf(parse(r.body)),
            (std::vector<std::string>{"cards: did not answer within 1.5s", "feed: did not answer within 1.5s"}));
  plane.stop = true;

  // No delivery adapter and no build server on this runner.
  auto dispatch = e2e::Call(runner, "t", "POST", "/delivery/dispatch", R"({"kind":"ci"})");
  EXPECT_EQ(dispatch.status, 503);
  EXPECT_EQ(parse(dispatch.body)["error"].as_string(), "delivery_unconfigured");
  auto ci = e2e::Call(runner, "t", "GET", "/delivery/ci?sha=abc&sha=def");
  EXPECT_EQ(ci.status, 503);
  EXPECT_EQ(ci.body,
            "{\"error\":\"ci_board_unconfigured\",\"message\":\"this machine does not run the build server\"}\n");
}

TEST(DeliveryLanes, AMachineThatIsNotSignedInSaysSo) {
  Plane plane;
  testutil::TempDir home("delivery-lanes-nolink-");
  e2e::RunnerProcess runner(e2e::RunnerOptions{
      .home = home.path(), .token = "t", .env = {"QUORVEL_CONTROL_URL=" + plane.server.URL("")}});
  ASSERT_TRUE(runner.WaitHealthy());
  auto r = lanes(runner, "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(gapsOf(parse(r.body)), (std::vector<std::string>{"cards: this machine is not signed in (qvl login)",
                                                             "feed: this machine is not signed in (qvl login)",
                                                             "git: no working copy given"}));
  std::lock_guard lock(plane.mu);
  EXPECT_TRUE(plane.seen.empty());
}

}  // namespace
}  // namespace qvl
