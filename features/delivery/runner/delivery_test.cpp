// The runner's delivery port over test doubles of the self-hosted adapter
// and the build server's board: the dispatch answer and its refusals, and
// the board passed through whole or refused (its failure logged); the route
// table and the doors that answer while the port is missing; the answers
// table against the answers the routes give.
#include "features/delivery/runner/delivery.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/test_host.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::features::delivery {
namespace {

class Adapter final : public lanegather::Delivery {
 public:
  Result<> Dispatch(const Context&, const lanegather::Action& a) override {
    got.push_back(base::Marshal(lanegather::ToJSON(a)));
    if (a.Kind == "deploy") return Failf("forgejo said no to deploy");
    return Ok();
  }
  std::vector<std::string> got;
};

class Board final : public lanegather::CIBoard {
 public:
  Result<std::string> Snapshot(const Context&, const std::vector<std::string>& shas) override {
    asked = shas;
    if (fail) return Failf("connection refused");
    return std::string(R"({"runs":[1]})");
  }
  std::vector<std::string> asked;
  bool fail = false;
};

TEST(DeliveryPort, DispatchAndTheBoard) {
  auto adapter = std::make_shared<Adapter>();
  auto board = std::make_shared<Board>();
  std::vector<std::string> logged;
  auto port = NewScriptPort(std::make_shared<scriptruns::Registry>(),
                            {.delivery = adapter,
                             .ciBoard = board,
                             .lanesCloud = nullptr,
                             .logBoard = [&](const Error& e) { logged.push_back(e.Message()); }});
  const Context ctx = Context::Background();
  auto queued = port->Dispatch(ctx, R"({"kind":"ci","extra":[1]} and whatever follows)");
  ASSERT_TRUE(queued);
  EXPECT_EQ(base::Marshal(*queued), R"({"queued":true,"kind":"ci","environment":"","sha":""})");
  EXPECT_EQ(adapter->got, std::vector<std::string>{R"({"kind":"ci"})"});
  auto failed = port->Dispatch(ctx, R"({"kind":"deploy","environment":"prod","sha":"abc"})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 502);
  EXPECT_EQ(failed.error().code, "dispatch_failed");
  EXPECT_EQ(failed.error().message, "forgejo said no to deploy");
  for (const char* body : {"", "  ", "[1]", R"({"kind":7})", R"({"kind":"ci")"}) {
    auto bad = port->Dispatch(ctx, body);
    ASSERT_FALSE(bad) << body;
    EXPECT_EQ(bad.error().status, 400) << body;
    EXPECT_EQ(bad.error().message, "valid delivery action required") << body;
  }
  EXPECT_EQ(adapter->got.size(), 2u);

  auto raw = port->CIBoard(ctx, {"c", "a", "b"});
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, R"({"runs":[1]})");
  EXPECT_EQ(board->asked, (std::vector<std::string>{"c", "a", "b"}));
  board->fail = true;
  auto down = port->CIBoard(ctx, {});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().code, "ci_board_unavailable");
  EXPECT_EQ(logged, std::vector<std::string>{"connection refused"});
}

TEST(DeliveryPort, WithoutAdaptersEachRouteSaysWhatIsMissing) {
  auto port = NewScriptPort(std::make_shared<scriptruns::Registry>());
  auto d = port->Dispatch(Context::Background(), R"({"kind":"ci"})");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().status, 503);
  EXPECT_EQ(d.error().code, "delivery_unconfigured");
  auto b = port->CIBoard(Context::Background(), {});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().code, "ci_board_unconfigured");
}

// A script run's output is followed from the person's other devices and by
// agents: a credential the command printed is hidden, the rest stays.
TEST(DeliveryRoutes, TheStreamHidesTheCredentialsARunPrinted) {
  testutil::TempDir dir{"delivery-stream-"};
  struct Host : runnerkit::testing::Host {
    std::string folder;
    std::optional<std::string> WorkspaceDir(net::ResponseWriter&, net::Request&) override { return folder; }
  } host;
  host.folder = dir.path();
  net::Mux mux;
  ASSERT_TRUE(Feature(NewScriptPort(std::make_shared<scriptruns::Registry>())).Routes(mux, host));
  auto [code, run] = runnerkit::testing::ServeJSON(
      mux, "POST", "/workspaces/w/script-runs",
      R"({"cmd":"echo listening; echo GITHUB_TOKEN=ghp_0123456789abcdefghijklmnopqrstuvwxyzAB"})");
  ASSERT_EQ(code, 201) << base::Marshal(run);
  const std::string id = run.value("id", "");
  ASSERT_FALSE(id.empty());
  auto w = runnerkit::testing::Serve(mux, "GET", "/workspaces/w/script-runs/" + id + "/stream");
  EXPECT_EQ(w.Code(), 200);
  EXPECT_NE(w.Body().find("listening"), std::string::npos) << w.Body();
  EXPECT_NE(w.Body().find("GITHUB_TOKEN="), std::string::npos) << w.Body();
  EXPECT_EQ(w.Body().find("ghp_0123456789"), std::string::npos) << w.Body();
  EXPECT_NE(w.Body().find("event: done"), std::string::npos) << w.Body();
}

TEST(DeliveryRoutes, TheTableIsWhatIsServedWithOrWithoutThePort) {
  for (auto port : {std::shared_ptr<Port>(), NewScriptPort(std::make_shared<scriptruns::Registry>())}) {
    EXPECT_EQ(runnerkit::testing::ServedBy(Feature(port)), runnerkit::testing::Listed(RouteTable()))
        << (port ? "on" : "off");
  }
}

TEST(DeliveryRoutes, WithoutThePortItsDoorsAnswerOff) {
  runnerkit::testing::Host host;
  net::Mux mux;
  ASSERT_TRUE(Feature(nullptr).Routes(mux, host));
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/delivery/dispatch"}, {"GET", "/delivery/ci"}, {"DELETE", "/workspaces/w1/script-runs/r1"},
           {"GET", "/workspaces/w1/runnables"}}) {
    auto [status, body] = runnerkit::testing::ServeJSON(mux, method, target);
    EXPECT_EQ(status, 503) << method << " " << target;
    EXPECT_EQ(body, base::Json::object({{"error", "delivery_off"},
                                        {"message", "this runner serves no delivery doors"}}))
        << method << " " << target;
  }
}


// The table names exactly the answers the clients read, and each empty
// record carries the keys the route answers with: all of them, and no
// other but those a reply leaves out when empty.
TEST(DeliveryRoutes, TheAnswersTableHoldsTheShapeOfEachAnswer) {
  const std::set<std::string> want = {
      "GET /workspaces/{id}/qa 200",
      "POST /workspaces/{id}/qa/scenarios 200",
      "POST /qa/announce 200",
      "GET /qa/events 200",
      "GET /qa/show 200",
      "GET /qa/proofs 200",
      "POST /delivery/dispatch 202",
      "GET /delivery/lanes 200",
      "POST /workspaces/{id}/script-runs 201",
      "GET /workspaces/{id}/script-runs/{run} 200",
      "POST /workspaces/{id}/script-runs/{run}/cancel 200",
  };
  for (auto port : {std::shared_ptr<Port>(), NewScriptPort(std::make_shared<scriptruns::Registry>())}) {
    EXPECT_EQ(runnerkit::testing::AnswerKeys(Feature(port)), want) << (port ? "on" : "off");
    ASSERT_EQ(runnerkit::testing::NotOneObject(Feature(port)), std::vector<std::string>{}) << (port ? "on" : "off");
  }

  testutil::TempDir dir{"delivery-answers-"};
  struct Host : runnerkit::testing::Host {
    std::string folder;
    std::optional<std::string> WorkspaceDir(net::ResponseWriter&, net::Request&) override { return folder; }
  } host;
  host.folder = dir.path();
  lanegather::CloudFn cloud = [](const Context&, std::string_view, std::string_view, const base::Json*) {
    return Result<std::pair<int, std::string>>(std::pair<int, std::string>{503, ""});
  };
  const runnerkit::Feature f = Feature(NewScriptPort(
      std::make_shared<scriptruns::Registry>(),
      {.delivery = std::make_shared<Adapter>(), .ciBoard = nullptr, .lanesCloud = cloud, .logBoard = nullptr}));
  net::Mux mux;
  ASSERT_TRUE(f.Routes(mux, host));
  auto [started, run] = runnerkit::testing::ServeJSON(mux, "POST", "/workspaces/w/script-runs", R"({"cmd":"true"})");
  ASSERT_EQ(started, 201) << base::Marshal(run);
  const std::string runPath = "/workspaces/w/script-runs/" + run.value("id", "");
  const std::set<std::string> runOptional = {"cwd", "endedAt"};
  struct Case {
    std::string key, method, target, body;
    int status;
    std::set<std::string> optional;
  };
  const std::vector<Case> cases = {
      {"GET /workspaces/{id}/qa 200", "GET", "/workspaces/w/qa", "", 200, {"playwrightLayer"}},
      {"GET /qa/events 200", "GET", "/qa/events", "", 200, {}},
      {"GET /qa/show 200", "GET", "/qa/show", "", 200, {}},
      {"GET /qa/proofs 200", "GET", "/qa/proofs", "", 200, {}},
      {"POST /delivery/dispatch 202", "POST", "/delivery/dispatch", R"({"kind":"ci","sha":"abc"})", 202, {}},
      {"GET /delivery/lanes 200", "GET", "/delivery/lanes", "", 200, {"gaps"}},
      {"POST /workspaces/{id}/script-runs 201", "POST", "/workspaces/w/script-runs", R"({"cmd":"true"})", 201,
       runOptional},
      {"GET /workspaces/{id}/script-runs/{run} 200", "GET", runPath, "", 200, runOptional},
      {"POST /workspaces/{id}/script-runs/{run}/cancel 200", "POST", runPath + "/cancel", "", 200, runOptional},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(f.Answers.contains(c.key)) << c.key;
    const std::set<std::string> shape = runnerkit::testing::KeysOf(f.Answers.at(c.key).shapes[0]);
    auto [status, body] = runnerkit::testing::ServeJSON(mux, c.method, c.target, c.body);
    ASSERT_EQ(status, c.status) << c.key << ": " << base::Marshal(body);
    const std::set<std::string> served = runnerkit::testing::KeysOf(body);
    for (const std::string& k : shape) EXPECT_TRUE(served.contains(k)) << c.key << " lacks " << k;
    for (const std::string& k : served) {
      EXPECT_TRUE(shape.contains(k) || c.optional.contains(k)) << c.key << " answers " << k;
    }
  }
}

}  // namespace
}  // namespace qvl::features::delivery
