// The runner's lane-worker mode against an orchestrator played on loopback,
// with the stand-in agent as Claude Code.
#include <gtest/gtest.h>

#include <mutex>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/workspaces/fakeagent/fakeagent.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

TEST(RunnerLane, UnknownAgentDriverStops) {
  testutil::TempDir home("lane-e2e");
  std::vector<std::string> env = e2e::BaseEnv(home.path());
  env.push_back("AGENT_DRIVER=gpt-cli");
  env.push_back("ORCHESTRATOR_URL=http://127.0.0.1:1");
  auto out = proc::Run(Context::Background(),
                       proc::Command{.argv = {e2e::BuiltRunner()}, .dir = home.path(), .env = env, .timeout = 20s});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_NE(out->exit_code, 0);
  // The log line quotes the message once more.
  EXPECT_NE(out->err.find(R"(unsupported AGENT_DRIVER \"gpt-cli\" (want claude-cli, claude-p, or codex-cli))"),
            std::string::npos)
      << out->err;
}

TEST(RunnerLane, RunOncePostsTheAgentsResult) {
  testutil::TempDir home("lane-e2e");
  const std::string claude = fakeagent::Install(home.sub("bin"), "claude");
  ASSERT_TRUE(base::WriteFileAtomic(home.sub("replay"), "{\"answer\":42}\n", 0644));

  std::mutex mu;
  std::string posted_id, posted_body;
  e2e::LoopbackHost orch;
  (void)orch.mux().Handle("GET /tasks/next", [](net::ResponseWriter& w, net::Request&) {
    w.WriteHeader(200);
    (void)w.Write(R"({"id":"task-9","side":"right","payload":{"instruction":"answer"}})");
  });
  (void)orch.mux().Handle("POST /tasks/{id}/result", [&](net::ResponseWriter& w, net::Request& r) {
    std::lock_guard lock(mu);
    posted_id = r.PathValue("id");
    posted_body = r.ReadBody(1 << 20).value_or("");
    w.WriteHeader(200);
  });
  orch.Start();

  std::vector<std::string> env = e2e::BaseEnv(home.path());
  env.push_back("RUN_ONCE=1");
  env.push_back("ORCHESTRATOR_URL=" + orch.url());
  env.push_back("ORCHESTRATOR_TOKEN=orch-secret");
  env.push_back("CLAUDE_BIN=" + claude);
  env.push_back("WORKSPACE_DIR=" + home.path());
  env.push_back("FAKE_AGENT_REPLAY=" + home.sub("replay"));
  env.push_back("FAKE_AGENT_LOG=" + home.sub("calls"));
  auto out = proc::Run(Context::Background(),
                       proc::Command{.argv = {e2e::BuiltRunner()}, .dir = home.path(), .env = env, .timeout = 30s});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->exit_code, 0) << out->err;
  EXPECT_NE(out->err.find("task task-9 result posted"), std::string::npos) << out->err;
  std::lock_guard lock(mu);
  EXPECT_EQ(posted_id, "task-9");
  auto body = base::Unmarshal(posted_body);
  ASSERT_TRUE(body) << posted_body;
  EXPECT_EQ((*body)["status"], "succeeded");
  EXPECT_EQ((*body)["runner"], "claude-code");
  EXPECT_EQ((*body)["outputs"]["answer"], 42);
  auto calls = fakeagent::Calls(home.sub("calls"));
  ASSERT_EQ(calls.size(), 1u);
  bool has = true;
  (void)calls[0].Env("ORCHESTRATOR_TOKEN", &has);
  EXPECT_FALSE(has);
}

}  // namespace
}  // namespace qvl
