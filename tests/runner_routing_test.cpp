// Automatic routing through the built runner: the probe cache sees the
// stand-in agent as a signed-in Claude Code, an "auto" run goes to it and
// leaves one line in the usage ledger, and a quota failure cools the
// connection so the next automatic run finds nothing eligible.
#include <gtest/gtest.h>

#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/workspaces/fakeagent/fakeagent.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kToken = "routing-token";

// One line that reads both as Claude Code's sign-in report and as its
// stream's result, since the stand-in answers every start with the same bytes.
constexpr std::string_view kSignedInDone =
    R"({"type":"result","result":"done","loggedIn":true,"authMethod":"claude.ai","subscriptionType":"max",)"
    R"("usage":{"input_tokens":3,"output_tokens":4}})"
    "\n";
constexpr std::string_view kSignedInQuota =
    R"({"type":"result","is_error":true,"result":"429 rate limit exceeded","loggedIn":true,)"
    R"("authMethod":"claude.ai","subscriptionType":"max"})"
    "\n";

std::string git(const std::string& dir, std::vector<std::string> args) { return e2e::Git(dir, std::move(args)); }

struct Routing : ::testing::Test {
  testutil::TempDir home{"routing-e2e"};
  std::string ws = home.sub("ws");
  std::string repo = base::Join(ws, "proj");
  std::string claude = fakeagent::Install(home.sub("bin"), "claude");
  std::string replay_file = home.sub("replay");

  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(repo, 0755));
    git(repo, {"init", "-q", "-b", "main"});
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo, "README"), "hi\n", 0644));
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", "first"});
    replay(kSignedInDone);
  }
  void replay(std::string_view text) { ASSERT_TRUE(base::WriteFileAtomic(replay_file, text, 0644)); }
  net::ClientResponse call(const e2e::RunnerProcess& r, std::string method, std::string path, std::string body = "") {
    return e2e::Call(r, kToken, std::move(method), std::move(path), std::move(body));
  }
};

TEST_F(Routing, AutoRunsAreRoutedRecordedAndCooledDown) {
  e2e::RunnerProcess runner(e2e::RunnerOptions{
      .exe = "",
      .home = home.path(),
      .token = std::string(kToken),
      .env = {"WORKSPACES_DIR=" + ws, "CLAUDE_BIN=" + claude, "CODEX_BIN=" + home.sub("no-codex"),
              "GEMINI_BIN=" + home.sub("no-gemini"), "ANTIGRAVITY_BIN=" + home.sub("no-agy"),
              "GROK_BIN=" + home.sub("no-grok"), "FAKE_AGENT_LOG=" + home.sub("calls"),
              "FAKE_AGENT_REPLAY=" + replay_file, "RUNNER_SELF_SWAP=off", "QVL_WIPGUARD=0"},
      .port = 0,
      .pipe_stderr = false});
  ASSERT_TRUE(runner.WaitHealthy());
  const std::string body = R"({"repoId":"proj","scope":{"instruction":"tidy"},"driver":"auto"})";

  // The first probe sweep runs while the runner starts; until it lands no
  // connection is known to be installed.
  net::ClientResponse created;
  for (int i = 0; i < 100; ++i) {
    created = call(runner, "POST", "/runs", body);
    if (created.status == 200) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(created.status, 200) << created.body;
  auto run = base::Unmarshal(created.body);
  ASSERT_TRUE(run);
  const std::string id = (*run)["id"].as_string();
  EXPECT_EQ((*run)["driver"], "claude-cli");
  EXPECT_TRUE((*run)["routeDecisionId"].as_string().starts_with("route-")) << created.body;
  auto stream = call(runner, "GET", "/runs/" + id + "/stream");
  EXPECT_TRUE(stream.body.ends_with("event: done\ndata: \"succeeded\"\n\n")) << stream.body;

  // One line in the default ledger of the runner's home.
  const std::string ledger = base::Join(home.path(), ".quorvel", "usage.jsonl");
  std::string text;
  for (int i = 0; i < 100 && text.empty(); ++i) {
    text = base::ReadFile(ledger).value_or("");
    if (text.empty()) std::this_thread::sleep_for(20ms);
  }
  auto lines = base::Split(base::TrimSpace(text), "\n");
  ASSERT_EQ(lines.size(), 1u) << text;
  auto ev = base::Unmarshal(lines[0]);
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["runId"], id);
  EXPECT_EQ((*ev)["connectionId"], "claude-cli");
  EXPECT_EQ((*ev)["provider"], "anthropic");
  EXPECT_EQ((*ev)["inputTokens"], 3);
  EXPECT_EQ((*ev)["resultStatus"], "succeeded");

  // A quota failure cools claude-cli down; with nothing else signed in, the
  // next automatic run is refused with the router's account of why.
  replay(kSignedInQuota);
  auto quota = call(runner, "POST", "/runs", body);
  ASSERT_EQ(quota.status, 200) << quota.body;
  const std::string quota_id = (*base::Unmarshal(quota.body))["id"].as_string();
  auto failed = call(runner, "GET", "/runs/" + quota_id + "/stream");
  EXPECT_TRUE(failed.body.ends_with("event: done\ndata: \"failed\"\n\n")) << failed.body;
  net::ClientResponse refused;
  for (int i = 0; i < 50; ++i) {
    refused = call(runner, "POST", "/runs", body);
    if (refused.status == 400) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("no eligible provider connection: claude-cli \u2014 cooldown until "), std::string::npos)
      << refused.body;
  EXPECT_NE(refused.body.find("429 rate limit exceeded"), std::string::npos) << refused.body;
}

}  // namespace
}  // namespace qvl
