#include "runner/internal/runs/runsroutes/runsroutes.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/net/client.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"
#include "platform/runnerkit/test_host.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/runs/runs/engine.hpp"

namespace qvl::runsroutes {
namespace {

using base::Json;

struct Noop : runs::Handler {
  runs::StepResult Step(const Context&, const runs::Call&) override { return runs::StepResult{.Done = true}; }
};

struct Routes {
  testutil::TempDir dir{"runsroutes-"};
  std::shared_ptr<runs::Engine> engine;
  std::mutex mu;
  std::vector<std::string> asked;
  Result<bool> answer = true;
  net::Mux mux;
  std::unique_ptr<net::testing::TestServer> server;

  explicit Routes(bool with_engine = true, const std::vector<runs::Run>& stored = {}) {
    if (!stored.empty()) {
      auto st = runs::Store::Open(dir.path());
      EXPECT_TRUE(st);
      for (const auto& run : stored) EXPECT_TRUE(st->Save(run));
    }
    if (with_engine) {
      auto e = runs::Engine::New(runs::Config{.Dir = dir.path(), .Handlers = {{"shell", std::make_shared<Noop>()},
                                                                               {"sleep", std::make_shared<Noop>()}}});
      EXPECT_TRUE(e);
      engine = *e;
    }
    Host host{.guard = runnerkit::testing::MethodGuard, .engine = engine, .confirm = [this](const Context&, std::string_view title,
                                                                     std::string_view msg) -> Result<bool> {
      std::lock_guard l(mu);
      asked.push_back(std::string(title) + " | " + std::string(msg));
      return answer;
    }};
    EXPECT_TRUE(Register(mux, host));
    server = std::make_unique<net::testing::TestServer>(mux.AsHandler());
  }

  std::pair<int, Json> Do(std::string method, std::string path, std::string body = "", std::string via = "") {
    net::ClientRequest req;
    req.method = std::move(method);
    req.url = server->URL(path);
    req.body = std::move(body);
    if (!via.empty()) req.header.Set("X-Quorvel-Via", via);
    req.timeout = std::chrono::seconds(20);
    auto resp = net::Client().Do(Context::Background(), req);
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().Message());
    if (!resp) return {0, Json()};
    return {resp->status, base::Unmarshal(resp->body).value_or(Json(resp->body))};
  }
};

TEST(RunsRoutes, WithoutAnEngineEveryRouteIsOff) {
  Routes r(false);
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/companion/runs"}, {"POST", "/companion/runs"}, {"GET", "/companion/runs/x"},
           {"POST", "/companion/runs/x/approve"}, {"POST", "/companion/runs/x/cancel"}}) {
    auto [status, body] = r.Do(method, path, "not json");
    EXPECT_EQ(status, 503) << path;
    EXPECT_EQ(body, (Json{{"error", "runs_off"}, {"message", "long runs are off on this runner"}}));
  }
}

TEST(RunsRoutes, SubmitListGetAndTheirErrors) {
  Routes r;
  auto [fresh, list] = r.Do("GET", "/companion/runs");
  EXPECT_EQ(fresh, 200);
  EXPECT_EQ(list, (Json{{"runs", Json::array()}, {"broken", Json::array()}}));
  auto [bad, bad_body] = r.Do("POST", "/companion/runs", "{nope");
  EXPECT_EQ(bad, 400);
  EXPECT_EQ(bad_body["error"], "bad_json");
  auto [typed, typed_body] = r.Do("POST", "/companion/runs", R"({"title":5})");
  EXPECT_EQ(typed, 400);
  EXPECT_EQ(typed_body["error"], "bad_json");
  auto [invalid, invalid_body] = r.Do("POST", "/companion/runs", R"({"title":"T","steps":[{"id":"a","use":"ci"}]})");
  EXPECT_EQ(invalid, 400);
  EXPECT_EQ(invalid_body, (Json{{"error", "invalid"}, {"message", "step \"a\": unknown use \"ci\": invalid run spec"}}));
  auto [created, view] =
      r.Do("POST", "/companion/runs", R"({"kind":"k","title":"T","steps":[{"id":"a","use":"sleep"}]})");
  EXPECT_EQ(created, 201);
  EXPECT_EQ(view["status"], "active");
  EXPECT_EQ(view["headline"], "T: step 1 of 1 «a»");
  EXPECT_EQ(view["forecast"]["steps"], 1);
  auto [got, again] = r.Do("GET", "/companion/runs/" + view["id"].as_string());
  EXPECT_EQ(got, 200);
  EXPECT_EQ(again["id"], view["id"]);
  auto [missing, missing_body] = r.Do("GET", "/companion/runs/rnope");
  EXPECT_EQ(missing, 404);
  EXPECT_EQ(missing_body, (Json{{"error", "not_found"}, {"message", "no such run"}}));
}

TEST(RunsRoutes, WhatTheStepsPrintedLeavesThroughTheRelayWithSecretsMasked) {
  const base::Time at = *base::ParseRFC3339("2026-03-05T14:00:00Z");
  runs::Run run{.id = "r1", .kind = "deploy", .title = "Deploy", .status = "failed", .created = at, .updated = at,
                .cursor = 1};
  runs::Step build;
  build.spec = runs::StepSpec{.id = "build", .use = "shell"};
  build.status = "ok";
  build.out = Json{{"tail", "export GITHUB_TOKEN=ghp_0123456789abcdefXYZ0\nbuilt"}, {"log", "/tmp/out.log"}};
  runs::Step push;
  push.spec = runs::StepSpec{.id = "push", .use = "shell"};
  push.status = "failed";
  push.reason = "exit 1: curl: Authorization: Bearer s3cr3tvalue1234 refused";
  run.steps = {build, push};
  run.reason = "push failed: Bearer s3cr3tvalue1234";
  Routes r(true, {run});
  const std::vector<std::string> secrets = {"ghp_0123456789abcdefXYZ0", "s3cr3tvalue1234"};
  for (const std::string path : {"/companion/runs", "/companion/runs/r1"}) {
    auto [status, relayed] = r.Do("GET", path, "", "relay");
    ASSERT_EQ(status, 200) << path;
    const std::string sent = base::Marshal(relayed);
    for (const auto& s : secrets) EXPECT_FALSE(base::Contains(sent, s)) << path << ": " << sent;
    EXPECT_TRUE(base::Contains(sent, "GITHUB_TOKEN=«hidden»")) << sent;
    EXPECT_TRUE(base::Contains(sent, "\"log\":\"/tmp/out.log\"")) << sent;
    // On the machine itself the record is shown as it is.
    auto [local_status, local] = r.Do("GET", path);
    ASSERT_EQ(local_status, 200) << path;
    for (const auto& s : secrets) EXPECT_TRUE(base::Contains(base::Marshal(local), s)) << path;
  }
}

TEST(RunsRoutes, ApprovingAGatedStepAsksOnTheScreenFirst) {
  Routes r;
  auto [created, view] = r.Do(
      "POST", "/companion/runs",
      R"({"title":"Deploy","steps":[{"id":"push","title":"Push","use":"shell","args":{"cmd":"git push","dir":"repo"}}]})");
  ASSERT_EQ(created, 201);
  const std::string id = view["id"].as_string();
  EXPECT_EQ(view["steps"][0]["gate"], "consent");
  // Not gated yet: nothing is asked, the engine refuses.
  auto [early, early_body] = r.Do("POST", "/companion/runs/" + id + "/approve");
  EXPECT_EQ(early, 409);
  EXPECT_EQ(early_body["error"], "wrong_state");
  EXPECT_TRUE(r.asked.empty());
  (void)r.engine->Pump(Context::Background());
  ASSERT_EQ(r.engine->Get(id)->steps[0].status, "gated");

  auto [other, other_body] = r.Do("POST", "/companion/runs/" + id + "/approve", R"({"step":"nope"})");
  EXPECT_EQ(other, 409);
  EXPECT_TRUE(r.asked.empty()) << "another step: nothing asked";
  auto [unknown, unknown_body] = r.Do("POST", "/companion/runs/rnope/approve");
  EXPECT_EQ(unknown, 404);
  EXPECT_EQ(unknown_body["message"], "run not found");
  auto [broken, broken_body] = r.Do("POST", "/companion/runs/" + id + "/approve", "{x");
  EXPECT_EQ(broken, 400);
  EXPECT_EQ(broken_body["error"], "bad_json");
  auto [listed, listed_body] = r.Do("POST", "/companion/runs/" + id + "/approve", R"(["a"])");
  EXPECT_EQ(listed, 400);
  EXPECT_EQ(listed_body,
            (Json{{"error", "bad_json"}, {"message", "json: cannot unmarshal array into body of type object"}}));

  r.answer = Fail(Error("nobody answered on the computer"));
  auto [nobody, nobody_body] = r.Do("POST", "/companion/runs/" + id + "/approve");
  EXPECT_EQ(nobody, 403);
  EXPECT_EQ(nobody_body["error"], "confirm_on_screen");
  r.answer = false;
  auto [denied, denied_body] = r.Do("POST", "/companion/runs/" + id + "/approve");
  EXPECT_EQ(denied, 403);
  EXPECT_EQ(denied_body, (Json{{"error", "denied_on_screen"},
                               {"message", "the person at the computer did not allow this step"}}));
  EXPECT_EQ(r.engine->Get(id)->steps[0].status, "gated") << "still waiting after a refusal";
  r.answer = true;
  auto [ok, approved] = r.Do("POST", "/companion/runs/" + id + "/approve");
  EXPECT_EQ(ok, 200);
  EXPECT_EQ(approved["status"], "active");
  EXPECT_EQ(approved["steps"][0]["approved"], true);
  ASSERT_EQ(r.asked.size(), 3u);
  EXPECT_EQ(r.asked[2], "Quorvel long run | Long run Deploy: allow step push (Push). This step runs: git push (in repo)");
}

TEST(RunsRoutes, CancelKeepsTheReasonTrimmedAndRefusesAnEndedRun) {
  Routes r;
  auto [created, view] = r.Do("POST", "/companion/runs", R"({"title":"T","steps":[{"id":"a","use":"sleep"}]})");
  const std::string id = view["id"].as_string();
  auto [ok, cancelled] = r.Do("POST", "/companion/runs/" + id + "/cancel", R"({"why":"  not now "})");
  EXPECT_EQ(ok, 200);
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(cancelled["reason"], "not now");
  EXPECT_EQ(cancelled["headline"], "T: cancelled");
  auto [again, again_body] = r.Do("POST", "/companion/runs/" + id + "/cancel");
  EXPECT_EQ(again, 409);
  EXPECT_EQ(again_body, (Json{{"error", "wrong_state"}, {"message", "run is not in a state for this"}}));
}

}  // namespace
}  // namespace qvl::runsroutes
