// The control plane's model facade through the built qvl-runner: one
// completion client made at start from the service token, the control
// plane's address and the model setting, asked by a generate step whose
// route the runner chooses, with the answer's token usage carried into the
// step's outcome.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "platform/base/json.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using base::Json;

constexpr const char* kToken = "facade-e2e-token";

struct Facade {
  struct Seen {
    std::string auth, principal, purpose;
    Json body;
  };
  e2e::Recorded<Seen> seen;
  e2e::LoopbackHost host;

  Facade() {
    (void)host.mux().Handle("POST /api/llm/complete", [this](net::ResponseWriter& w, net::Request& r) {
      auto body = r.ReadBody(1 << 20);
      seen.Add({r.Header().Get("Authorization"), r.Header().Get("X-QX-Principal"), r.Header().Get("X-QX-Purpose"),
                base::Unmarshal(body.value_or("")).value_or(Json())});
      w.Header().Set("x-qx-rail", "prepaid");
      (void)w.Write(R"({"content":[{"type":"text","text":"a haiku"}],"usage":{"input_tokens":21,"output_tokens":8}})");
    });
    host.Start();
  }
  std::vector<Seen> requests() const { return seen.All(); }
};

Json call(const e2e::RunnerProcess& r, std::string method, std::string path, std::string body = "") {
  auto resp = e2e::Call(r, kToken, std::move(method), std::move(path), std::move(body), 60s);
  return base::Unmarshal(resp.body).value_or(Json(resp.body));
}

// Starts a run `title` of one generate step of `prompt` on `route` and
// waits until its status is `status`; `run` is the run as last read.
void RunOneStep(const e2e::RunnerProcess& runner, const std::string& title, const std::string& prompt,
                const std::string& route, const std::string& status, Json* run) {
  Json body{{"title", title},
            {"steps", Json::array({Json{{"id", "write"},
                                        {"use", "generate"},
                                        {"args", Json{{"prompt", prompt}, {"route", route}, {"every", 0.3}}}}})}};
  const std::string id = call(runner, "POST", "/companion/runs", base::Marshal(body))["id"].as_string();
  ASSERT_FALSE(id.empty());
  *run = e2e::WaitRunStatus(runner, kToken, id, status);
  ASSERT_EQ((*run)["status"], Json(status));
}

// The stand-in facade and, once Start is called, the built runner beside it
// in a temporary HOME, with no local model server and its standard error
// kept.
struct RunnerFacade : ::testing::Test {
  Facade facade;
  testutil::TempDir home{"runner-facade-"};
  std::optional<e2e::RunnerProcess> runner;

  // Starts the runner with `env` and waits until it answers.
  void Start(std::vector<std::string> env) {
    for (const char* e : {"OLLAMA_HOST=http://127.0.0.1:1", "RUNNER_SELF_SWAP=off", "QVL_WIPGUARD=0"}) env.push_back(e);
    runner.emplace(
        e2e::RunnerOptions{.home = home.path(), .token = kToken, .env = std::move(env), .pipe_stderr = true});
    ASSERT_TRUE(runner->WaitHealthy());
  }
};

TEST_F(RunnerFacade, AnAutoStepGoesToTheFacadeAndKeepsItsUsage) {
  ASSERT_NO_FATAL_FAILURE(Start({"QUORVEL_CONTROL_URL=" + facade.host.url() + "/", "QUORVEL_M2M_TOKEN=m2m-facade",
                                 "QUORVEL_LLM_MODEL=test/model-x"}));
  Json run;
  ASSERT_NO_FATAL_FAILURE(RunOneStep(*runner, "Haiku", "a haiku", "auto", "ok", &run));
  const Json& out = run["steps"][0]["out"];
  EXPECT_EQ(out["route"], Json("cloud")) << base::Marshal(run);
  EXPECT_EQ(out["text"], Json("a haiku"));
  EXPECT_EQ(out["model"], Json("test/model-x")) << base::Marshal(run);
  EXPECT_EQ(out["inputTokens"], Json(21)) << base::Marshal(run);
  EXPECT_EQ(out["outputTokens"], Json(8)) << base::Marshal(run);

  auto seen = facade.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].auth, "Bearer m2m-facade");
  EXPECT_EQ(seen[0].principal, "person");
  EXPECT_EQ(seen[0].purpose, "agent_background");
  EXPECT_EQ(seen[0].body["model"], Json("test/model-x"));
  EXPECT_EQ(seen[0].body["messages"][0]["content"], Json("a haiku"));

  ASSERT_TRUE(runner->child().Signal(SIGTERM));
  const std::string log = runner->DrainStderr();
  EXPECT_NE(log.find("llm: answering and planning through the facade, model test/model-x"), std::string::npos) << log;
}

TEST_F(RunnerFacade, WithoutAServiceTokenNoStepReachesTheFacade) {
  ASSERT_NO_FATAL_FAILURE(Start({"QUORVEL_CONTROL_URL=" + facade.host.url(), "QUORVEL_M2M_TOKEN="}));
  Json run;
  ASSERT_NO_FATAL_FAILURE(RunOneStep(*runner, "Cloud", "x", "cloud", "failed", &run));
  EXPECT_NE(base::Marshal(run).find("no model through the Quorvel facade on this runner (QUORVEL_M2M_TOKEN is not set)"),
            std::string::npos)
      << base::Marshal(run);
  EXPECT_TRUE(facade.requests().empty());
  ASSERT_TRUE(runner->child().Signal(SIGTERM));
  EXPECT_EQ(runner->DrainStderr().find("llm: answering"), std::string::npos);
}

}  // namespace
}  // namespace qvl
