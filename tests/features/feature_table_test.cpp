// The runner's whole feature table, in process: every feature that joined
// the runner's set, linked whole as qvl-runner links them, registered from
// its own folder and mounted through the feature host.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "features/agents/runner/agents.hpp"
#include "features/from-github/runner/from_github.hpp"
#include "features/memory/runner/memory.hpp"
#include "features/nodes/runner/nodes.hpp"
#include "features/tv/runner/tv.hpp"
#include "platform/base/json.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/server/server/server.hpp"
#include "runner/internal/features/featurehost/featurehost.hpp"
#include "runner/internal/features/featurehost/test_support.hpp"

namespace qvl::featurehost {
namespace {

using test_support::Body;
using test_support::CloudEnv;
using test_support::FakeControlPlane;
using test_support::kToken;
using test_support::Runner;
using test_support::TempDir;

// The runner's table, in its fixed order.
const std::vector<std::string> kTable = {
    "board",  "focus", "tv",      "delivery",    "qornet",    "agents", "qor",      "from-github",
    "memory", "body",  "browser", "calls",       "git",       "ai",     "terminal", "nodes",
    "tune",   "atlas", "editor",  "experiments", "image-gen", "usage",
};

// Holds two views of the table against the same list: the rows as they were registered, and the
// rows Features() builds for a given set of options. A feature that is added, dropped or moved
// therefore has to change kTable as well, and a row that vanished or shifted when a lifetime is
// set would fail here.
TEST(Features, TwentyTwoInFixedOrderWhateverOptionsHold) {
  std::vector<std::string> registered;
  for (const auto& row : Registered()) registered.push_back(row.Name);
  EXPECT_EQ(registered, kTable);
  Options with_life;
  with_life.Lifetime = Context::Background();
  for (const Options& opts : {Options{}, with_life}) {
    auto table = Features(opts);
    // Stops the test on a wrong length, because the loop and the fixed index 9 further down read
    // both tables without a bounds check.
    ASSERT_EQ(table.size(), kTable.size());
    for (size_t i = 0; i < table.size(); ++i) {
      EXPECT_EQ(table[i].Name, kTable[i]) << i;
      // A row's Routes can be tested as a bool; an empty one would be a feature that is named in
      // the table but has nothing to mount.
      EXPECT_TRUE(table[i].Routes) << table[i].Name;
    }
    // The body row is named "body" with and without a lifetime.
    EXPECT_EQ(table[9].Name, "body");
  }
}

// Register has to run before Mount on one mux: the count taken between the two calls is what
// separates the server's patterns from the features'.
TEST(Mount, AllTwentyTwoAfterRegisterOnTheSameMux) {
  TempDir root;
  auto srv = server::NewServer(workspace::Manager{.Root = root.path()}, std::string(kToken), {}, nullptr, {});
  net::Mux mux;
  ASSERT_TRUE(srv->Register(mux));
  // Doubles as an index: Patterns() gives the routes in the order they were added, so with own
  // patterns from the server, patterns[own] is the first one a feature added.
  const size_t own = mux.Patterns().size();
  auto r = Mount(mux, *srv, {});
  ASSERT_TRUE(r) << r.error().Message();
  auto patterns = mux.Patterns();
  EXPECT_GT(patterns.size(), own);
  const std::set<std::string> all(patterns.begin(), patterns.end());
  // The set folds equal patterns into one, so it comes out smaller than the list as soon as any
  // pattern occurs twice.
  EXPECT_EQ(all.size(), patterns.size()) << "a pattern was registered twice";
  // The agents row's own route and a pattern of several rows are all there.
  for (std::string p : {"/runs/account-bound", "/claude/slices", "/tune", "/tune/consent", "/tune/feedback",
                        "/tune/dataset", "/tune/dataset/build", "/tune/jobs", "/tune/jobs/{id}", "/focus",
                        "/tv/{id}/act", "/docker/containers/{id}/{action}", "/workspaces/{id}/atlas"}) {
    EXPECT_TRUE(all.contains(p)) << p;
  }
  // The account-bound route comes right after the agents feature's own.
  auto at = std::find(patterns.begin(), patterns.end(), "/runs/account-bound");
  ASSERT_NE(at, patterns.end());
  // Both asserts guard the step back to at - 1: end() would mean the route is absent, and begin()
  // would leave no element before it to read.
  ASSERT_NE(at, patterns.begin());
  EXPECT_EQ(*(at - 1), "/contracts/reject");
  // The first row mounted is the board's, right after the server's groups.
  EXPECT_EQ(patterns[own], "/workspaces/{id}/tasks");
}

// The fixture's mux already carries every feature, so mounting again collides at the first row of
// the table. That row is board, which is why the error has to name it; a different first row in
// kTable changes the expected text.
TEST(Mount, ASecondMountCollidesAndIsRefused) {
  Runner runner;
  auto again = Mount(runner.mux, *runner.srv, {});
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Message().find("feature board"), std::string::npos) << again.error().Message();
}

// Without ports in the options, a feature's route still exists and answers 503 with that feature's
// own code, not a 404. The codes have no common form (git_off, atlas_unavailable), so each is
// spelled out, and the message needs only to be present.
TEST(Mount, FeatureRoutesAnswer503WithTheirCode) {
  Runner runner;
  struct Case {
    std::string method, target, code;
  };
  const std::vector<Case> cases = {
      {"GET", "/workspaces/w1/inventory", "inventory_unavailable"},
      {"GET", "/docker/containers", std::string(features::nodes::kOffCode)},
      {"POST", "/memory/remember", "memory_unavailable"},
      {"GET", "/workspaces/w1/atlas", "atlas_unavailable"},
      {"GET", "/workspaces/w1/estate", "estate_unavailable"},
      {"GET", "/workspaces/w1/git/status", "git_off"},
      {"GET", "/github/accounts/device/h1", "accounts_unavailable"},
      {"PUT", "/claude/slices", "usage_off"},
      {"GET", "/experiments/x/files", "experiments_off"},
  };
  for (const auto& c : cases) {
    auto w = runner.Do(c.method, c.target);
    EXPECT_EQ(w.Code(), 503) << c.method << " " << c.target << " " << w.Body();
    auto body = Body(w);
    EXPECT_EQ(body.value("error", ""), c.code) << c.target;
    EXPECT_FALSE(body.value("message", "").empty()) << c.target;
  }
}

// Unlike the features in the 503 table, this one answers 200 with no port given. Its errors are
// also shaped differently: error is an object holding a code, where the guard and the 503 replies
// put a plain string.
TEST(Mount, ImageGenAnswersWithItsServiceOnTheHostsPort) {
  Runner runner;
  auto status = runner.Do("GET", "/image-gen");
  EXPECT_EQ(status.Code(), 200) << status.Body();
  EXPECT_EQ(Body(status).value("port", ""), "image.generate@1");
  EXPECT_EQ(Body(status)["providers"].size(), 3u);
  auto gone = runner.Do("DELETE", "/image-gen/jobs/j1");
  EXPECT_EQ(gone.Code(), 404) << gone.Body();
  EXPECT_EQ(Body(gone)["error"]["code"].as_string(), "not_found");
}

TEST(Mount, FeatureRoutesAreGuarded) {
  Runner runner;
  // The last argument decides whether the request is authorized: with false the same kind of call
  // gets the guard's 401, while /healthz further down still answers 200.
  auto w = runner.Do("GET", "/tv", false);
  EXPECT_EQ(w.Code(), 401);
  EXPECT_EQ(Body(w).value("error", ""), "unauthorized");
  // A method outside the route's table is the guard's 405.
  auto m = runner.Do("DELETE", "/tv");
  EXPECT_EQ(m.Code(), 405);
  EXPECT_EQ(Body(m).value("error", ""), "method_not_allowed");
  // The server's own groups still answer as before.
  EXPECT_EQ(runner.Do("GET", "/healthz", false).Code(), 200);
}

// Sends the same request twice, with and without authorization, to show which check comes first:
// an unauthorized caller gets 401 and does not learn that run support is off.
TEST(Mount, AccountBoundWithoutPortIsFleetDisabled) {
  Runner runner;
  auto w = runner.Do("POST", "/runs/account-bound");
  EXPECT_EQ(w.Code(), 503);
  auto body = Body(w);
  EXPECT_EQ(body.value("error", ""), "fleet_disabled");
  EXPECT_EQ(body.value("message", ""), "Run support is unavailable on this computer.");
  EXPECT_EQ(runner.Do("POST", "/runs/account-bound", false).Code(), 401);
}

// Stands in for the account runs service. The counter is atomic so that it can be read from the
// test whichever thread runs the handler, and the fixed id lets the test recognize this port's
// reply.
struct FakeRuns : features::agents::AccountRunsPort {
  std::atomic<int> calls{0};
  void CreateAccountRun(net::ResponseWriter& w, net::Request&) override {
    ++calls;
    (void)runnerkit::WriteJSONValue(w, 200, base::Json{{"id", "run-1"}});
  }
};

TEST(Mount, AccountBoundGoesToTheGivenPort) {
  auto runs = std::make_shared<FakeRuns>();
  Options opts;
  // The test keeps its own shared pointer to the fake, since opts is moved into the runner on the
  // next line and the call count is read afterwards.
  opts.Ports.Set(features::agents::kAccountRunsPort, runs);
  Runner runner(std::move(opts));
  auto w = runner.Do("POST", "/runs/account-bound");
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(Body(w).value("id", ""), "run-1");
  EXPECT_EQ(runs->calls.load(), 1);
}

// A feature host server that counts which ports it was asked for, offers
// one memory and offers account-bound runs itself.
struct CountingServer : test_support::PlainServer, features::agents::AccountRunsPort {
  // Calls per port name. Comparing the whole map later catches a port asked for twice as well as
  // one that was not expected at all.
  std::map<std::string, int> asked;
  std::shared_ptr<features::memory::Port> memory = features::memory::NewServerPort({});

  // Counts the request before deciding on an answer, so ports this server does not offer are
  // recorded too. Two names get a real port; the rest fall through to the empty one.
  AnyPort Port(std::string_view name) override {
    ++asked[std::string(name)];
    if (name == features::memory::kMemoryPort.Name) return AnyPort::Of(features::memory::kMemoryPort, memory);
    if (name == features::agents::kAccountRunsPort.Name) {
      // Non-owning: the server outlives every route.
      return AnyPort::Of(features::agents::kAccountRunsPort,
                         std::shared_ptr<features::agents::AccountRunsPort>(std::shared_ptr<void>(), this));
    }
    // An empty AnyPort says that the server has nothing under this name; Mount has to accept that,
    // since most of the expected names end here.
    return {};
  }

  // Replies with a body that differs from the one FakeRuns sends, so the test can tell that the
  // route reached the server itself.
  void CreateAccountRun(net::ResponseWriter& w, net::Request&) override {
    (void)runnerkit::WriteJSONValue(w, 200, base::Json{{"by", "server"}});
  }
};

// Gives two ports through the options and leaves the others to the server. GitHub and Docker must
// then be missing from the asked map, because a port that was given is not to be looked up or
// replaced.
TEST(Mount, FillsEmptyPortsOnceAndKeepsGivenOnes) {
  CountingServer srv;
  Options opts;
  opts.Ports.Set(features::from_github::kGitHubPort, std::make_shared<features::from_github::Port>());
  opts.Ports.Set(features::nodes::kDockerPort, features::nodes::NewServerPort({}));
  net::Mux mux;
  auto m = Mount(mux, srv, opts);
  ASSERT_TRUE(m) << m.error().Message();
  // Every port a feature listed and the wiring did not give, once each; the
  // browser pool and the atlas only ever come from the wiring.
  std::map<std::string, int> want;
  for (std::string op : {"AccountRuns", "Memory", "Chats", "JournalStream", "ScreenAgents", "Unpushed", "GitRepo",
                         "Life", "AI", "Terminal", "Editor", "Delivery", "Calls", "Experiments"}) {
    want[op] = 1;
  }
  // Equality of whole maps is stricter than checking each name: a missing name, an extra name or a
  // count of 2 all fail. A feature that lists a new port needs its name added above.
  EXPECT_EQ(srv.asked, want);
  // The server that offers account-bound runs becomes AccountRuns.
  net::Request r("POST", "/runs/account-bound");
  net::ResponseRecorder w;
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(Body(w).value("by", ""), "server");
}

TEST(CloudDo, MountedFeedPassesThroughTheHostsCloud) {
  FakeControlPlane cp;
  cp.reply = R"({"projects":[]})";
  CloudEnv ce(cp);
  Runner runner;
  auto w = runner.Do("GET", "/connect/projects");
  EXPECT_EQ(w.Code(), 409);
  EXPECT_EQ(Body(w).value("error", ""), "device_not_linked");
  // The refusal comes from the runner alone: without a device token nothing may reach the control
  // plane, so its request count is still zero.
  EXPECT_EQ(cp.Count(), 0u);
  // Set after the runner has started and has already refused one request, so the next call passes
  // only if the token is looked up again and not remembered from the start.
  ce.env.Set("QUORVEL_M2M_TOKEN", "dev-token");
  auto ok = runner.Do("GET", "/connect/events/p1?limit=3");
  EXPECT_EQ(ok.Code(), 200);
  EXPECT_EQ(ok.Body(), R"({"projects":[]})");
  // Must hold before seen[0] is read. The recorded path shows the rewriting: /connect/events/p1 on
  // the runner becomes the project's events path on the control plane, with the token as a bearer
  // header.
  ASSERT_EQ(cp.Count(), 1u);
  EXPECT_EQ(cp.seen[0].path, "/api/admin/notes/projects/p1/events");
  EXPECT_EQ(cp.seen[0].header.Get("Authorization"), "Bearer dev-token");
}

}  // namespace
}  // namespace qvl::featurehost
