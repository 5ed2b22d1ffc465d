// The dispatcher's start checks and its runs, against real git and the
// stand-in agent.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/alive.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gittest/gittest.hpp"
#include "runner/internal/workspaces/fakeagent/fakeagent.hpp"
#include "runner/internal/workspaces/workspace/dispatcher_fixture_test.hpp"

namespace qvl::workspace {
namespace {

using namespace std::chrono_literals;

struct Poster : ResultPoster {
  std::mutex mu;
  std::vector<std::pair<std::string, base::Json>> posted;
  bool fail = false;
  Result<> PostResult(const Context&, std::string_view task_id, const base::Json& result) override {
    std::lock_guard lock(mu);
    if (fail) return Failf("unexpected status 502: bad gateway");
    posted.emplace_back(std::string(task_id), result);
    return Ok();
  }
};

struct Fleet : dispatchtest::Ground {
  Fleet() : Ground("fleet") {}
  // Shared between the test and each dispatcher it builds, so what was posted can still be read
  // after a rebuild.
  std::shared_ptr<Poster> poster = std::make_shared<Poster>();

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Ground::SetUp());
    // The default answer is two output lines. "done" turns up later as the run's output, and the
    // two lines as its two events.
    replay("{\"type\":\"system\"}\n{\"type\":\"result\",\"result\":\"done\"}\n");
    make(3);
  }
  // open() destroys the old dispatcher before it restores the saved history into the new one, so
  // calling this in the middle of a test acts as a restart.
  void make(int slots) { open(poster, slots); }
  // Queued and running match as soon as they are seen. Succeeded and failed count once the driver
  // has exited too, while a cancelled run matches at once, possibly before its execution has wound
  // down. On a timeout this records a failure and returns the latest record.
  workspace::Run waitFor(const std::string& id, std::initializer_list<std::string_view> statuses) {
    workspace::Run got;
    const bool reached = testutil::Eventually([&] {
      auto r = disp->reg().get(id);
      if (!r) return false;
      for (auto s : statuses) {
        if (r->Status == s && (s == kQueued || s == kRunning || r->DriverExited || r->Status == kCancelled)) {
          got = *r;
          return true;
        }
      }
      return false;
    });
    if (reached) return got;
    ADD_FAILURE() << "run " << id << " never reached the status";
    return disp->reg().get(id).value_or(workspace::Run{});
  }
  workspace::Run waitDone(const std::string& id) {
    workspace::Run r = waitFor(id, {kSucceeded, kFailed, kCancelled});
    // The final status is the last step; give the execution its end.
    testutil::Eventually([&] { return disp->reg().get(id)->Status != kRunning; });
    // Reads the record again instead of returning r, so fields written after the status was first
    // seen are included. The ID must be known to the registry, since the result is dereferenced.
    return *disp->reg().get(id);
  }
  // Waits for the fake agent's first call: the run is past its set-up.
  void waitForAgent() {
    EXPECT_TRUE(testutil::Eventually([&] { return !fakeagent::Calls(tmp.sub("calls")).empty(); }))
        << "the agent was never called";
  }
  // Starts two runs on a dispatcher of one slot and waits until the first
  // one's agent is at work, the second queued behind it.
  void startRunningAndQueued(std::string& first, std::string& second) {
    // The caller must have built the dispatcher with one slot; with more, both runs would execute.
    // The IDs go out through references because a function with fatal assertions has to return
    // void.
    auto one = disp->Start(Context::Background(), request());
    auto two = disp->Start(Context::Background(), request());
    ASSERT_TRUE(one && two);
    first = one->ID;
    second = two->ID;
    // Status "running" covers the set-up too, so the agent's first call is awaited separately
    // below.
    waitFor(first, {kRunning});
    waitForAgent();
  }
  std::string git(const std::string& dir, const std::vector<std::string>& args) { return gittest::RunGit(dir, args); }
};

TEST_F(Fleet, StartRefusals) {
  // Each case starts from a request that would be accepted and spoils it through change, so the
  // message can be tied to that change.
  struct Case {
    std::function<void(RunRequest&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](RunRequest& r) { r.TaskSource = "slack"; }, "taskSource must be board or orchestrator"},
      {[](RunRequest& r) { r.RepoID.clear(); }, "repoId is required"},
      {[](RunRequest& r) { r.Scope.Instruction.clear(); }, "scope.instruction is required"},
      {[](RunRequest& r) { r.Isolation = "container"; }, "container isolation knows only 'claude-cli' and 'claude-cli-ro' so far"},
      {[](RunRequest& r) { r.Isolation = "vm"; }, "isolation must be 'worktree', 'inplace', or 'container'"},
      {[](RunRequest& r) { r.Model = "-x"; }, "model must be a plain model id (letters, digits and . _ : - /)"},
      {[](RunRequest& r) { r.Driver = "claude-resume"; },
       "driver 'claude-resume' runs only through POST /workspaces/{id}/sessions/{sid}/turn"},
      {[](RunRequest& r) { r.AccountID = "a"; }, "Choose an account and its computer."},
      {[](RunRequest& r) {
         r.AccountID = "a";
         r.MachineID = "elsewhere";
       },
       "The selected account belongs to another computer. Select its computer again."},
      {[](RunRequest& r) { r.Driver = "auto"; }, "auto routing is not configured on this runner"},
      {[](RunRequest& r) { r.Driver = "nope"; }, "unknown driver: nope"},
      {[](RunRequest& r) { r.RepoID = "../etc"; }, std::string(kBadIDMessage)},
      {[](RunRequest& r) {
         // A read-only codex-cli run works in a throw-away tree, so it cannot carry on an earlier
         // run's worktree even though no isolation was asked for here.
         r.ReadOnly = true;
         r.Driver = "codex-cli";
         r.Continue = "run-1";
       },
       "base and continue need a worktree run"},
      {[](RunRequest& r) { r.Base = "-evil"; }, std::string(kBadRefMessage)},
      {[](RunRequest& r) { r.Continue = "run-XYZ"; },
       "run run-XYZ is not known to this runner (it restarted, or the run was pruned)"},
  };
  for (const auto& c : cases) {
    RunRequest r = request();
    c.change(r);
    auto got = disp->Start(Context::Background(), r);
    // Fatal, because reading error() makes sense only when there is no value. The message tells
    // which case went wrong.
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().Message(), c.message);
    EXPECT_TRUE(Is(got.error(), ErrBadInput)) << c.message;
  }
  // None of the refusals may leave a run behind in the registry.
  EXPECT_TRUE(disp->reg().list().empty());
  // An account with an auto route is refused as an unsupported CLI.
  RunRequest r = request();
  // The machine is the right one, which rules out the refusals about a missing or foreign
  // computer. The auto route is refused even though a supported driver is named beside it.
  r.AccountID = "a";
  r.MachineID = disp->accountMachineID();
  r.Route = RouteSpec{.Mode = "auto", .Latency = "", .ProviderAllowlist = {}, .Overage = ""};
  r.Driver = "claude-cli";
  auto got = disp->Start(Context::Background(), r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "Choose a supported CLI on this computer for the selected account.");
}

TEST_F(Fleet, WorktreeRunCommitsOnItsOwnBranch) {
  env.Set("FAKE_AGENT_TOUCH", "agent.txt");
  // Taken before the start: the run's base must equal it, and the main checkout must still be on
  // it at the end.
  const std::string head = git(repo, {"rev-parse", "HEAD"});
  auto started = disp->Start(Context::Background(), request());
  ASSERT_TRUE(started) << started.error().Message();
  // Start returns the record as it was accepted, so it reads "queued" even though three slots are
  // free.
  EXPECT_EQ(started->Status, "queued");
  EXPECT_EQ(started->Driver, "claude-cli");
  EXPECT_EQ(started->Isolation, "worktree");
  const std::string id = started->ID;
  workspace::Run run = waitDone(id);
  ASSERT_EQ(run.Status, "succeeded") << run.Error;
  // The tree's path is built from the repository and the run ID and lies beside the repository,
  // not inside it, so it does not show up in the repository's own status.
  const std::string tree = base::Join(root, ".worktrees", "proj", id);
  EXPECT_EQ(run.WorktreePath, tree);
  EXPECT_EQ(run.Branch, "qx/run/" + id);
  EXPECT_EQ(run.BaseCommit, head);
  EXPECT_EQ(run.Result["branch"], run.Branch);
  EXPECT_EQ(run.Result["worktree"], tree);
  EXPECT_EQ(run.Result["output"], "done");
  EXPECT_FALSE(run.Result.contains("logs"));
  ASSERT_TRUE(run.Result.contains("commit"));
  EXPECT_EQ(git(tree, {"log", "-1", "--format=%s"}), "qx run " + id);
  // The commit carries the agent's identity and not the one in the machine's git settings.
  EXPECT_EQ(git(tree, {"log", "-1", "--format=%an <%ae>"}), "Claude <claude@agents.quorvel.invalid>");
  EXPECT_EQ(git(tree, {"rev-parse", "--short", "HEAD"}), run.Result["commit"].as_string());
  ASSERT_TRUE(run.Changes);
  EXPECT_EQ(run.Changes->Files, 1);
  EXPECT_EQ(run.Changes->Added, 1);
  // The main working copy is untouched.
  EXPECT_EQ(git(repo, {"rev-parse", "HEAD"}), head);
  // Prints nothing for a clean tree. A stray agent.txt would show as an untracked file.
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");
  EXPECT_FALSE(base::Exists(base::Join(repo, "agent.txt")));
  // The agent ran in the worktree, with the prompt on its input.
  auto calls = fakeagent::Calls(tmp.sub("calls"));
  ASSERT_EQ(calls.size(), 1u);
  // Links are resolved on both sides, since a process can report its directory by another path
  // than the one it was given. The fallbacks differ on purpose: two failed lookups must not
  // compare as equal.
  EXPECT_EQ(base::EvalSymlinks(calls[0].cwd).value_or(""), base::EvalSymlinks(tree).value_or("-"));
  EXPECT_NE(calls[0].stdin_data.find("fix it"), std::string::npos);
  EXPECT_EQ(disp->reg().events(id).size(), 2u);
}

TEST_F(Fleet, NothingChangedAndAFailedResult) {
  // The result line carries is_error, so the run fails and its text becomes the run's error.
  replay("{\"type\":\"result\",\"is_error\":true,\"result\":\"could not do it\"}\n");
  auto started = disp->Start(Context::Background(), request());
  ASSERT_TRUE(started);
  workspace::Run run = waitDone(started->ID);
  EXPECT_EQ(run.Status, "failed");
  EXPECT_EQ(run.Error, "could not do it");
  // No file was touched, so there is nothing to commit, yet the branch is still reported.
  EXPECT_FALSE(run.Result.contains("commit"));
  EXPECT_EQ(run.Result["branch"], run.Branch);
  // A run that changed nothing has a summary with zero files, not a missing one.
  ASSERT_TRUE(run.Changes);
  EXPECT_EQ(run.Changes->Files, 0);
}

TEST_F(Fleet, ThreeRunsThreeWorktrees) {
  env.Set("FAKE_AGENT_TOUCH", "agent.txt");
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto s = disp->Start(Context::Background(), request("task " + std::to_string(i)));
    ASSERT_TRUE(s);
    ids.push_back(s->ID);
  }
  std::set<std::string> trees;
  for (const auto& id : ids) {
    workspace::Run r = waitDone(id);
    EXPECT_EQ(r.Status, "succeeded") << r.Error;
    // A set drops duplicates, so the size of 3 below proves that no two runs shared a tree.
    trees.insert(r.WorktreePath);
  }
  EXPECT_EQ(trees.size(), 3u);
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");
  // The runs have branches of their own, but the main checkout must not have been switched to one
  // of them.
  EXPECT_EQ(git(repo, {"rev-parse", "--abbrev-ref", "HEAD"}), "main");
}

TEST_F(Fleet, CancelEndsTheAgentsGroupAndStaysCancelled) {
  env.Set("FAKE_AGENT_SLEEP", "30");
  auto s = disp->Start(Context::Background(), request());
  ASSERT_TRUE(s);
  // Wait until the agent has started its sleeping child.
  std::string child;
  // The child file in the call's directory holds the process ID of the sleeping child, and it
  // appears some time after the call itself, hence the poll.
  testutil::Eventually([&] {
    for (const auto& c : fakeagent::Calls(tmp.sub("calls"))) child = base::ReadFile(c.dir + "/child").value_or("");
    return !child.empty();
  });
  ASSERT_FALSE(child.empty());
  EXPECT_TRUE(disp->Cancel(s->ID));
  workspace::Run r = waitDone(s->ID);
  EXPECT_EQ(r.Status, "cancelled");
  EXPECT_EQ(r.Error, "cancelled by user");
  const int pid = std::stoi(base::TrimSpace(child));
  // Checks the agent's child and not the agent: a cancel that ended just the direct process would
  // leave this one alive.
  EXPECT_TRUE(testutil::Eventually([&] { return !testutil::Alive(pid); }));
  // Ended: once the run has wrapped up (its work committed, which takes a
  // while on a loaded machine), a second cancel finds nothing to do, and
  // the status holds.
  EXPECT_TRUE(testutil::Eventually([&] { return !disp->Cancel(s->ID); }));
  EXPECT_EQ(disp->reg().get(s->ID)->Status, "cancelled");
}

TEST_F(Fleet, AQueuedRunCanBeCancelledAndNeverStarts) {
  make(1);
  env.Set("FAKE_AGENT_SLEEP", "30");
  std::string first, second;
  ASSERT_NO_FATAL_FAILURE(startRunningAndQueued(first, second));
  EXPECT_EQ(disp->reg().get(second)->Status, "queued");
  // A queued run has no process to end, so the cancel takes effect at once and the status is
  // checked without a wait.
  EXPECT_TRUE(disp->Cancel(second));
  EXPECT_EQ(disp->reg().get(second)->Status, "cancelled");
  EXPECT_TRUE(disp->Cancel(first));
  waitDone(first);
  // Cancelling the first run frees the slot. This pause gives a wrongly kept queue entry the time
  // to start before the calls are counted.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fakeagent::Calls(tmp.sub("calls")).size(), 1u);  // the second never ran
  EXPECT_TRUE(disp->reg().get(second)->DriverExited);  // not "interrupted" after a restart
}

// The person's stop ends the run whose agent works and the run that waits
// for a slot, each saying why; a run already ended is left as it was.
TEST_F(Fleet, TheStopEndsEveryRunQueuedOrExecuting) {
  make(1);
  env.Set("FAKE_AGENT_SLEEP", "30");
  std::string first, second;
  ASSERT_NO_FATAL_FAILURE(startRunningAndQueued(first, second));
  // Counts the runs it ended: the one at work and the one waiting for the slot.
  EXPECT_EQ(disp->CancelAll(kEndedByStop), 2);
  waitDone(first);
  for (const auto& id : {first, second}) {
    auto r = disp->reg().get(id);
    ASSERT_TRUE(r) << id;
    EXPECT_EQ(r->Status, kCancelled) << id;
    EXPECT_EQ(r->Error, kEndedByStop) << id;
    // The queued run needs this mark as well, although its agent did not start; it tells a restart
    // that the run is over.
    EXPECT_TRUE(testutil::Eventually([&] { return disp->reg().get(id)->DriverExited; })) << id;
  }
  EXPECT_EQ(fakeagent::Calls(tmp.sub("calls")).size(), 1u);  // the queued one never ran
  // With both runs ended there is nothing left to stop, and the reason stored the first time must
  // not be overwritten.
  EXPECT_EQ(disp->CancelAll(kEndedByStop), 0);
  EXPECT_EQ(disp->reg().get(first)->Error, kEndedByStop);
}

// A run is cancellable from the moment Start returns until its execution
// ends, also in the step where it leaves the slot queue for its driver,
// and a cancel that cuts its set-up short (its worktree, before any agent)
// leaves a run that a restart does not read as interrupted. The cancels
// land at spread moments after the start, over the first 15 milliseconds
// of the execution.
TEST_F(Fleet, ARunIsCancellableAtEveryMomentAfterItsStart) {
  // A slot for every run: none waits behind the wind-down of the one before.
  constexpr int kRuns = 60;
  make(kRuns);
  env.Set("FAKE_AGENT_SLEEP", "30");
  std::vector<std::string> ids;
  for (int i = 0; i < kRuns; ++i) {
    auto s = disp->Start(Context::Background(), request());
    ASSERT_TRUE(s);
    ids.push_back(s->ID);
    // The offset grows by 500 microseconds and starts again after 30 runs: run 0 waits 0, run 29
    // waits 14.5 milliseconds and run 30 waits 0 again. Each moment is tried twice.
    const auto at = std::chrono::steady_clock::now() + std::chrono::microseconds((i % 30) * 500);
    // Spins instead of sleeping, because a sleep can overshoot by more than the half-millisecond
    // step and blur the moments together.
    while (std::chrono::steady_clock::now() < at) {
    }
    ASSERT_TRUE(disp->Cancel(s->ID)) << "cancel " << i << " found no run in status "
                                     << disp->reg().get(s->ID)->Status;
    // Waits for the execution's end, not just the status, since the restart below judges the run
    // by what was saved.
    ASSERT_TRUE(testutil::Eventually([&] { return disp->reg().get(s->ID)->DriverExited; }))
        << "run " << i << " still going in status " << disp->reg().get(s->ID)->Status;
    EXPECT_EQ(disp->reg().get(s->ID)->Status, kCancelled) << i;
  }
  // Acts as a restart: the records below come from the saved checkpoints and no longer from the
  // memory of the dispatcher that ran them.
  make(3);
  for (const auto& id : ids) {
    auto r = disp->reg().get(id);
    ASSERT_TRUE(r) << id;
    EXPECT_EQ(r->Status, kCancelled) << id;
    EXPECT_FALSE(r->Interrupted) << id << " " << r->Error;
  }
}

TEST_F(Fleet, ReadOnlyCodexLeavesNoWorktree) {
  replay(R"({"type":"item.completed","item":{"id":"1","type":"agent_message","text":"looked"}})"
         "\n");
  RunRequest r = request();
  r.Driver = "codex-cli";
  r.ReadOnly = true;
  // Asks for the main checkout, but the dispatcher moves a read-only codex-cli run into a
  // worktree, as the returned isolation shows.
  r.Isolation = "inplace";
  auto s = disp->Start(Context::Background(), r);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Isolation, "worktree");
  workspace::Run run = waitDone(s->ID);
  EXPECT_EQ(run.Status, "succeeded") << run.Error;
  // The throw-away tree goes as the execution winds down.
  testutil::Eventually([&] { return !base::Exists(run.WorktreePath); });
  EXPECT_FALSE(base::Exists(run.WorktreePath));
  // Neither a branch nor a commit may outlive the run, since its tree is thrown away.
  EXPECT_EQ(run.Branch, "");
  EXPECT_FALSE(run.Result.contains("commit"));
  auto calls = fakeagent::Calls(tmp.sub("calls"));
  ASSERT_EQ(calls.size(), 1u);
  // Guards the index below: with fewer than two arguments the unsigned subtraction would wrap
  // around.
  ASSERT_GE(calls[0].args.size(), 2u);
  // "--" stands right before the last argument, the prompt, so a prompt that begins with a dash is
  // not read as an option.
  EXPECT_EQ(calls[0].args[calls[0].args.size() - 2], "--");
}

TEST_F(Fleet, ReadOnlyChatStaysInPlace) {
  RunRequest r = request("what does it do?");
  r.Driver = "codex-chat";
  r.ReadOnly = true;
  r.Isolation = "inplace";
  auto s = disp->Start(Context::Background(), r);
  ASSERT_TRUE(s) << s.error().Message();
  // Unlike codex-cli, the chat driver keeps the isolation it was asked for, so it reads the main
  // checkout itself.
  EXPECT_EQ(s->Isolation, "inplace");
  workspace::Run run = waitDone(s->ID);
  EXPECT_EQ(run.WorktreePath, "");
  auto calls = fakeagent::Calls(tmp.sub("calls"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(base::EvalSymlinks(calls[0].cwd).value_or(""), base::EvalSymlinks(repo).value_or("-"));
  // A chat driver gets the bare question.
  EXPECT_EQ(calls[0].args.back(), "what does it do?");
}

TEST_F(Fleet, OrchestratorTasksArePostedBoardTasksAreNot) {
  RunRequest r = request();
  r.TaskID = "t-1";
  r.TaskSource = "orchestrator";
  // Keeps the first run going long enough for the repeated request below to find it still at work.
  env.Set("FAKE_AGENT_SLEEP", "1");
  auto s = disp->Start(Context::Background(), r);
  ASSERT_TRUE(s);
  // The same task again under the same account, while it runs, is the same run.
  auto again = disp->Start(Context::Background(), r);
  ASSERT_TRUE(again);
  // A repeat returns the ID of the run already going, so a caller that retries does not get a
  // second agent on the task.
  EXPECT_EQ(again->ID, s->ID);
  env.Unset("FAKE_AGENT_SLEEP");
  r.Isolation = "inplace";
  EXPECT_TRUE(waitDone(s->ID).Status == "succeeded");
  {
    // The posts may have come from another thread, so the list is read under the poster's lock.
    // The block ends the lock before more runs are started, which could otherwise wait on it.
    std::lock_guard lock(poster->mu);
    ASSERT_EQ(poster->posted.size(), 1u);
    EXPECT_EQ(poster->posted[0].first, "t-1");
  }
  r.TaskID = "t-2";
  r.TaskSource = "board";
  EXPECT_EQ(waitDone(disp->Start(Context::Background(), r)->ID).Status, "succeeded");
  poster->fail = true;
  r.TaskID = "t-3";
  r.TaskSource = "orchestrator";
  workspace::Run failed = waitDone(disp->Start(Context::Background(), r)->ID);
  // The agent itself succeeded. The run fails because its result could not be delivered, and the
  // error says at which step.
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(failed.Error, "post result: unexpected status 502: bad gateway");
  std::lock_guard lock(poster->mu);
  // Still the one entry from t-1: the board task was not posted, and the refused post returned
  // before it recorded anything.
  EXPECT_EQ(poster->posted.size(), 1u);
}

TEST_F(Fleet, PruneRemovesTheTreeAndKeepsTheRecord) {
  auto s = disp->Start(Context::Background(), request());
  ASSERT_TRUE(s);
  workspace::Run run = waitDone(s->ID);
  ASSERT_TRUE(base::Exists(run.WorktreePath));
  ASSERT_TRUE(disp->Prune(Context::Background(), s->ID));
  EXPECT_FALSE(base::Exists(run.WorktreePath));
  // Pruning takes away the files on disk, while the run can still be looked up.
  EXPECT_TRUE(disp->reg().get(s->ID));
  auto unknown = disp->Prune(Context::Background(), "run-none");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "run not found");
  RunRequest ip = request();
  ip.Isolation = "inplace";
  auto in_place = disp->Start(Context::Background(), ip);
  ASSERT_TRUE(in_place);
  waitDone(in_place->ID);
  // An in-place run has no tree of its own to remove, and pruning it still succeeds.
  EXPECT_TRUE(disp->Prune(Context::Background(), in_place->ID));
}

TEST_F(Fleet, FollowUpWorksInTheEarlierTree) {
  env.Set("FAKE_AGENT_TOUCH", "agent.txt");
  auto first = disp->Start(Context::Background(), request());
  ASSERT_TRUE(first);
  workspace::Run done = waitDone(first->ID);
  ASSERT_EQ(done.Status, "succeeded");
  RunRequest r = request("and now the tests");
  r.Continue = first->ID;
  // A second file name, so that the files of the two runs can be told apart in the count below.
  env.Set("FAKE_AGENT_TOUCH", "second.txt");
  auto next = disp->Start(Context::Background(), r);
  ASSERT_TRUE(next) << next.error().Message();
  // The earlier tree is already chosen when Start returns, before the follow-up executes.
  EXPECT_EQ(next->WorktreePath, done.WorktreePath);
  EXPECT_EQ(next->Continues, first->ID);
  workspace::Run follow = waitDone(next->ID);
  EXPECT_EQ(follow.Status, "succeeded") << follow.Error;
  // Both agent.txt and second.txt count. Measured from the first run's commit, the answer would be
  // 1.
  EXPECT_EQ(follow.Changes->Files, 2);  // measured from the first run's base
}

TEST_F(Fleet, AStopLeavesItsRunsAsACrashDoes) {
  make(1);
  env.Set("FAKE_AGENT_SLEEP", "30");
  // Leaves an uncommitted file in the tree, so a commit made during the stop would be visible in
  // the log below.
  env.Set("FAKE_AGENT_TOUCH", "half.txt");
  std::string first, second;
  ASSERT_NO_FATAL_FAILURE(startRunningAndQueued(first, second));
  ASSERT_EQ(fakeagent::Calls(tmp.sub("calls")).size(), 1u);
  disp->Shutdown();
  // Nothing of its end was recorded: it stood running, its agent had not
  // returned by itself, and nothing was committed.
  const auto saved = [&](const std::string& id) {
    // Reads the checkpoint file itself, not the registry, because the file is what the next
    // dispatcher sees. A missing or broken file gives a null value, so the comparison fails.
    auto j = base::Unmarshal(base::ReadFile(base::Join(root, ".fleet-runs", id + ".json")).value_or(""));
    return j ? *j : base::Json();
  };
  EXPECT_EQ(saved(first)["status"], "running");
  EXPECT_FALSE(saved(first).contains("driverExited"));
  EXPECT_FALSE(saved(first).contains("result"));
  EXPECT_EQ(saved(first)["error"].as_string(), "");
  const std::string tree = base::Join(root, kWorktreesDir, "proj", first);
  // "first" is the message of the fixture's own commit: the run's branch has not moved past its
  // base.
  EXPECT_EQ(git(tree, {"log", "-1", "--format=%s"}), "first");
  EXPECT_EQ(saved(second)["status"], "queued");
  // No run starts once the stop has come.
  EXPECT_FALSE(disp->Start(Context::Background(), request()));
  env.Unset("FAKE_AGENT_SLEEP");
  // Restores the two checkpoints. The one saved as "running" and the one saved as "queued" have to
  // be read differently.
  make(1);
  auto cut = disp->reg().get(first);
  ASSERT_TRUE(cut);
  // The agent had begun, so its effects are unknown: the run is failed and marked for a review.
  EXPECT_TRUE(cut->Interrupted);
  EXPECT_EQ(cut->Status, kFailed);
  EXPECT_EQ(cut->Error, "Runner restarted; execution outcome is unknown. Review the worktree and any external "
                        "effects before continuing.");
  auto never = disp->reg().get(second);
  ASSERT_TRUE(never);
  // This run was still waiting and did nothing, so its outcome is known. It is simply cancelled
  // and needs no review.
  EXPECT_EQ(never->Status, kCancelled);
  EXPECT_FALSE(never->Interrupted);
  EXPECT_EQ(fakeagent::Calls(tmp.sub("calls")).size(), 1u);  // the second never ran
}

TEST_F(Fleet, AnInterruptedRunIsContinuedOnlyAfterItsReview) {
  // A run cut off by a restart: its tree is there, its outcome unknown.
  env.Set("FAKE_AGENT_SLEEP", "30");
  auto first = disp->Start(Context::Background(), request());
  ASSERT_TRUE(first);
  waitFor(first->ID, {kRunning});
  waitForAgent();
  // Destroying the dispatcher ends the agent and leaves the checkpoint file free to be edited
  // before the next one reads it.
  disp.reset();  // the runner stops; the run's checkpoint says "running"... or what the stop left
  env.Unset("FAKE_AGENT_SLEEP");
  // Put the checkpoint back as a crash would have left it.
  const std::string checkpoint = base::Join(root, ".fleet-runs", first->ID + ".json");
  auto saved = base::Unmarshal(*base::ReadFile(checkpoint));
  ASSERT_TRUE(saved);
  (*saved)["status"] = "running";
  // With the exit mark and the error removed, the file says that the run was under way and nothing
  // more, which restoring takes as interrupted.
  saved->erase("driverExited");
  saved->erase("error");
  ASSERT_TRUE(base::WriteFileAtomic(checkpoint, base::Marshal(*saved), 0600));
  make(3);
  auto cut = disp->reg().get(first->ID);
  ASSERT_TRUE(cut);
  ASSERT_TRUE(cut->Interrupted);

  RunRequest r = request("carry on");
  r.Continue = first->ID;
  auto refused = disp->Start(Context::Background(), r);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("has an unknown execution outcome or incomplete history"),
            std::string::npos);
  // One nanosecond off the stored time. A review counts for the exact state that was looked at, so
  // a near match is refused.
  r.ReviewedRun = RunReview{.ID = first->ID, .UpdatedAt = cut->UpdatedAt.Add(1ns)};
  EXPECT_FALSE(disp->Start(Context::Background(), r));
  // The same task may not start afresh either while the outcome is unknown.
  RunRequest fresh = request("again");
  fresh.TaskID = "t";
  EXPECT_TRUE(disp->Start(Context::Background(), fresh));  // another task is fine
  // The same review with the exact time from the restored record is accepted.
  r.ReviewedRun = RunReview{.ID = first->ID, .UpdatedAt = cut->UpdatedAt};
  auto next = disp->Start(Context::Background(), r);
  ASSERT_TRUE(next) << next.error().Message();
  // The new agent is told about the interruption: a notice is put in front of the person's own
  // instruction.
  EXPECT_TRUE(next->Scope.Instruction.starts_with("The previous run was interrupted and its outcome was explicitly "
                                                  "reviewed."));
  // The review is also kept on the interrupted run itself.
  EXPECT_TRUE(disp->reg().get(first->ID)->InterruptionReviewedAt);
  EXPECT_EQ(waitDone(next->ID).Status, "succeeded");
}

// Every driver of the table, and a container run (through a stand-in
// docker): the agent program never sees the runner's own token or the
// control plane's credentials, and an instruction that looks like an option
// reaches it only on standard input or after "--".
TEST_F(Fleet, NoDriverLeaksCredentialsOrTakesTheInstructionAsAnOption) {
  const std::string docker = fakeagent::Install(tmp.sub("docker-bin"), "docker");
  env.Set("PATH", tmp.sub("docker-bin") + ":" + proc::Getenv("PATH"));
  const std::map<std::string, std::string> secrets = {{"TERMINAL_TOKEN", "runner-token-secret"},
                                                      {"QUORVEL_M2M_TOKEN", "control-plane-secret"},
                                                      {"LINEAR_API_KEY", "linear-secret"},
                                                      {"ORCHESTRATOR_TOKEN", "orchestrator-secret"}};
  for (const auto& [name, value] : secrets) env.Set(name, value);
  // An ordinary variable that must arrive. It shows that the secrets are filtered out of an
  // environment that is otherwise passed on, not lost with all of it.
  env.Set("KEEP_ME", "kept");
  // Spelled like a real option, so a driver that passed it as a bare argument would change how the
  // agent behaves.
  const std::string instruction = "--dangerously-skip-permissions";
  struct Case {
    std::string driver;
    std::string isolation;
  };
  const std::vector<Case> cases = {{"claude-cli", "inplace"}, {"claude-cli-ro", "inplace"},
                                   {"claude-chat", "inplace"}, {"claude-p", "inplace"},
                                   {"codex-cli", "inplace"},   {"codex-chat", "inplace"},
                                   {"claude-cli", "container"}};
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.driver + " " + c.isolation);
    RunRequest r = request(instruction);
    r.Driver = c.driver;
    r.Isolation = c.isolation;
    auto s = disp->Start(Context::Background(), r);
    ASSERT_TRUE(s) << s.error().Message();
    workspace::Run run = waitDone(s->ID);
    EXPECT_EQ(run.Status, kSucceeded) << run.Error;
    auto calls = fakeagent::Calls(tmp.sub("calls"));
    // Exactly one new call per run. This also makes sure that the last record belongs to this run
    // and not to an earlier case.
    ASSERT_EQ(calls.size(), seen + 1);
    // The records are named by start time; the newest is this run's.
    const fakeagent::Call& call = calls.back();
    seen = calls.size();
    if (c.isolation == "container") {
      ASSERT_FALSE(call.args.empty());
      EXPECT_EQ(call.args[0], "run");
    }
    for (const auto& [name, value] : secrets) {
      EXPECT_FALSE(call.Has(name)) << name;
      // Looks for the secret's value in the whole environment, so handing it on under another name
      // fails as well.
      for (const auto& e : call.env) EXPECT_EQ(e.find(value), std::string::npos) << e;
    }
    EXPECT_EQ(call.Env("KEEP_ME"), "kept");
    const auto dash = std::find(call.args.begin(), call.args.end(), "--");
    for (auto it = call.args.begin(); it != call.args.end(); ++it) {
      // An argument is past the end of the options only if "--" is there and stands before it.
      // Without "--", every argument counts as a possible option.
      const bool after_end = dash != call.args.end() && it > dash;
      if (!after_end) {
        EXPECT_EQ(it->find(instruction), std::string::npos) << "option " << *it;
      }
    }
    if (dash != call.args.end()) {
      // Exactly one argument may follow "--", the prompt. In that form standard input stays empty,
      // so the instruction is not sent twice.
      ASSERT_EQ(dash + 2, call.args.end());
      EXPECT_NE(call.args.back().find(instruction), std::string::npos);
      EXPECT_EQ(call.stdin_data, "");
    } else {
      EXPECT_NE(call.stdin_data.find(instruction), std::string::npos) << call.stdin_data;
    }
  }
}

TEST_F(Fleet, TheOtherProgramDriversStartStrippedAndNeverTakeTheInstructionAsAnOption) {
  const std::string bin = tmp.sub("more-bin");
  const std::string grok = fakeagent::Install(bin, "grok");
  const std::string gemini = fakeagent::Install(bin, "gemini");
  const std::string opencode = fakeagent::Install(bin, "opencode");
  // The old dispatcher goes first, so that two of them do not work on the same history directory.
  disp.reset();
  disp = NewDispatcher(Manager{.Root = root}, poster, claude, codex, 3, {tmp.sub("none/agy"), gemini, grok, opencode});
  ASSERT_TRUE(disp->RestoreHistory(base::Join(root, ".fleet-runs")));
  const std::map<std::string, std::string> secrets = {{"TERMINAL_TOKEN", "runner-token-secret"},
                                                      {"QUORVEL_M2M_TOKEN", "control-plane-secret"},
                                                      {"ORCHESTRATOR_TOKEN", "orchestrator-secret"}};
  for (const auto& [name, value] : secrets) env.Set(name, value);
  env.Set("KEEP_ME", "kept");
  const std::string instruction = "--yolo";
  size_t seen = fakeagent::Calls(tmp.sub("calls")).size();
  for (const std::string driver :
       {"google-cli", "google-chat", "grok-cli", "grok-chat", "opencode-local", "opencode-local-chat"}) {
    SCOPED_TRACE(driver);
    RunRequest r = request(instruction);
    r.Driver = driver;
    r.Isolation = "inplace";
    auto s = disp->Start(Context::Background(), r);
    ASSERT_TRUE(s) << s.error().Message();
    (void)waitDone(s->ID);
    auto calls = fakeagent::Calls(tmp.sub("calls"));
    ASSERT_EQ(calls.size(), seen + 1);
    seen = calls.size();
    const fakeagent::Call& call = calls.back();
    for (const auto& [name, value] : secrets) {
      EXPECT_FALSE(call.Has(name)) << name;
    }
    EXPECT_EQ(call.Env("KEEP_ME"), "kept");
    // The instruction is on standard input, joined to its flag, or the
    // value of its flag where it cannot start an option.
    bool carried = base::Contains(call.stdin_data, instruction);
    for (size_t i = 0; i < call.args.size(); ++i) {
      const std::string& a = call.args[i];
      if (!base::Contains(a, instruction)) continue;
      carried = true;
      // Joined form: in "--prompt=--yolo" the text is part of one argument and cannot be taken for
      // an option of its own.
      const bool joined = a == "--prompt=" + instruction || a == "--print=" + instruction;
      // Separate form: the argument before it must be the flag, and the text itself may not begin
      // with a dash. A bare "--yolo" after "-p" therefore fails.
      const bool valued = i > 0 && (call.args[i - 1] == "-p" || call.args[i - 1] == "--print" ||
                                    call.args[i - 1] == "--prompt") && !a.starts_with("-");
      EXPECT_TRUE(joined || valued) << "option " << a;
    }
    // Without this check, a driver that dropped the instruction altogether would pass, since the
    // loop above would find nothing to object to.
    EXPECT_TRUE(carried);
  }
}

TEST_F(Fleet, CancellingAGrokOrOpenCodeRunEndsItsWholeGroup) {
  const std::string bin = tmp.sub("cancel-bin");
  const std::string grok = fakeagent::Install(bin, "grok");
  const std::string opencode = fakeagent::Install(bin, "opencode");
  disp.reset();
  disp = NewDispatcher(Manager{.Root = root}, poster, claude, codex, 3, {tmp.sub("none/agy"), "gemini", grok, opencode});
  env.Set("FAKE_AGENT_SLEEP", "60");
  for (const std::string driver : {"grok-cli", "opencode-local"}) {
    SCOPED_TRACE(driver);
    // Counted anew for each driver, so the second pass does not take the first driver's call, and
    // its dead child, for its own.
    const size_t before = fakeagent::Calls(tmp.sub("calls")).size();
    RunRequest r = request();
    r.Driver = driver;
    r.Isolation = "inplace";
    auto s = disp->Start(Context::Background(), r);
    ASSERT_TRUE(s);
    std::string child;
    ASSERT_TRUE(testutil::Eventually([&] {
      auto calls = fakeagent::Calls(tmp.sub("calls"));
      if (calls.size() <= before) return false;
      child = base::ReadFile(calls.back().dir + "/child").value_or("");
      // A file that exists but is still blank keeps the poll going, because std::stoi below throws
      // on text without a number.
      return !base::TrimSpace(child).empty();
    }, std::chrono::seconds(60)));
    EXPECT_TRUE(disp->Cancel(s->ID));
    workspace::Run done = waitDone(s->ID);
    EXPECT_EQ(done.Status, "cancelled");
    const int pid = std::stoi(base::TrimSpace(child));
    EXPECT_TRUE(testutil::Eventually([&] { return !testutil::Alive(pid); }));
  }
}

TEST_F(Fleet, AskChatTrimsTheAnswerOrSaysWhyThereIsNone) {
  const std::string bin = tmp.sub("ask-bin");
  const std::string grok = fakeagent::Install(bin, "grok");
  const std::string gemini = fakeagent::Install(bin, "gemini");
  disp.reset();
  disp = NewDispatcher(Manager{.Root = root}, poster, claude, codex, 1, {tmp.sub("none/agy"), gemini, grok, "opencode"});
  // The answer has spaces and a line break around it, "  four \n", and has to come back as "four".
  replay("{\"type\":\"text\",\"data\":\"  four \\n\"}\n{\"type\":\"end\",\"stopReason\":\"end_turn\"}\n");
  auto got = disp->AskChat(Context::Background(), "grok-chat", repo, "2+2?");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "four");
  // A question goes straight to the program and leaves no entry in the list of runs.
  EXPECT_TRUE(disp->Runs().empty());  // no run was recorded
  replay("{\"type\":\"error\",\"message\":\"boom\"}\n");
  auto failed = disp->AskChat(Context::Background(), "grok-chat", repo, "2+2?");
  ASSERT_FALSE(failed);
  // The error names the driver and the status; the program's own text, "boom", is not part of it.
  EXPECT_EQ(failed.error().Message(), "grok-chat answered with status \"failed\"");
  // An empty replay: the program ends without an answer, which is reported as an error and not as
  // an empty string.
  replay("");
  auto silent = disp->AskChat(Context::Background(), "google-chat", repo, "hi");
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Message(), "google-chat said nothing");
  auto none = disp->AskChat(Context::Background(), "cursor-chat", repo, "hi");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no chat driver \"cursor-chat\" on this machine");
}

TEST(AgentAuthor, Names) {
  // The model ID is cut down to its family, so "claude-sonnet-4" gives "sonnet" in the name.
  EXPECT_EQ(agentAuthorOf("claude-cli", "claude-sonnet-4").Name, "Claude (sonnet)");
  EXPECT_EQ(agentAuthorOf("codex-chat", "").Email, "codex@agents.quorvel.invalid");
  // The driver's whole name is used here, with its first letter raised.
  EXPECT_EQ(agentAuthorOf("grok-cli", "").Name, "Grok-cli");
  // Without a driver or a model there is still a usable address, under the general name "agent".
  EXPECT_EQ(agentAuthorOf("", "").Email, "agent@agents.quorvel.invalid");
  // The repository is mounted at /w, which is also the working directory. "-e A" gives a name
  // without a value: docker then takes the value from its own environment, so it does not appear
  // among the arguments.
  EXPECT_EQ(boxRunArgvEnv("/w/r", "img", {"A"}, {"claude", "-p"}),
            (std::vector<std::string>{"run", "--rm", "-i", "-v", "/w/r:/w", "-w", "/w", "-e", "A", "img", "claude",
                                      "-p"}));
}

}  // namespace
}  // namespace qvl::workspace
