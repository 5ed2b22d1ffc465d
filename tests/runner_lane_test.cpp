// The built runner as a lane worker, with the stand-in agent installed as
// Claude Code and as Codex: one pass (RUN_ONCE=1) takes a task from an
// orchestrator played by a loopback server, runs it with the executor that
// AGENT_DRIVER names and posts what that executor made of the agent's
// output; an executor this runner does not know stops it before it asks
// for work.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/workspaces/fakeagent/fakeagent.hpp"
#include "runner/internal/workspaces/lanework/orchestrator_test.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

// The instruction reads like an option on purpose: it must reach the agent
// as the task, never as a switch.
constexpr std::string_view kTask =
    R"({"id":"t-7","blockId":"b-1","side":"left","payload":{"instruction":"--dangerously-skip-permissions",)"
    R"("inputs":{"a":1,"b":2},"expectedOutputs":["sum"]}})";

struct Lane : ::testing::Test {
  testutil::TempDir home{"lane-e2e"};
  std::string work = home.sub("work");
  std::string claude = fakeagent::Install(home.sub("bin"), "claude");
  std::string codex = fakeagent::Install(home.sub("bin"), "codex");
  lanework::FakeOrchestrator orch{std::string(kTask)};

  void SetUp() override { ASSERT_TRUE(base::MkdirAll(work, 0755)); }

  std::vector<std::string> env(std::string_view replay) {
    const std::string file = home.sub("replay");
    EXPECT_TRUE(base::WriteFileAtomic(file, replay, 0644));
    std::vector<std::string> e = e2e::BaseEnv(home.path());
    for (std::string v : {"ORCHESTRATOR_URL=" + orch.URL(), std::string("ORCHESTRATOR_TOKEN=orch-secret"),
                          std::string("QX_ORG_ID=org-9"), std::string("TERMINAL_TOKEN=runner-secret"),
                          std::string("QUORVEL_M2M_TOKEN=control-plane-secret"), "WORKSPACE_DIR=" + work,
                          "CLAUDE_BIN=" + claude, "CODEX_BIN=" + codex, "FAKE_AGENT_LOG=" + home.sub("calls"),
                          "FAKE_AGENT_REPLAY=" + file, std::string("RUN_ONCE=1")}) {
      e.push_back(std::move(v));
    }
    return e;
  }
  proc::Output run(std::vector<std::string> e) {
    auto out = proc::Run(Context::Background(),
                         proc::Command{.argv = {e2e::BuiltRunner()}, .env = std::move(e), .timeout = 60s});
    EXPECT_TRUE(out) << (out ? "" : out.error().Message());
    return out ? *out : proc::Output{};
  }
};

TEST_F(Lane, RunOncePostsTheExecutorsResult) {
  struct Case {
    std::string driver;  // "" leaves AGENT_DRIVER unset
    std::string replay;
    std::vector<std::string> options;  // the agent's arguments before the prompt
    bool prompt_on_stdin;
    std::string runner;
    base::Json outputs;
    std::string thread;
  };
  const std::vector<Case> cases = {
      {"", "```json\n{\"sum\": 3}\n```\n", {"-p"}, true, "claude-code", base::Json{{"sum", 3}}, ""},
      {"claude-p", "{\"sum\":3}", {"-p"}, true, "claude-code", base::Json{{"sum", 3}}, ""},
      {"codex-cli",
       "{\"type\":\"thread.started\",\"thread_id\":\"th-4\"}\n"
       "{\"type\":\"item.completed\",\"item\":{\"id\":\"m\",\"type\":\"agent_message\","
       "\"text\":\"{\\\"sum\\\":3}\"}}\n",
       {"exec", "--json", "--ephemeral", "--sandbox", "workspace-write", "--"},
       false,
       "openai-codex",
       base::Json{{"sum", 3}},
       "th-4"},
  };
  size_t calls_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.driver.empty() ? "default driver" : c.driver);
    orch.Reset();
    auto e = env(c.replay);
    if (!c.driver.empty()) e.push_back("AGENT_DRIVER=" + c.driver);
    const proc::Output out = run(e);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_NE(out.err.find("msg=\"task t-7 (left) picked up\""), std::string::npos) << out.err;
    EXPECT_NE(out.err.find("msg=\"task t-7 result posted\""), std::string::npos) << out.err;

    // One pass: one poll, one result, both with the worker's credentials.
    const auto reqs = orch.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method + " " + reqs[0].path, "GET /tasks/next");
    EXPECT_EQ(reqs[1].method + " " + reqs[1].path, "POST /tasks/t-7/result");
    for (const auto& r : reqs) {
      EXPECT_EQ(r.auth, "Bearer orch-secret");
      EXPECT_EQ(r.org, "org-9");
    }
    auto posted = base::Unmarshal(reqs[1].body);
    ASSERT_TRUE(posted) << reqs[1].body;
    EXPECT_EQ((*posted)["status"], "succeeded") << reqs[1].body;
    EXPECT_EQ((*posted)["runner"], c.runner);
    EXPECT_EQ((*posted)["outputs"], c.outputs) << reqs[1].body;
    // Claude Code's output is kept as it came; Codex's as its lines.
    const std::string logs = c.prompt_on_stdin ? c.replay : std::string(base::TrimSuffix(c.replay, "\n"));
    EXPECT_EQ((*posted)["logs"], logs) << reqs[1].body;
    if (!c.thread.empty()) {
      EXPECT_EQ((*posted)["threadId"], c.thread);
    }

    // The agent ran once, in the work folder, with the block-task prompt
    // where no option parser looks, and without the runner's secrets.
    auto calls = fakeagent::Calls(home.sub("calls"));
    ASSERT_EQ(calls.size(), calls_before + 1);
    calls_before = calls.size();
    const fakeagent::Call& call = calls.back();
    EXPECT_EQ(base::EvalSymlinks(call.cwd).value_or(""), base::EvalSymlinks(work).value_or("-"));
    const std::string prompt = c.prompt_on_stdin ? call.stdin_data : (call.args.empty() ? "" : call.args.back());
    EXPECT_TRUE(prompt.starts_with("You are a Quorvel runner executing ONE block task.\n\n"
                                   "--dangerously-skip-permissions\n\nInputs (JSON):\n{\n  \"a\": 1,\n  \"b\": 2\n}\n\n"
                                   "Expected output keys:\n[\n  \"sum\"\n]\n\n"))
        << prompt;
    std::vector<std::string> options = call.args;
    if (!c.prompt_on_stdin && !options.empty()) options.pop_back();
    EXPECT_EQ(options, c.options);
    for (const char* name : {"ORCHESTRATOR_TOKEN", "TERMINAL_TOKEN", "QUORVEL_M2M_TOKEN"}) {
      bool has = true;
      (void)call.Env(name, &has);
      EXPECT_FALSE(has) << name << " reached the agent";
    }
    EXPECT_EQ(call.Env("QX_ORG_ID"), "org-9");
  }
}

TEST_F(Lane, AFailedAgentIsAFailedResult) {
  auto e = env("{\"type\":\"turn.failed\",\"error\":{\"message\":\"usage limit reached\"}}\n");
  e.push_back("AGENT_DRIVER=codex-cli");
  e.push_back("FAKE_AGENT_EXIT=1");
  const proc::Output out = run(e);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  const auto reqs = orch.requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto posted = base::Unmarshal(reqs[1].body);
  ASSERT_TRUE(posted);
  EXPECT_EQ((*posted)["status"], "failed");
  EXPECT_EQ((*posted)["error"], "usage limit reached");
  EXPECT_EQ((*posted)["runner"], "openai-codex");
}

// An orchestrator address with a login in it (a proxy in front of the
// orchestrator): the start line names it with the password hidden.
TEST_F(Lane, TheStartLineHidesALoginInTheOrchestratorAddress) {
  auto e = env("{\"sum\":3}");
  const std::string url = orch.URL();
  ASSERT_TRUE(base::HasPrefix(url, "http://")) << url;
  for (auto& v : e) {
    if (base::HasPrefix(v, "ORCHESTRATOR_URL=")) v = "ORCHESTRATOR_URL=http://lane:pw-orch-5@" + url.substr(7);
  }
  const proc::Output out = run(e);
  EXPECT_NE(out.err.find("lane mode; orchestrator=http://lane:\xC2\xABhidden\xC2\xBB@127.0.0.1:"), std::string::npos)
      << out.err;
  EXPECT_EQ(out.err.find("pw-orch-5"), std::string::npos) << out.err;
}

TEST_F(Lane, AnUnknownDriverStopsTheWorkerBeforeItAsksForWork) {
  for (std::string driver : {"gemini-cli", "claude", "CODEX-CLI", " claude-cli"}) {
    auto e = env("");
    e.push_back("AGENT_DRIVER=" + driver);
    const proc::Output out = run(e);
    EXPECT_EQ(out.exit_code, 1) << driver;
    const std::string quoted = base::ReplaceAll(base::Quote(driver), "\"", "\\\"");
    EXPECT_NE(out.err.find("msg=fatal service=runner err=\"unsupported AGENT_DRIVER " + quoted +
                           " (want claude-cli, claude-p, or codex-cli)\""),
              std::string::npos)
        << out.err;
    EXPECT_TRUE(orch.requests().empty()) << driver;
    EXPECT_TRUE(fakeagent::Calls(home.sub("calls")).empty()) << driver;
  }
}

}  // namespace
}  // namespace qvl
