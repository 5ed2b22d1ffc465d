// Background runs through the built runner: POST /runs with the stand-in
// agent as Claude Code, the run's worktree and commit, its event stream, and
// the run history across a restart.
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

constexpr std::string_view kToken = "runs-token";

std::string git(const std::string& dir, std::vector<std::string> args) { return e2e::Git(dir, std::move(args)); }

struct Runs : ::testing::Test {
  testutil::TempDir home{"runs-e2e"};
  std::string ws = home.sub("ws");
  std::string repo = base::Join(ws, "proj");
  std::string claude = fakeagent::Install(home.sub("bin"), "claude");

  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(repo, 0755));
    git(repo, {"init", "-q", "-b", "main"});
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo, "README"), "hi\n", 0644));
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", "first"});
  }
  std::unique_ptr<e2e::RunnerProcess> start(std::vector<std::string> extra = {}, bool pipe_stderr = false) {
    std::vector<std::string> env = {"WORKSPACES_DIR=" + ws, "CLAUDE_BIN=" + claude, "FAKE_AGENT_LOG=" + home.sub("calls"),
                                    "RUNNER_SELF_SWAP=off", "QVL_WIPGUARD=0"};
    for (auto& e : extra) env.push_back(std::move(e));
    auto r = std::make_unique<e2e::RunnerProcess>(e2e::RunnerOptions{
        .exe = "", .home = home.path(), .token = std::string(kToken), .env = env, .port = 0, .pipe_stderr = pipe_stderr});
    EXPECT_TRUE(r->WaitHealthy());
    return r;
  }
  net::ClientResponse call(const e2e::RunnerProcess& r, std::string method, std::string path, std::string body = "") {
    return e2e::Call(r, kToken, std::move(method), std::move(path), std::move(body));
  }
  std::string replay(std::string_view text) {
    const std::string p = home.sub("replay");
    EXPECT_TRUE(base::WriteFileAtomic(p, text, 0644));
    return "FAKE_AGENT_REPLAY=" + p;
  }
};

TEST_F(Runs, PostRunWorksInANewWorktreeAndStreamsToDone) {
  auto runner = start({replay("{\"type\":\"system\"}\n{\"type\":\"result\",\"result\":\"all done\"}\n"),
                       "FAKE_AGENT_TOUCH=from-agent.txt"});
  auto created = call(*runner, "POST", "/runs", R"({"repoId":"proj","scope":{"instruction":"add a file"}})");
  ASSERT_EQ(created.status, 200) << created.body;
  auto run = base::Unmarshal(created.body);
  ASSERT_TRUE(run);
  const std::string id = (*run)["id"].as_string();
  EXPECT_EQ((*run)["status"], "queued");
  EXPECT_EQ(id.size(), 30u);  // "run-" and 26 base32 characters

  auto stream = call(*runner, "GET", "/runs/" + id + "/stream");
  EXPECT_EQ(stream.status, 200);
  EXPECT_TRUE(stream.body.ends_with("event: done\ndata: \"succeeded\"\n\n")) << stream.body;
  EXPECT_NE(stream.body.find("event: line\ndata: \"{\\\"type\\\":\\\"system\\\"}\"\n\n"), std::string::npos);

  const std::string tree = base::Join(ws, ".worktrees", "proj", id);
  EXPECT_EQ(git(tree, {"rev-parse", "--abbrev-ref", "HEAD"}), "qx/run/" + id);
  EXPECT_EQ(git(tree, {"log", "-1", "--format=%s"}), "qx run " + id);
  EXPECT_EQ(git(tree, {"show", "--name-only", "--format=", "HEAD"}), "from-agent.txt");
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");
  auto got = base::Unmarshal(call(*runner, "GET", "/runs/" + id).body);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["run"]["status"], "succeeded");
  EXPECT_EQ((*got)["run"]["result"]["output"], "all done");
  ASSERT_EQ((*got)["files"].size(), 1u);
  EXPECT_EQ((*got)["files"][0]["path"], "from-agent.txt");
  EXPECT_EQ((*got)["files"][0]["status"], "A");
  EXPECT_EQ((*got)["git"]["branch"], "qx/run/" + id);
  EXPECT_TRUE(base::Exists(base::Join(ws, ".fleet-runs", id + ".json")));
}

TEST_F(Runs, FailedRunStreamsItsFailure) {
  auto runner = start({replay("{\"type\":\"result\",\"is_error\":true,\"result\":\"the   build\\nbroke\"}\n")});
  auto created = call(*runner, "POST", "/runs", R"({"repoId":"proj","scope":{"instruction":"x"},"isolation":"inplace"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = (*base::Unmarshal(created.body))["id"].as_string();
  auto stream = call(*runner, "GET", "/runs/" + id + "/stream");
  EXPECT_TRUE(stream.body.ends_with("event: failure\ndata: \"the build broke\"\n\n"
                                    "event: done\ndata: \"failed\"\n\n"))
      << stream.body;
}

TEST_F(Runs, HistoryComesBackAfterARestartAndAForeignCheckpointIsReported) {
  std::string id;
  {
    auto runner = start({replay("{\"type\":\"result\",\"result\":\"ok\"}\n")});
    auto created = call(*runner, "POST", "/runs", R"({"repoId":"proj","scope":{"instruction":"x"}})");
    id = (*base::Unmarshal(created.body))["id"].as_string();
    (void)call(*runner, "GET", "/runs/" + id + "/stream");
  }
  {
    auto runner = start();
    auto events = base::Unmarshal(call(*runner, "GET", "/runs/" + id + "/events").body);
    ASSERT_TRUE(events);
    EXPECT_EQ((*events)["status"], "succeeded");
    EXPECT_EQ((*events)["lines"].size(), 1u);
  }
  // A checkpoint whose id is not its own name.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(ws, ".fleet-runs", "run-FOREIGN.json"),
                                    R"({"id":"run-OTHER","isolation":"worktree","status":"queued"})", 0600));
  auto runner = start({}, true);
  auto refused = call(*runner, "POST", "/runs", R"({"repoId":"proj","scope":{"instruction":"x"}})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.body.find("record run before start: fleet history run-FOREIGN.json: invalid history checkpoint"),
            std::string::npos)
      << refused.body;
  auto in_place = call(*runner, "POST", "/runs", R"({"repoId":"proj","scope":{"instruction":"x"},"isolation":"inplace"})");
  EXPECT_EQ(in_place.status, 200) << in_place.body;
  auto list = base::Unmarshal(call(*runner, "GET", "/runs").body);
  ASSERT_TRUE(list);
  bool saw = false;
  for (const auto& r : list->as_array()) {
    if (r["id"] == id) {
      saw = true;
      EXPECT_EQ(r["historyError"], "fleet history run-FOREIGN.json: invalid history checkpoint");
    }
  }
  EXPECT_TRUE(saw);
  (void)runner->child().Signal(SIGTERM);
  const std::string log = runner->DrainStderr();
  EXPECT_NE(log.find("fleet history: fleet history run-FOREIGN.json: invalid history checkpoint; archived work is "
                     "blocked until the history is repaired"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace qvl
