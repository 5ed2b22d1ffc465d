// The built runner and what a commit's hook started: a runner killed while
// the hook runs leaves the hook's child running (git ends on its signal,
// what git started does not), and the next runner of the same home ends it
// as it starts; what the hook of its own commit left ends when it stops.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/marked.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/pidfd.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

TEST(RunnerGitLeftovers, WhatACommitsHookStartedEndsAtTheNextRunnersStartOrWhenItsOwnStops) {
  testutil::TempDir home("runner-git-leftovers-");
  const std::string repo = home.sub("ws/r");
  ASSERT_NO_FATAL_FAILURE(e2e::CommitFirst(repo, {{"a.txt", "one\n"}}));
  // The runner's own commits take the identity the repository names.
  e2e::Git(repo, {"config", "user.name", "T"});
  e2e::Git(repo, {"config", "user.email", "t@example.com"});
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo, "a.txt"), "two\n", 0644));
  const std::string ready = home.sub("ready");
  const std::string hold = home.sub("hold");
  const std::string child_pid = home.sub("child.pid");
  const std::string git_pid = home.sub("git.pid");
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  // The hook starts a child that reads the FIFO nobody writes, and waits.
  // The child is a copy of the hook's shell that execs nothing, so that its
  // environment reads whole at any moment.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo, ".git", "hooks", "pre-commit"),
                                    "#!/bin/sh\necho $PPID > '" + git_pid + "'\nread x < '" + hold +
                                        "' >/dev/null 2>&1 &\necho $! > '" + child_pid + "'\necho held > '" +
                                        ready + "'\nwait\n",
                                    0755));
  base::Fd ready_fd(::open(ready.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(ready_fd.get(), 0);

  auto first = std::make_unique<e2e::RunnerProcess>(e2e::WithoutMachineAgents(home, "t"));
  ASSERT_TRUE(first->WaitHealthy());
  const auto first_mark = proc::MarkProcess(first->child().Pid());
  ASSERT_TRUE(first_mark);
  // The commit never comes back: the runner is killed while its hook runs.
  std::jthread commit([&first] {
    (void)e2e::Send(*first, "t", "POST", "/workspaces/r/git/commit", R"({"message":"two"})", {}, 60s);
  });
  ASSERT_TRUE(testutil::ReadableBeforeEnd(ready_fd.get(), testutil::PidfdOf(first->child().Pid()), 60'000))
      << "the runner ended before the commit's hook ran";
  base::Fd git_fd = testutil::PidfdOf(testutil::RecordedPid(git_pid));
  ASSERT_GE(git_fd.get(), 0);
  const int child = testutil::RecordedPid(child_pid);
  base::Fd child_fd = testutil::PidfdOf(child);
  ASSERT_GE(child_fd.get(), 0);
  testutil::ReleaseOnExit release{hold, child_fd.get()};
  {
    auto env = base::ReadFile("/proc/" + std::to_string(child) + "/environ");
    ASSERT_TRUE(env);
    const auto entries = base::Split(*env, std::string_view("\0", 1));
    EXPECT_NE(std::find(entries.begin(), entries.end(), "QVL_RUNNER_WORK_OWNER=" + proc::FormatMark(*first_mark)),
              entries.end())
        << "the hook's child does not name the runner as its owner: "
        << base::ReplaceAll(*env, std::string_view("\0", 1), " ");
  }

  ASSERT_TRUE(first->child().Signal(SIGKILL));
  ASSERT_TRUE(first->child().Wait());
  commit.join();
  // git ends on its signal (and takes its lock away); the next runner
  // starts after that, as it would after a restart.
  ASSERT_TRUE(testutil::EndsWithin(git_fd, 20'000)) << "git ran on after the runner that started it died";
  EXPECT_FALSE(testutil::EndsWithin(child_fd, 0)) << "the hook's child ended with the runner: nothing is left to sweep";

  e2e::RunnerProcess second(e2e::RunnerOptions{.home = home.path(),
                                               .token = "t",
                                               .env = e2e::RunnerEnv(home.sub("ws"), e2e::NoAgentBins(home)),
                                               .pipe_stderr = true});
  ASSERT_TRUE(second.WaitHealthy());
  EXPECT_TRUE(testutil::EndsWithin(child_fd, 20'000)) << "the hook's child of the killed runner outlived the next one's start";

  // A hook of the runner's own commit leaves a child in a session of its
  // own, out of git's group, and ends: the commit is done, the child runs
  // on until the runner stops.
  const std::string own_pid = home.sub("own.pid");
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo, ".git", "hooks", "pre-commit"),
                                    "#!/bin/sh\nsetsid cat '" + hold + "' </dev/null >/dev/null 2>&1 &\necho $! > '" +
                                        own_pid + "'\n",
                                    0755));
  auto committed = e2e::Send(second, "t", "POST", "/workspaces/r/git/commit", R"({"message":"two"})", {}, 60s);
  ASSERT_TRUE(committed) << committed.error().Message();
  ASSERT_EQ(committed->status, 200) << committed->body;
  base::Fd own_fd = testutil::PidfdOf(testutil::RecordedPid(own_pid));
  ASSERT_GE(own_fd.get(), 0);
  testutil::ReleaseOnExit release_own{hold, own_fd.get()};
  EXPECT_FALSE(testutil::EndsWithin(own_fd, 0)) << "the hook's child ended with the commit: nothing is left to sweep";
  const std::string said = second.Stop();
  EXPECT_TRUE(base::Contains(said, "process(es) that the work of an earlier runner left running")) << said;
  EXPECT_TRUE(testutil::EndsWithin(own_fd, 20'000)) << "the hook's child of the runner's own commit outlived the runner";
}

}  // namespace
}  // namespace qvl
