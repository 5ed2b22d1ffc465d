// Background runs through the built runner: POST /runs with the stand-in
// agent as Claude Code, the run's worktree and commit, its event stream, and
// the run history across a restart.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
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

// The live processes whose starting environment marks them as the run's,
// read straight from /proc.
std::vector<int> runProcesses(const std::string& id) {
  std::vector<int> pids;
  const std::string mark = "QVL_RUN_ID=" + id;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return pids;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    auto stat = base::ReadFile(dir + "/stat");
    if (!stat) continue;
    const size_t close = stat->rfind(')');
    if (close == std::string::npos || stat->substr(close + 2, 1) == "Z") continue;
    auto env = base::ReadFile(dir + "/environ");
    if (!env) continue;
    for (const auto& entry : base::Split(*env, std::string_view("\0", 1))) {
      if (entry == mark) pids.push_back(std::atoi(e->d_name));
    }
  }
  ::closedir(d);
  return pids;
}

// Polls `done` until it holds or `limit` passes.
struct Runs : ::testing::Test, e2e::ProjectHome {
  Runs() : ProjectHome("runs-e2e") {}
  std::string claude = fakeagent::Install(home.sub("bin"), "claude");

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeRepoWithReadme());
  }
  std::unique_ptr<e2e::RunnerProcess> start(std::vector<std::string> extra = {}, bool pipe_stderr = false) {
    auto env = e2e::RunnerEnv(ws, {"CLAUDE_BIN=" + claude, "FAKE_AGENT_LOG=" + home.sub("calls")}, std::move(extra));
    auto r = std::make_unique<e2e::RunnerProcess>(e2e::RunnerOptions{
        .home = home.path(), .token = std::string(kToken), .env = std::move(env), .pipe_stderr = pipe_stderr,
        // What the agent probes at start write stays in the temporary home.
        .dir = home.path()});
    EXPECT_TRUE(r->WaitHealthy());
    return r;
  }
  net::ClientResponse call(const e2e::RunnerProcess& r, std::string method, std::string path, std::string body = "") {
    return e2e::Call(r, kToken, std::move(method), std::move(path), std::move(body));
  }
  // Starts a run of `r` with `body` (POST /runs): its id; empty, and the
  // test failed naming the answer, when it was not started.
  std::string startRun(const e2e::RunnerProcess& r, std::string body) {
    auto created = call(r, "POST", "/runs", std::move(body));
    EXPECT_EQ(created.status, 200) << created.body;
    auto run = base::Unmarshal(created.body);
    return created.status == 200 && run ? (*run)["id"].as_string() : "";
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

TEST_F(Runs, ARunForAWorkspaceWithoutAFolderIsRefusedAtTheDoor) {
  auto runner = start();
  auto refused = call(*runner, "POST", "/runs", R"({"repoId":"nosuch","scope":{"instruction":"x"}})");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, "{\"error\":\"not_found\",\"message\":\"workspace not found\"}\n");
  auto list = base::Unmarshal(call(*runner, "GET", "/runs").body);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 0u);  // nothing was queued
}

TEST_F(Runs, AnAccountBoundRunReachesTheDispatcherWithTheAccountRule) {
  auto runner = start();
  struct Case {
    std::string body;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"{", R"({"error":"bad_request","message":"invalid JSON body"})"},
      {R"({"repoId":"proj","scope":{"instruction":"x"},"accountId":"a1"})",
       R"({"error":"account_required","message":"Choose an account and its computer."})"},
      {R"({"repoId":"proj","scope":{"instruction":"x"},"machineId":"m1"})",
       R"({"error":"account_required","message":"Choose an account and its computer."})"},
      // Both named: the dispatcher judges the account, here one of another
      // computer.
      {R"({"repoId":"proj","scope":{"instruction":"x"},"accountId":"a1","machineId":"elsewhere"})",
       R"({"error":"bad_request","message":"The selected account belongs to another computer. Select its computer again."})"},
  };
  for (const auto& c : cases) {
    auto got = call(*runner, "POST", "/runs/account-bound", c.body);
    EXPECT_EQ(got.status, 400) << c.body;
    EXPECT_EQ(got.body, c.reply + "\n") << c.body;
  }
  auto list = base::Unmarshal(call(*runner, "GET", "/runs").body);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 0u);
}

TEST_F(Runs, FailedRunStreamsItsFailure) {
  auto runner = start({replay("{\"type\":\"result\",\"is_error\":true,\"result\":\"the   build\\nbroke\"}\n")});
  const std::string id = startRun(*runner, R"({"repoId":"proj","scope":{"instruction":"x"},"isolation":"inplace"})");
  ASSERT_FALSE(id.empty());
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


base::Json runOf(const net::ClientResponse& got) {
  auto j = base::Unmarshal(got.body);
  return j ? (*j)["run"] : base::Json();
}

TEST_F(Runs, AKilledRunnerLeavesNoProcessOfItsRunsBehindAndTheRestartSaysInterrupted) {
  std::string id;
  const std::string gate = home.sub("gate");
  {
    // The agent writes a file, leaves a child in its group (sleep) and one
    // in a session of its own that would write late.txt once let go.
    auto runner = start({"FAKE_AGENT_TOUCH=early.txt", "FAKE_AGENT_SLEEP=60", "FAKE_AGENT_ESCAPE_GATE=" + gate});
    id = startRun(*runner, R"({"repoId":"proj","scope":{"instruction":"work"}})");
    ASSERT_FALSE(id.empty());
    const std::string checkpoint = base::Join(ws, ".fleet-runs", id + ".json");
    // Running, with its group in the checkpoint and its escaped child up.
    ASSERT_TRUE(testutil::Eventually([&] {
      auto saved = base::ReadFile(checkpoint);
      return saved && base::Contains(*saved, "\"agentGroup\"") && runProcesses(id).size() >= 3;
    })) << runProcesses(id).size();
    ASSERT_TRUE(runner->child().Signal(SIGKILL));
    (void)runner->child().Wait();
  }
  // Within moments, and with no runner started again, nothing of the run
  // is left: the agent, the child in its group, the one in a session of
  // its own.
  EXPECT_TRUE(testutil::Eventually([&] { return runProcesses(id).empty(); }, 5s)) << runProcesses(id).size();
  auto runner = start();
  EXPECT_EQ(runProcesses(id), std::vector<int>{});
  auto run = runOf(call(*runner, "GET", "/runs/" + id));
  EXPECT_EQ(run["status"], "failed");
  EXPECT_EQ(run["interrupted"], true);
  EXPECT_EQ(run["error"], "Runner restarted; execution outcome is unknown. Review the worktree and any external "
                          "effects before continuing.");
  EXPECT_FALSE(run.contains("agentGroup"));  // kept in the checkpoint only
  // Nothing writes into the tree any more, and nothing of it was lost: the
  // child that writes once let go is let go, and is gone.
  ASSERT_TRUE(base::WriteFileAtomic(gate, ""));
  EXPECT_EQ(runProcesses(id), std::vector<int>{});
  const std::string tree = base::Join(ws, ".worktrees", "proj", id);
  EXPECT_FALSE(base::Exists(base::Join(tree, "late.txt")));
  EXPECT_TRUE(base::Exists(base::Join(tree, "early.txt")));
  EXPECT_EQ(git(repo, {"log", "-1", "--format=%s"}), "first");
}

TEST_F(Runs, AStoppedRunnerLeavesItsRunsAsACrashDoesAndAFollowUpMustNameTheReviewedRun) {
  std::string id, queued;
  {
    // One slot: the second run waits for it when the stop comes.
    auto runner = start({"FLEET_SLOTS=1", "FAKE_AGENT_TOUCH=early.txt", "FAKE_AGENT_SLEEP=60"});
    id = startRun(*runner, R"({"repoId":"proj","scope":{"instruction":"work"}})");
    ASSERT_FALSE(id.empty());
    queued = startRun(*runner, R"({"repoId":"proj","scope":{"instruction":"later"}})");
    ASSERT_FALSE(queued.empty());
    const std::string tree = base::Join(ws, ".worktrees", "proj", id);
    ASSERT_TRUE(
        testutil::Eventually([&] { return base::Exists(base::Join(tree, "early.txt")) && !runProcesses(id).empty(); }));
    ASSERT_TRUE(runner->child().Signal(SIGTERM));
    auto ended = runner->child().Wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exit_code, 0);
  }
  // The stop ended the agent and all it started.
  EXPECT_EQ(runProcesses(id), std::vector<int>{});
  auto runner = start();
  auto run = runOf(call(*runner, "GET", "/runs/" + id));
  EXPECT_EQ(run["status"], "failed");
  EXPECT_EQ(run["interrupted"], true);
  EXPECT_EQ(run["error"], "Runner restarted; execution outcome is unknown. Review the worktree and any external "
                          "effects before continuing.");
  // Nothing of the half-done tree was committed on the stop.
  const std::string tree = base::Join(ws, ".worktrees", "proj", id);
  EXPECT_EQ(git(tree, {"log", "-1", "--format=%s"}), "first");
  EXPECT_TRUE(base::Exists(base::Join(tree, "early.txt")));
  auto b = runOf(call(*runner, "GET", "/runs/" + queued));
  EXPECT_EQ(b["status"], "cancelled");
  EXPECT_EQ(b["error"], "Runner restarted before this run began; nothing of it ran. Start it again.");

  // A follow-up that does not name the reviewed run is refused; one that
  // names it as it was last served goes into the same tree.
  auto refused = call(*runner, "POST", "/runs",
                      R"({"repoId":"proj","scope":{"instruction":"go on"},"continue":")" + id + "\"}");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("has an unknown execution outcome"), std::string::npos) << refused.body;
  base::Json follow = base::Json::object();
  follow["repoId"] = "proj";
  follow["scope"] = base::Json::object({{"instruction", "go on"}});
  follow["continue"] = id;
  follow["reviewedRun"] = base::Json::object({{"id", id}, {"updatedAt", run["updatedAt"]}});
  auto accepted = call(*runner, "POST", "/runs", base::Marshal(follow));
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ((*base::Unmarshal(accepted.body))["worktreePath"], tree);
}

// The person's stop ends the background run whose agent works, and all it
// started, and the run still waiting for a slot never starts; each says why.
TEST_F(Runs, TheStopEndsTheRunsAtWorkAndTheQueuedOnes) {
  auto runner = start({"FLEET_SLOTS=1", "FAKE_AGENT_TOUCH=early.txt", "FAKE_AGENT_SLEEP=60"});
  const std::string id = startRun(*runner, R"({"repoId":"proj","scope":{"instruction":"work"}})");
  ASSERT_FALSE(id.empty());
  const std::string queued = startRun(*runner, R"({"repoId":"proj","scope":{"instruction":"later"}})");
  ASSERT_FALSE(queued.empty());
  const std::string tree = base::Join(ws, ".worktrees", "proj", id);
  ASSERT_TRUE(
      testutil::Eventually([&] { return base::Exists(base::Join(tree, "early.txt")) && !runProcesses(id).empty(); }));
  auto stop = call(*runner, "POST", "/stop", R"({"by":"hotkey"})");
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_TRUE(testutil::Eventually([&] { return runProcesses(id).empty(); }));
  EXPECT_TRUE(testutil::Eventually([&] { return runOf(call(*runner, "GET", "/runs/" + id))["driverExited"] == true; }));
  for (const auto& r : {id, queued}) {
    auto run = runOf(call(*runner, "GET", "/runs/" + r));
    EXPECT_EQ(run["status"], "cancelled") << r;
    EXPECT_EQ(run["error"], "ended by the person's stop") << r;
  }
  // The queued run's agent never started (the runner's probes of its
  // agents carry no run).
  std::map<std::string, int> starts;
  for (const auto& c : fakeagent::Calls(home.sub("calls"))) ++starts[c.Env("QVL_RUN_ID")];
  EXPECT_EQ(starts[id], 1);
  EXPECT_EQ(starts[queued], 0);
}

TEST_F(Runs, WhatAnAgentLeftRunningEndsWithItBeforeTheCommit) {
  // The escaped child writes only once let go, after the run: a runner
  // that left it running would find its write in the tree.
  const std::string gate = home.sub("gate");
  auto runner = start({"FAKE_AGENT_TOUCH=early.txt", "FAKE_AGENT_ESCAPE_GATE=" + gate});
  const std::string id = startRun(*runner, R"({"repoId":"proj","scope":{"instruction":"work"}})");
  ASSERT_FALSE(id.empty());
  auto stream = call(*runner, "GET", "/runs/" + id + "/stream");
  EXPECT_TRUE(stream.body.ends_with("event: done\ndata: \"succeeded\"\n\n")) << stream.body;
  EXPECT_EQ(runProcesses(id), std::vector<int>{});
  ASSERT_TRUE(base::WriteFileAtomic(gate, ""));
  EXPECT_EQ(runProcesses(id), std::vector<int>{});
  const std::string tree = base::Join(ws, ".worktrees", "proj", id);
  EXPECT_FALSE(base::Exists(base::Join(tree, "late.txt")));
  EXPECT_EQ(git(tree, {"show", "--name-only", "--format=", "HEAD"}), "early.txt");
  EXPECT_EQ(git(tree, {"status", "--porcelain"}), "");
}

TEST_F(Runs, ARunQueuedAtACrashComesBackNeverStartedAndItsTaskStartsAgain) {
  std::string first, queued;
  {
    auto runner = start({"FLEET_SLOTS=1", "FAKE_AGENT_SLEEP=60"});
    first = startRun(*runner, R"({"repoId":"proj","scope":{"instruction":"a"},"taskId":"task-a","taskSource":"board"})");
    ASSERT_FALSE(first.empty());
    queued = startRun(*runner, R"({"repoId":"proj","scope":{"instruction":"b"},"taskId":"task-b","taskSource":"board"})");
    ASSERT_FALSE(queued.empty());
    ASSERT_TRUE(testutil::Eventually([&] { return !runProcesses(first).empty(); }));
    EXPECT_EQ(runOf(call(*runner, "GET", "/runs/" + queued))["status"], "queued");
    ASSERT_TRUE(runner->child().Signal(SIGKILL));
    (void)runner->child().Wait();
  }
  auto runner = start({replay("{\"type\":\"result\",\"result\":\"ok\"}\n")});
  auto b = runOf(call(*runner, "GET", "/runs/" + queued));
  EXPECT_EQ(b["status"], "cancelled");
  EXPECT_EQ(b["error"], "Runner restarted before this run began; nothing of it ran. Start it again.");
  EXPECT_FALSE(b.contains("interrupted"));
  EXPECT_FALSE(base::Exists(base::Join(ws, ".worktrees", "proj", queued)));
  EXPECT_EQ(runOf(call(*runner, "GET", "/runs/" + first))["interrupted"], true);
  EXPECT_EQ(runProcesses(first), std::vector<int>{});
  // Its task is free to start again; the interrupted one's is not.
  const std::string id = startRun(*runner, R"({"repoId":"proj","scope":{"instruction":"b"},"taskId":"task-b","taskSource":"board"})");
  ASSERT_FALSE(id.empty());
  EXPECT_NE(id, queued);
  const std::string stream = call(*runner, "GET", "/runs/" + id + "/stream").body;
  EXPECT_TRUE(stream.ends_with("data: \"succeeded\"\n\n")) << stream;
  auto refused = call(*runner, "POST", "/runs", R"({"repoId":"proj","scope":{"instruction":"a"},"taskId":"task-a","taskSource":"board"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("this task has an unknown execution outcome"), std::string::npos) << refused.body;
}

TEST_F(Runs, DeletingARunningRunCancelsItFirstAndKeepsItsWorkOnItsBranch) {
  auto runner = start({"FAKE_AGENT_TOUCH=work.txt", "FAKE_AGENT_SLEEP=60"});
  const std::string id = startRun(*runner, R"({"repoId":"proj","scope":{"instruction":"work"}})");
  ASSERT_FALSE(id.empty());
  const std::string tree = base::Join(ws, ".worktrees", "proj", id);
  ASSERT_TRUE(
      testutil::Eventually([&] { return base::Exists(base::Join(tree, "work.txt")) && !runProcesses(id).empty(); }));
  auto removed = call(*runner, "DELETE", "/runs/" + id);
  EXPECT_EQ(removed.status, 204) << removed.body;
  EXPECT_EQ(runProcesses(id), std::vector<int>{});
  EXPECT_FALSE(base::Exists(tree));
  auto run = runOf(call(*runner, "GET", "/runs/" + id));
  EXPECT_EQ(run["status"], "cancelled");
  EXPECT_EQ(run["error"], "cancelled by user");
  // The agent's work is committed on the run's branch.
  EXPECT_EQ(git(repo, {"show", "--name-only", "--format=", "qx/run/" + id}), "work.txt");
}


// The workspace links under the root (name to the target as written).
std::map<std::string, std::string> workspaceLinks(const std::string& root) {
  std::map<std::string, std::string> links;
  auto entries = base::ReadDir(root);
  if (!entries) return links;
  for (const auto& e : *entries) {
    if (!e.is_symlink) continue;
    char buf[4096];
    const ssize_t n = ::readlink(base::Join(root, e.name).c_str(), buf, sizeof buf);
    if (n > 0) links[e.name] = std::string(buf, static_cast<size_t>(n));
  }
  return links;
}

TEST_F(Runs, RemovingOrPruningAWorktreeTakesItsWorkspaceLinkAlong) {
  auto runner = start();
  const std::string outside = home.sub("trees");
  ASSERT_TRUE(base::MkdirAll(outside, 0755));
  for (const bool by_hand : {false, true}) {
    const std::string branch = by_hand ? "feat-hand" : "feat-route";
    const std::string path = base::Join(outside, branch);
    auto added = call(*runner, "POST", "/workspaces/proj/worktrees",
                      "{\"branch\":\"" + branch + "\",\"path\":\"" + path + "\"}");
    ASSERT_EQ(added.status, 200) << added.body;
    ASSERT_EQ(workspaceLinks(ws).size(), 1u) << branch;
    if (by_hand) {
      // Deleted by hand, then pruned: git's record and the link both go.
      ASSERT_TRUE(base::RemoveAll(path));
      auto pruned = call(*runner, "POST", "/workspaces/proj/worktrees/prune");
      EXPECT_EQ(pruned.status, 200) << pruned.body;
      EXPECT_NE(pruned.body.find(path), std::string::npos) << pruned.body;
    } else {
      auto removed = call(*runner, "DELETE", "/workspaces/proj/worktrees?path=" + path);
      EXPECT_EQ(removed.status, 200) << removed.body;
      EXPECT_FALSE(base::Exists(path));
    }
    EXPECT_EQ(workspaceLinks(ws), (std::map<std::string, std::string>{})) << branch;
  }
}

}  // namespace
}  // namespace qvl
