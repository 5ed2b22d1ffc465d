// The built runner and what its work leaves when it dies without a word: a
// script run, a flow's shell step, a command of the exec route and an agent
// program's sign-in each leave a child that waits for nothing. A runner
// killed with SIGKILL ends none of them (a shell ended by its parent-death
// signal leaves its children, a sign-in has no such signal), and nothing is
// kept across the restart that would name them: the next runner of the same
// home ends them as it starts. What the runner's own script run left in a
// session of its own, out of the run's group, ends when the runner stops.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/marked.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/pidfd.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/agent/session/chat_script_test.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

// A line of sh that leaves a copy of the shell waiting on the FIFO `hold`
// (it execs nothing, so its environment reads whole at any moment), writes
// that copy's pid into `pid_file` and waits for it.
std::string LeaveWaiter(const std::string& hold, const std::string& pid_file) {
  return fmt::format("read x < '{0}' >/dev/null 2>&1 & echo $! > '{1}.tmp' && mv '{1}.tmp' '{1}'; wait", hold,
                     pid_file);
}

// The pid `file` names once it is written; 0 when it never is.
int PidOnceWritten(const std::string& file) {
  if (!testutil::Eventually([&] { return base::Exists(file); }, 60s)) {
    ADD_FAILURE() << file << " was never written";
    return 0;
  }
  return testutil::RecordedPid(file);
}

bool NamesOwner(int pid, const proc::ProcessMark& owner) {
  auto env = base::ReadFile("/proc/" + std::to_string(pid) + "/environ");
  if (!env) return false;
  const auto entries = base::Split(*env, std::string_view("\0", 1));
  return std::find(entries.begin(), entries.end(), "QVL_RUNNER_WORK_OWNER=" + proc::FormatMark(owner)) !=
         entries.end();
}

TEST(RunnerWorkLeftovers, WhatAKilledRunnersWorkLeftEndsAtTheNextStartAndOwnWorkAtTheStop) {
  testutil::TempDir home("runner-work-leftovers-");
  const std::string ws = home.sub("ws");
  ASSERT_NO_FATAL_FAILURE(e2e::CommitFirst(base::Join(ws, "proj"), {{"README", "hi\n"}}));
  const std::string hold = home.sub("hold");
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  // The sign-in program leaves its waiter only when asked to sign in; any
  // other call of it (a look at its version) ends at once.
  const std::string claude = home.sub("claude");
  ASSERT_TRUE(base::WriteFileAtomic(claude,
                                    "#!/bin/sh\n[ \"$1 $2\" = 'auth login' ] || exit 0\n"
                                    "echo 'Visit https://claude.ai/oauth/authorize?code=1 to sign in'\n" +
                                        LeaveWaiter(hold, home.sub("login.pid")) + "\n",
                                    0755));
  std::vector<std::string> bins = e2e::NoAgentBins(home);
  std::erase_if(bins, [](const std::string& e) { return e.starts_with("CLAUDE_BIN="); });
  bins.push_back("CLAUDE_BIN=" + claude);
  bins.push_back("SHELL=/bin/sh");
  const auto options = [&] {
    return e2e::RunnerOptions{
        .home = home.path(), .token = "t", .env = e2e::RunnerEnv(ws, bins), .pipe_stderr = true};
  };
  const auto call = [](const e2e::RunnerProcess& r, std::string method, std::string path, std::string body = "") {
    return e2e::Call(r, "t", std::move(method), std::move(path), std::move(body), 60s);
  };

  auto first = std::make_unique<e2e::RunnerProcess>(options());
  ASSERT_TRUE(first->WaitHealthy());
  const auto first_mark = proc::MarkProcess(first->child().Pid());
  ASSERT_TRUE(first_mark);

  auto script = call(*first, "POST", "/workspaces/proj/script-runs",
                     base::Marshal(base::Json{{"cmd", LeaveWaiter(hold, home.sub("script.pid"))}}));
  ASSERT_EQ(script.status, 201) << script.body;
  auto pair = base::Unmarshal(R"({"name":"wait","flow":{"name":"wait","blocks":[
    {"name":"Wait","kind":"compute","blade":"effect","capabilities":["shell.exec"],
     "out":[{"name":"log","type":"string"}]}]},
   "run":{"lanes":{"name":"here","lanes":[{"id":"shell.local","effects":["shell.exec"]}]},
          "bodies":{"Wait":{"lane":"shell.local","run":""}}}})");
  ASSERT_TRUE(pair);
  (*pair)["run"]["bodies"]["Wait"]["run"] = LeaveWaiter(hold, home.sub("flow.pid"));
  auto put = call(*first, "PUT", "/flows/file?ws=proj", base::Marshal(*pair));
  ASSERT_EQ(put.status, 200) << put.body;
  auto started = call(*first, "POST", "/flows/runs", R"({"name":"wait","ws":"proj"})");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string flow_id = e2e::ParseJson(started)["id"].as_string();
  auto approved = call(*first, "POST", "/flows/runs/" + flow_id + "/approve");
  ASSERT_EQ(approved.status, 200) << approved.body;
  auto login = call(*first, "POST", "/companion/providers/claude/login", "{}");
  ASSERT_LT(login.status, 300) << login.body;
  // A command of the exec route never comes back: the runner is killed
  // while it runs.
  std::jthread exec([&first, body = base::Marshal(base::Json{{"cmd", LeaveWaiter(hold, home.sub("exec.pid"))}})] {
    (void)e2e::Send(*first, "t", "POST", "/workspaces/proj/exec", body, {}, 60s);
  });

  struct Left {
    std::string kind;
    int pid = 0;
    base::Fd fd;
  };
  std::vector<Left> left;
  for (const std::string kind : {"script", "flow", "login", "exec"}) {
    const int pid = PidOnceWritten(home.sub(kind + ".pid"));
    ASSERT_GT(pid, 0) << kind;
    left.push_back(Left{.kind = kind, .pid = pid, .fd = testutil::PidfdOf(pid)});
    ASSERT_GE(left.back().fd.get(), 0) << kind;
  }
  std::vector<std::unique_ptr<testutil::ReleaseOnExit>> release;
  for (const Left& l : left) release.push_back(std::make_unique<testutil::ReleaseOnExit>(hold, l.fd.get()));
  for (const Left& l : left) {
    EXPECT_TRUE(NamesOwner(l.pid, *first_mark)) << "the " << l.kind << " child does not name the runner as its owner";
  }

  ASSERT_TRUE(first->child().Signal(SIGKILL));
  ASSERT_TRUE(first->child().Wait());
  exec.join();
  first.reset();
  for (const Left& l : left) {
    EXPECT_FALSE(testutil::EndsWithin(l.fd, 0)) << "the " << l.kind << " child ended with the runner: nothing to sweep";
  }

  e2e::RunnerProcess second(options());
  ASSERT_TRUE(second.WaitHealthy());
  for (const Left& l : left) {
    EXPECT_TRUE(testutil::EndsWithin(l.fd, 20'000)) << "the " << l.kind << " child of the killed runner outlived the next one's start";
  }

  // A script run of the runner's own leaves a child in a session of its
  // own, which the end of the run's group does not reach.
  const std::string own_pid = home.sub("own.pid");
  auto own = call(second, "POST", "/workspaces/proj/script-runs",
                  base::Marshal(base::Json{{"cmd", fmt::format("setsid cat '{0}' </dev/null >/dev/null 2>&1 & echo $! > "
                                                               "'{1}.tmp' && mv '{1}.tmp' '{1}'; wait",
                                                               hold, own_pid)}}));
  ASSERT_EQ(own.status, 201) << own.body;
  const int own_child = PidOnceWritten(own_pid);
  ASSERT_GT(own_child, 0);
  base::Fd own_fd = testutil::PidfdOf(own_child);
  ASSERT_GE(own_fd.get(), 0);
  testutil::ReleaseOnExit release_own{hold, own_fd.get()};
  const std::string said = second.Stop();
  EXPECT_TRUE(base::Contains(said, "process(es) that the work of an earlier runner left running")) << said;
  EXPECT_TRUE(testutil::EndsWithin(own_fd, 20'000)) << "the script run's own child outlived the runner's stop";
}

// The product's own agent runs inside the runner: its shell command ends
// with the runner's thread, what the command started does not, and no
// agent process of the run carries the run's mark.
TEST(RunnerWorkLeftovers, WhatTheRunnersOwnAgentsCommandStartedEndsAtTheNextStart) {
  testutil::TempDir home("runner-agent-leftovers-");
  const std::string ws = home.sub("ws");
  ASSERT_NO_FATAL_FAILURE(e2e::CommitFirst(base::Join(ws, "proj"), {{"README", "hi\n"}}));
  const std::string hold = home.sub("hold");
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  const std::string pid_file = home.sub("agent.pid");
  session::testing::ChatScript model;
  model.Push(session::testing::Ask(
      {{"c1", "run_command", base::Marshal(base::Json{{"command", LeaveWaiter(hold, pid_file)}, {"why", "to wait"}})}},
      "Waiting."));
  const std::vector<std::string> env =
      e2e::RunnerEnv(ws, e2e::NoAgentBins(home),
                     {"QUORVEL_LLM_MODEL=local/coder", "LOCAL_LLM_URL=" + model.URL(), "QUORVEL_LLM_KEY=sk-ant-x",
                      "QUORVEL_M2M_TOKEN=m2m"});
  auto first = std::make_unique<e2e::RunnerProcess>(
      e2e::RunnerOptions{.home = home.path(), .token = "t", .env = env, .pipe_stderr = true});
  ASSERT_TRUE(first->WaitHealthy());
  auto created = e2e::Call(*first, "t", "POST", "/runs",
                           R"({"repoId":"proj","driver":"api-byok","isolation":"inplace","scope":{"instruction":"wait"}})");
  ASSERT_EQ(created.status, 200) << created.body;
  const int pid = PidOnceWritten(pid_file);
  ASSERT_GT(pid, 0);
  base::Fd fd = testutil::PidfdOf(pid);
  ASSERT_GE(fd.get(), 0);
  testutil::ReleaseOnExit release{hold, fd.get()};

  ASSERT_TRUE(first->child().Signal(SIGKILL));
  ASSERT_TRUE(first->child().Wait());
  first.reset();
  EXPECT_FALSE(testutil::EndsWithin(fd, 0)) << "the command's child ended with the runner: nothing to sweep";
  e2e::RunnerProcess second(e2e::RunnerOptions{.home = home.path(), .token = "t", .env = env, .pipe_stderr = true});
  ASSERT_TRUE(second.WaitHealthy());
  EXPECT_TRUE(testutil::EndsWithin(fd, 20'000)) << "the agent command's child of the killed runner outlived the next start";
}

}  // namespace
}  // namespace qvl
