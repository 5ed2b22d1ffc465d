#include "runner/internal/git/gitrun/gitrun.hpp"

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
#include <fstream>
#include <thread>
#include <vector>

#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/proc/marked.hpp"
#include "platform/sys/toolpath.hpp"
#include "platform/testutil/pidfd.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gittest/gittest.hpp"
#include "runner/internal/core/spawns/spawns.hpp"
#include "runner/internal/core/workmark/workmark.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::gitrun {
namespace {

using std::chrono::seconds;

// Puts the hooks back as they were at the end of a test.
struct HookReset {
  ~HookReset() {
    setGitIdentityResolver(nullptr);
    setGitCredentialStep(nullptr);
    setSSHKnownHostsEnv(nullptr);
    setShownTextMask(nullptr);
  }
};

// The environment git hands an alias that runs a shell: what the child saw.
std::string childEnv(const std::string& dir, const std::vector<std::string>& extra = {}) {
  Exec e = gitExecEnv(Context::Background(), dir, seconds(10), extra, {"-c", "alias.showenv=!env", "showenv"});
  EXPECT_TRUE(e.ok()) << (e.error ? e.error->Message() : "");
  return e.out;
}

bool hasLine(const std::string& text, std::string_view line) {
  for (const auto& l : base::Split(text, "\n")) {
    if (l == line) return true;
  }
  return false;
}

TEST(GitExecEnv, FixedEnvironmentCredentialsStrippedCallerWins) {
  gittest::Repo repo;
  testutil::ScopedEnv env;
  env.Set("TERMINAL_TOKEN", "secret-runner-token");
  env.Set("GIT_EDITOR", "vim");
  env.Set("LC_ALL", "de_DE.UTF-8");
  const std::string seen = childEnv(repo.path(), {"LC_ALL=POSIX", "QVL_EXTRA=1"});
  EXPECT_TRUE(hasLine(seen, "GIT_TERMINAL_PROMPT=0"));
  EXPECT_TRUE(hasLine(seen, "GIT_OPTIONAL_LOCKS=0"));
  EXPECT_TRUE(hasLine(seen, "GIT_EDITOR=true"));
  EXPECT_TRUE(hasLine(seen, "GIT_SEQUENCE_EDITOR=true"));
  EXPECT_TRUE(hasLine(seen, "GIT_FLUSH=0"));
  EXPECT_TRUE(hasLine(seen, "LC_ALL=POSIX"));  // the caller's entry overrides the fixed one
  EXPECT_TRUE(hasLine(seen, "QVL_EXTRA=1"));
  EXPECT_FALSE(base::Contains(seen, "secret-runner-token"));
  EXPECT_FALSE(hasLine(seen, "GIT_EDITOR=vim"));
}

// A runner started by git itself (from a hook or an alias) has GIT_DIR,
// GIT_WORK_TREE and GIT_INDEX_FILE in its environment: every run still
// works on the repository of its own folder, and a caller's own index and
// the settings given as variables still count.
TEST(GitExecEnv, RepositoryOfTheRunnersEnvironmentIsNotTheRunsRepository) {
  gittest::Repo repo;
  repo.Identify();
  repo.Write("a.txt", "one\n");
  repo.Commit("first");
  gittest::Repo other;
  other.Identify();
  other.Write("b.txt", "other\n");
  const std::string other_head = other.Commit("other");
  const std::string own_index = repo.Beside("own-index");
  {
    testutil::ScopedEnv env;
    env.Set("GIT_DIR", base::Join(other.path(), ".git"));
    env.Set("GIT_WORK_TREE", other.path());
    env.Set("GIT_INDEX_FILE", base::Join(other.path(), ".git", "index"));
    env.Set("GIT_OBJECT_DIRECTORY", base::Join(other.path(), ".git", "objects"));
    // Settings given as variables name no repository: they still count.
    env.Set("GIT_CONFIG_COUNT", "1");
    env.Set("GIT_CONFIG_KEY_0", "qvltest.kept");
    env.Set("GIT_CONFIG_VALUE_0", "yes");
    Text kept = gitOut(Context::Background(), repo.path(), seconds(10), {"config", "--get", "qvltest.kept"});
    EXPECT_EQ(kept.text, "yes");
    Text top = gitOut(Context::Background(), repo.path(), seconds(10), {"rev-parse", "--show-toplevel"});
    ASSERT_TRUE(top.ok()) << top.error->Message();
    EXPECT_EQ(top.text, *base::EvalSymlinks(repo.path()));
    repo.Write("a.txt", "two\n");
    ASSERT_TRUE(gitRun(Context::Background(), repo.path(), seconds(10), {"add", "-A"}));
    Exec commit = gitExecEnv(Context::Background(), repo.path(), seconds(10), {},
                             {"commit", "-q", "-m", "from the runner"});
    ASSERT_TRUE(commit.ok()) << commit.err;
    Exec read = gitExecEnv(Context::Background(), repo.path(), seconds(10), {"GIT_INDEX_FILE=" + own_index},
                           {"read-tree", "HEAD"});
    ASSERT_TRUE(read.ok()) << read.err;
  }
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%s"}), "from the runner");
  EXPECT_EQ(repo.Git({"status", "--porcelain"}), "");
  EXPECT_EQ(other.Git({"rev-parse", "HEAD"}), other_head);
  EXPECT_EQ(other.Git({"status", "--porcelain"}), "");
  EXPECT_TRUE(base::Exists(own_index));
}

// A person's log.showSignature makes git print a check of each signed
// commit among a log's lines; the runner's runs read only what they ask
// for, and a run that asks for the check still gets it.
TEST(GitExecEnv, SignatureChecksOnlyWhenAsked) {
  gittest::Repo repo;
  repo.Identify();
  ASSERT_NO_FATAL_FAILURE(repo.SignWithANewKey());
  repo.Git({"commit", "-q", "-S", "--allow-empty", "-m", "first"});
  repo.Git({"commit", "-q", "-S", "--allow-empty", "-m", "second"});
  repo.Git({"config", "log.showSignature", "true"});
  ASSERT_NE(repo.Git({"log", "--format=%s"}), "second\nfirst");  // git itself prints the checks
  Text log = gitOut(Context::Background(), repo.path(), seconds(10), {"log", "--format=%s"});
  ASSERT_TRUE(log.ok()) << log.error->Message();
  EXPECT_EQ(log.text, "second\nfirst");
  Text asked = gitOut(Context::Background(), repo.path(), seconds(10), {"log", "-1", "--show-signature", "--format=%s"});
  EXPECT_NE(asked.text, "second");
  EXPECT_TRUE(base::HasSuffix(asked.text, "\nsecond")) << asked.text;
}

TEST(GitExecLow, SameEnvironmentWholeOrStreamed) {
  gittest::Repo repo;
  testutil::ScopedEnv env;
  env.Set("TERMINAL_TOKEN", "secret-runner-token");
  Exec whole = gitExecLow(Context::Background(), repo.path(), seconds(10), {"-c", "alias.showenv=!env", "showenv"});
  ASSERT_TRUE(whole.ok()) << (whole.error ? whole.error->Message() : "");
  EXPECT_TRUE(hasLine(whole.out, "GIT_TERMINAL_PROMPT=0"));
  EXPECT_FALSE(base::Contains(whole.out, "secret-runner-token"));

  std::string seen;
  const OutputSink sink = [&](std::string_view chunk) {
    seen.append(chunk);
    return true;
  };
  Exec streamed = gitExecLow(Context::Background(), repo.path(), seconds(10), {"rev-parse", "--git-dir"}, &sink);
  ASSERT_TRUE(streamed.ok());
  EXPECT_TRUE(streamed.out.empty());
  EXPECT_EQ(base::TrimSpace(seen), ".git");
}

TEST(GitExecEnv, FailureNamesSubcommandAndKeepsOutput) {
  gittest::Repo repo;
  Exec e = gitExecEnv(Context::Background(), repo.path(), seconds(10), {},
                      {"-C", repo.path(), "-c", "k.v=1", "rev-parse", "--verify", "nope"});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.exit_code, 128);
  EXPECT_TRUE(Is(*e.error, ErrExitStatus));
  EXPECT_TRUE(base::HasPrefix(e.error->Message(), "git rev-parse: fatal: "));
  EXPECT_TRUE(base::HasSuffix(e.error->Message(), ": exit status 128")) << e.error->Message();
  EXPECT_FALSE(e.err.empty());

  // gitOut keeps its text beside the error.
  Text t = gitOut(Context::Background(), repo.path(), seconds(10), {"rev-parse", "--verify", "nope"});
  EXPECT_FALSE(t.ok());
}

// git's text can carry a credential: an address it repeats with the token
// in its query, the lines of a hook that echoes one. With the mask
// installed the message of the failed run hides it while the streams keep
// what git wrote; without one the message is as git wrote it.
TEST(ShownTextMask, TheMessageOfAFailedRunHidesATokenGitPrinted) {
  const std::string token = "ghp_0123456789abcdefABCDEFGH";
  gittest::Repo repo;
  repo.Identify();
  ASSERT_TRUE(base::MkdirAll(repo.path() + "/.git/hooks", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(repo.path() + "/.git/hooks/pre-commit",
                                    "#!/bin/sh\necho \"signing in with GH_TOKEN=" + token + "\" >&2\nexit 1\n", 0755));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string said;  // what of git's text the message must keep
  } cases[] = {
      // Nothing listens on port 1 of the loopback: git fails at once.
      {"address", {"ls-remote", "https://127.0.0.1:1/o/r.git?access_token=" + token}, "unable to access"},
      {"hook", {"commit", "--allow-empty", "-m", "x"}, "signing in with GH_TOKEN="},
  };
  HookReset reset;
  for (const bool masked : {true, false}) {
    setShownTextMask(masked ? ShownTextMask([](std::string_view t) { return secretmask::Mask(t).text; }) : nullptr);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (masked ? " masked" : " unmasked"));
      Exec e = gitExecEnv(Context::Background(), repo.path(), seconds(30), {}, c.args);
      ASSERT_FALSE(e.ok());
      const std::string msg = e.error->Message();
      EXPECT_TRUE(Is(*e.error, ErrExitStatus)) << msg;
      EXPECT_TRUE(base::HasPrefix(msg, "git " + c.args.front() + ": ")) << msg;
      EXPECT_TRUE(base::Contains(msg, c.said)) << msg;
      EXPECT_EQ(base::Contains(msg, token), !masked) << msg;
      EXPECT_EQ(base::Contains(msg, secretmask::kMarker), masked) << msg;
      EXPECT_TRUE(base::Contains(e.err, token)) << e.err;
    }
  }
  EXPECT_EQ(shownText("GH_TOKEN=" + token), "GH_TOKEN=" + token);
}

TEST(GitExecEnv, AGitThatNeverStartedSaysWhyWithoutAnEmptyPiece) {
  testutil::TempDir tmp("gitrun");
  const std::string missing = tmp.sub("missing");
  Exec e = gitExecEnv(Context::Background(), missing, seconds(10), {}, {"status"});
  ASSERT_FALSE(e.ok());
  ASSERT_TRUE(e.error);
  EXPECT_EQ(e.error->Message(), "git status: chdir " + missing + ": no such file or directory");
}

TEST(GitExecEnv, NamesAndLabels) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
    std::string label;
  } cases[] = {
      {{}, "command", "git"},
      {{"-C", "sub", "-c", "k=v", "status"}, "status", "git status"},
      {{"--git-dir", "x", "log"}, "log", "git x"},
      {{"--work-tree", "w", "--bare", "diff"}, "diff", "git w"},
      {{"--no-pager"}, "command", "git"},
      {{"", "x"}, "", "git "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subcommandName(c.args), c.name) << base::Join(c.args, " ");
    EXPECT_EQ(spawnLabel(c.args), c.label) << base::Join(c.args, " ");
  }
}

TEST(GitExecEnv, CountsTheSpawn) {
  gittest::Repo repo;
  const auto before = spawns::Default().Snapshot().total["git ls-files"];
  (void)gitOut(Context::Background(), repo.path(), seconds(10), {"-c", "a.b=c", "ls-files"});
  EXPECT_EQ(spawns::Default().Snapshot().total["git ls-files"], before + 1);
}

TEST(GitExecEnv, EmptyArgumentsRunTheBareExecutable) {
  Exec e = gitExecEnv(Context::Background(), "", seconds(10), {}, {});
  ASSERT_FALSE(e.ok());  // bare git prints its usage and exits 1
  EXPECT_TRUE(base::HasPrefix(e.error->Message(), "git command: usage: git")) << e.error->Message();
}

TEST(GitExecEnv, TimeLimitEndsTheRun) {
  gittest::Repo repo;
  const auto start = std::chrono::steady_clock::now();
  Exec e = gitExecEnv(Context::Background(), repo.path(), std::chrono::milliseconds(200), {},
                      {"-c", "alias.wait=!sleep 30", "wait"});
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(Is(*e.error, ErrDeadlineExceeded)) << e.error->Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
}

// git that has ended while something it started in a session of its own
// (an ssh master, a credential daemon) still holds its output: the run
// waits 3 s more for the output, then ends and fails with what git wrote,
// instead of waiting out its whole limit (or, streamed, for as long as the
// holder runs).
TEST(GitExecEnv, OutputHeldPastGitsEndIsGivenUpAfterTheWaitDelay) {
  gittest::Repo repo;
  testutil::TempDir tmp;
  const std::string pid_file = tmp.sub("held.pid");
  const std::vector<std::string> args = {
      "-c", "alias.bg=!setsid sh -c 'echo $$ > " + pid_file + "; exec sleep 25' & echo out", "bg"};
  const auto end_holder = [&] {
    if (auto pid = base::ReadFile(pid_file)) ::kill(std::stoi(*pid), SIGKILL);
    (void)base::Remove(pid_file);
  };
  {
    const auto start = std::chrono::steady_clock::now();
    Exec e = gitExecEnv(Context::Background(), repo.path(), seconds(20), {}, args);
    const auto took = std::chrono::steady_clock::now() - start;
    end_holder();
    ASSERT_FALSE(e.ok());
    EXPECT_FALSE(Is(*e.error, ErrDeadlineExceeded)) << e.error->Message();
    EXPECT_EQ(base::TrimSpace(e.out), "out");
    EXPECT_LT(took, seconds(10)) << "the run waited for the process git left behind";
  }
  {
    std::string streamed;
    const auto start = std::chrono::steady_clock::now();
    Exec e = gitExecStream(Context::Background(), repo.path(), seconds(20), {}, args, [&](std::string_view chunk) {
      streamed += chunk;
      return true;
    });
    const auto took = std::chrono::steady_clock::now() - start;
    end_holder();
    EXPECT_FALSE(e.ok());
    EXPECT_EQ(base::TrimSpace(streamed), "out");
    EXPECT_LT(took, seconds(10)) << "the streamed run waited for the process git left behind";
  }
}

// One commit of a.txt, and a change to it waiting for the next: what a
// commit with a hook is tried on.
void withAChangeToCommit(const gittest::Repo& repo) {
  repo.Identify();
  repo.Write("a.txt", "one\n");
  repo.Git({"add", "a.txt"});
  repo.Git({"commit", "-qm", "one"});
  repo.Write("a.txt", "two\n");
}

// git runs on a thread that waits for it, so that thread ends first only
// when the whole process dies: git is then ended with a signal it cleans up
// on, and no index.lock is left to block every later commit. Here the
// commit's hook holds git while the process that ran it dies.
TEST(GitExecEnv, GitEndsAndLeavesNoLockWhenTheProcessThatRanItDies) {
  gittest::Repo repo;
  withAChangeToCommit(repo);
  const std::string ready = repo.Beside("ready");
  const std::string hold = repo.Beside("hold");
  const std::string git_pid = repo.Beside("git.pid");
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  const std::string hook = base::Join(repo.path(), ".git", "hooks", "pre-commit");
  ASSERT_TRUE(base::WriteFileAtomic(hook,
                                    "#!/bin/sh\necho $PPID > '" + git_pid + "'\necho held > '" + ready +
                                        "'\nexec cat '" + hold + "' >/dev/null\n",
                                    0755));
  const std::string lock = base::Join(repo.path(), ".git", "index.lock");

  EXPECT_EXIT(
      {
        std::jthread runner([&] {
          (void)gitExecEnv(Context::Background(), repo.path(), seconds(60), {}, {"commit", "-qam", "two"});
          std::ofstream(ready) << "git ended before its hook held it\n";
        });
        // The hook runs, so git holds the index lock.
        std::ifstream in(ready);
        std::string line;
        std::getline(in, line);
        std::_Exit(line == "held" && base::Exists(lock) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");

  auto pid_text = base::ReadFile(git_pid);
  ASSERT_TRUE(pid_text);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(*pid_text), 0));
  const bool already_gone = pidfd < 0 && errno == ESRCH;
  ASSERT_TRUE(pidfd >= 0 || already_gone) << "pidfd_open: " << std::strerror(errno);
  // Without a signal git would wait on its hook for as long as that runs.
  pollfd gone{.fd = pidfd, .events = POLLIN, .revents = 0};
  const bool ended = already_gone || ::poll(&gone, 1, 20'000) == 1;
  if (pidfd >= 0) ::close(pidfd);
  // The hook is let go either way (and with it a git still waiting).
  if (int w = ::open(hold.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); w >= 0) ::close(w);
  EXPECT_TRUE(ended) << "git ran on after the process that started it died";
  EXPECT_FALSE(base::Exists(lock));
}

// The entries of the starting environment of process `pid`.
std::vector<std::string> environOf(int pid) {
  auto env = base::ReadFile("/proc/" + std::to_string(pid) + "/environ");
  EXPECT_TRUE(env) << pid;
  return env ? base::Split(*env, std::string_view("\0", 1)) : std::vector<std::string>();
}

// A runner's sweep of the git runs of `home`: how many processes it ended.
int sweep(const std::string& home) { return proc::EndMarkedUnownedEach({workmark::Left(home)})[0]; }

// A commit's hook starts a child and waits for it; the process that ran the
// commit is killed: git ends on its signal, the hook's child runs on. The
// child carries its home's mark and names the process that ran git as its
// owner. A sweep of that home leaves it to that process while it lives,
// one of another home never touches it, and once the process is gone the
// sweep ends it.
TEST(RunMark, WhatAGitRunLeftEndsAtTheSweepOfItsHomeOnceItsOwnerIsGone) {
  gittest::Repo repo;
  withAChangeToCommit(repo);
  testutil::TempDir home("gitrun-home-");
  testutil::TempDir other_home("gitrun-other-home-");
  const std::string ready = repo.Beside("ready");
  const std::string hold = repo.Beside("hold");
  const std::string child_pid = repo.Beside("child.pid");
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  // The hook's child reads a FIFO nobody writes; it is a copy of the
  // hook's shell that execs nothing, so that its environment reads whole
  // at any moment.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo.path(), ".git", "hooks", "pre-commit"),
                                    "#!/bin/sh\nread x < '" + hold + "' >/dev/null 2>&1 &\necho $! > '" + child_pid +
                                        "'\necho held > '" + ready + "'\nwait\n",
                                    0755));
  // Opened before the hook writes, and polled beside the host: a host that
  // ends without running the hook fails the test instead of holding it.
  base::Fd ready_fd(::open(ready.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(ready_fd.get(), 0);

  proc::Command host_cmd{.argv = {base::BuiltPath("QVL_GITRUN_HOST"), repo.path(), "commit", "-qam", "two"},
                         .env = proc::SetEnv(proc::ChildEnv(), "HOME", home.path())};
  auto host = proc::Start(Context::Background(), host_cmd, proc::StartOptions{});
  ASSERT_TRUE(host) << host.error().Message();
  const auto host_mark = proc::MarkProcess(host->Pid());
  ASSERT_TRUE(host_mark);
  ASSERT_TRUE(testutil::ReadableBeforeEnd(ready_fd.get(), testutil::PidfdOf(host->Pid()), 60'000))
      << "the host ended before the hook held git";
  const int child = testutil::RecordedPid(child_pid);
  base::Fd child_fd = testutil::PidfdOf(child);
  ASSERT_GE(child_fd.get(), 0);
  // The child is let go however the test ends.
  testutil::ReleaseOnExit release{hold, child_fd.get()};

  const std::vector<std::string> env = environOf(child);
  EXPECT_NE(std::find(env.begin(), env.end(), workmark::Mark(home.path())), env.end()) << "the hook's child has no mark";
  EXPECT_NE(std::find(env.begin(), env.end(), std::string(workmark::kOwner) + "=" + proc::FormatMark(*host_mark)), env.end())
      << "the hook's child does not name the process that ran git";

  // Another runner of the home starts while the one that ran git lives.
  EXPECT_EQ(sweep(home.path()), 0);
  EXPECT_FALSE(testutil::EndsWithin(child_fd, 0)) << "the sweep ended what a live runner holds";

  ASSERT_TRUE(host->Signal(SIGKILL));
  ASSERT_TRUE(host->Wait());
  EXPECT_EQ(sweep(other_home.path()), 0);
  EXPECT_FALSE(testutil::EndsWithin(child_fd, 0)) << "a sweep of another home ended the hook's child";
  EXPECT_GE(sweep(home.path()), 1);
  EXPECT_TRUE(testutil::EndsWithin(child_fd, 20'000)) << "the hook's child outlived the sweep";
}

// Worktree commands on this runner take turns, other commands do not: a
// stand-in git logs when each command starts and ends.
TEST(GitExecEnv, WorktreeCommandsTakeTurns) {
  testutil::TempDir bin;
  const std::string log = base::Join(bin.path(), "log");
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(bin.path(), "git"),
                                    "#!/bin/sh\necho start >> '" + log + "'\n/bin/sleep 0.3\necho end >> '" + log + "'\n",
                                    0755));
  testutil::ScopedEnv env;
  env.Set("PATH", bin.path());
  // The most commands that ran at once, of three started together.
  const auto most_at_once = [&](const std::string& sub) {
    (void)base::WriteFileAtomic(log, "", 0644);
    {
      std::vector<std::jthread> runs;
      for (int i = 0; i < 3; ++i) {
        runs.emplace_back([&] {
          Text t = gitOut(Context::Background(), bin.path(), seconds(20), {sub, "add"});
          EXPECT_TRUE(t.ok()) << (t.error ? t.error->Message() : "");
        });
      }
    }
    int now = 0;
    int most = 0;
    for (const auto& line : base::Split(base::TrimSpace(base::ReadFile(log).value_or("")), "\n")) {
      now += line == "start" ? 1 : -1;
      most = std::max(most, now);
    }
    return most;
  };
  EXPECT_EQ(most_at_once("worktree"), 1);
  EXPECT_GT(most_at_once("status"), 1);
}

TEST(GitExecEnv, GitMissingFromPathAnswers424) {
  testutil::TempDir empty;
  testutil::ScopedEnv env;
  env.Set("PATH", empty.path());
  const auto before = spawns::Default().Snapshot().total["git status"];
  Text t = gitOut(Context::Background(), "", seconds(5), {"status"});
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(Is(*t.error, sys::toolpath::ErrNoGit));
  EXPECT_EQ(t.error->Message(), "git status: git is not installed on this machine");
  EXPECT_EQ(spawns::Default().Snapshot().total["git status"], before);  // nothing started, nothing counted
  net::ResponseRecorder w;
  EXPECT_TRUE(writeMachineSetupErr(w, *t.error));
  EXPECT_EQ(w.Code(), 424);
  EXPECT_EQ(w.Body(),
            "{\"error\":\"git_missing\",\"message\":\"Git is needed to create and open projects, and it is not "
            "installed on this computer.\"}\n");

  net::ResponseRecorder tools;
  EXPECT_TRUE(writeMachineSetupErr(tools, Wrap(Error(sys::toolpath::ErrNoCommandLineTools), "git clone")));
  EXPECT_EQ(tools.Code(), 424);
  EXPECT_TRUE(base::Contains(tools.Body(), "\"error\":\"command_line_tools_missing\"")) << tools.Body();

  net::ResponseRecorder other;
  EXPECT_FALSE(writeMachineSetupErr(other, Error("git status: fatal: x: exit status 128")));
  EXPECT_TRUE(other.Body().empty());
}

TEST(GitExecEnv, DeveloperToolsMessageBecomesTheirError) {
  gittest::Repo repo;
  Exec e = gitExecEnv(Context::Background(), repo.path(), seconds(10), {},
                      {"-c", "alias.x=!echo 'xcrun: error: invalid active developer path' >&2; exit 1", "x"});
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(Is(*e.error, sys::toolpath::ErrNoCommandLineTools));
  EXPECT_EQ(e.error->Message(), "git x: Xcode Command Line Tools are not installed");
}

TEST(GitText, TrimmedOutputOrTheFailure) {
  gittest::Repo repo;
  auto inside = gitText(Context::Background(), repo.path(), seconds(10), {"rev-parse", "--is-inside-work-tree"});
  ASSERT_TRUE(inside.has_value()) << inside.error().Message();
  EXPECT_EQ(*inside, "true");
  auto missing = gitText(Context::Background(), repo.path(), seconds(10), {"rev-parse", "--verify", "nope"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrExitStatus));
  EXPECT_TRUE(base::HasPrefix(missing.error().Message(), "git rev-parse: fatal: ")) << missing.error().Message();
}

TEST(GitRun, SuccessOrTheSameFailureAsGitText) {
  gittest::Repo repo;
  EXPECT_TRUE(gitRun(Context::Background(), repo.path(), seconds(10), {"rev-parse", "--git-dir"}).has_value());
  auto failed = gitRun(Context::Background(), repo.path(), seconds(10), {"rev-parse", "--verify", "nope"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(Is(failed.error(), ErrExitStatus));
  auto text = gitText(Context::Background(), repo.path(), seconds(10), {"rev-parse", "--verify", "nope"});
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(failed.error().Message(), text.error().Message());
}

TEST(GitDiffOut, ExitOneIsSuccessOtherFailuresAreNot) {
  gittest::Repo repo;
  repo.Write("a.txt", "one\n");
  repo.Write("b.txt", "two\n");
  auto diff = gitDiffOut(Context::Background(), repo.path(), {"diff", "--no-index", "a.txt", "b.txt"});
  ASSERT_TRUE(diff.has_value()) << diff.error().Message();
  EXPECT_TRUE(base::Contains(*diff, "+two"));
  auto bad = gitDiffOut(Context::Background(), repo.path(), {"-c", "alias.x=!echo out; exit 2", "x"});
  EXPECT_FALSE(bad.has_value());
}

// git diff takes a repository git refuses to read (owned by another user)
// for no repository and says "Not a git repository": the failure names the
// refusal instead. A folder that is no repository still says so.
TEST(GitDiffOut, ARefusedRepositoryIsNamedAsRefusedNotAsNoRepository) {
  gittest::Repo repo;
  repo.Write("a.txt", "one\n");
  repo.Commit("first");
  const std::string plain = repo.Beside("plain");
  ASSERT_TRUE(base::MkdirAll(plain, 0755));
  auto none = gitDiffOut(Context::Background(), plain, {"diff", "HEAD", "--"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Contains(none.error().Message(), "Not a git repository")) << none.error().Message();
  if (!repo.GiveToAnotherUser()) GTEST_SKIP() << "cannot give files to another user here";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"diff", "HEAD", "--"}, std::vector<std::string>{"diff", "--name-only", "-z"}}) {
    auto refused = gitDiffOut(Context::Background(), repo.path(), args);
    ASSERT_FALSE(refused) << args[1];
    const std::string msg = refused.error().Message();
    EXPECT_TRUE(base::HasPrefix(msg, "git diff: ")) << msg;
    EXPECT_TRUE(base::Contains(msg, "dubious ownership")) << msg;
    EXPECT_FALSE(base::Contains(msg, "Not a git repository")) << msg;
  }
}

// A person's external diff tool and forced colours are for their screen:
// every form of the patch the runner reads is git's own, plain.
TEST(GitDiffOut, PatchIsGitsOwnWhateverThePersonsDiffToolAndColours) {
  gittest::Repo repo;
  repo.Write("a.txt", "one\n");
  repo.Commit("first");
  repo.Write("a.txt", "two\n");
  repo.Commit("second");
  repo.Write("a.txt", "three\n");
  repo.Write("new.txt", "fresh\n");
  const std::string tool = repo.Beside("tool.sh");
  ASSERT_TRUE(testutil::WriteFixture(tool, "#!/bin/sh\necho FROM-THE-TOOL \"$1\"\n", 0755));
  repo.Git({"config", "diff.external", tool});
  repo.Git({"config", "color.ui", "always"});
  repo.Git({"config", "diff.mnemonicPrefix", "true"});
  testutil::ScopedEnv env;
  env.Set("GIT_EXTERNAL_DIFF", tool);
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"diff", "HEAD"}, "+++ b/a.txt\n@@ -1 +1 @@\n-two\n+three"},
      {{"diff", "HEAD", "--", "a.txt"}, "--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-two\n+three"},
      {{"diff", "HEAD~1..HEAD"}, "+++ b/a.txt\n@@ -1 +1 @@\n-one\n+two"},
      {{"diff", "--no-index", "--", "/dev/null", "new.txt"}, "+++ b/new.txt\n@@ -0,0 +1 @@\n+fresh"},
  };
  for (const auto& c : cases) {
    auto diff = gitDiffOut(Context::Background(), repo.path(), c.args);
    ASSERT_TRUE(diff.has_value()) << c.args.back() << ": " << diff.error().Message();
    EXPECT_FALSE(base::Contains(*diff, "FROM-THE-TOOL")) << c.args.back() << ": " << *diff;
    EXPECT_FALSE(base::Contains(*diff, "\x1b[")) << c.args.back() << ": " << *diff;
    EXPECT_TRUE(base::Contains(*diff, "\n" + c.want + "\n")) << c.args.back() << ": " << *diff;
  }
  repo.Git({"add", "a.txt"});
  auto staged = gitDiffOut(Context::Background(), repo.path(), {"diff", "--cached", "HEAD"});
  ASSERT_TRUE(staged.has_value()) << staged.error().Message();
  EXPECT_TRUE(base::Contains(*staged, "\n-two\n+three\n")) << *staged;
}

TEST(GitInitMain, NewRepositoryOnMain) {
  testutil::TempDir dir;
  ASSERT_TRUE(gitInitMain(Context::Background(), dir.path(), seconds(10)).has_value());
  EXPECT_EQ(gittest::RunGit(dir.path(), {"symbolic-ref", "HEAD"}), "refs/heads/main");
}

TEST(IdentityArgs, OnlyForIdentityCommandsWithoutLocalIdentity) {
  HookReset reset;
  gittest::Repo repo;
  EXPECT_TRUE(identityArgsFor(Context::Background(), repo.path(), {"commit"}).empty());  // no resolver

  Identity give{.name = "Agent", .email = "agent@example.com", .found = true};
  setGitIdentityResolver([&give](const Context&, std::string_view) { return give; });
  const std::vector<std::string> want = {"-c", "user.name=Agent", "-c", "user.email=agent@example.com"};
  EXPECT_EQ(identityArgsFor(Context::Background(), repo.path(), {"commit", "-m", "x"}), want);
  EXPECT_TRUE(identityArgsFor(Context::Background(), repo.path(), {"-c", "x=y", "commit"}).empty());
  EXPECT_TRUE(identityArgsFor(Context::Background(), repo.path(), {"status"}).empty());
  give.email = "";
  EXPECT_TRUE(identityArgsFor(Context::Background(), repo.path(), {"commit"}).empty());
  give.email = "agent@example.com";
  repo.Git({"config", "user.email", "own@example.com"});
  EXPECT_TRUE(identityArgsFor(Context::Background(), repo.path(), {"commit"}).empty());
}

TEST(IdentityArgs, ResolvedIdentityReachesTheCommit) {
  HookReset reset;
  gittest::Repo repo;
  setGitIdentityResolver([](const Context&, std::string_view) {
    return Identity{.name = "Runner Agent", .email = "runner@example.com", .found = true};
  });
  testutil::ScopedEnv env;
  for (const char* k : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL"}) {
    env.Set(k, std::nullopt);
  }
  env.Set("GIT_CONFIG_GLOBAL", "/dev/null");
  env.Set("GIT_CONFIG_NOSYSTEM", "1");
  Text t = gitOut(Context::Background(), repo.path(), seconds(10), {"commit", "--allow-empty", "-q", "-m", "x"});
  ASSERT_TRUE(t.ok()) << t.error->Message();
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%an <%ae>"}), "Runner Agent <runner@example.com>");
}

TEST(CredentialStep, ArgumentsEnvironmentOutcomeAndClose) {
  HookReset reset;
  gittest::Repo repo;
  int closed = 0;
  std::optional<bool> outcome;
  setGitCredentialStep([&](const Context&, std::string_view, const std::vector<std::string>&) -> Result<Credentials> {
    return Credentials{.leading_args = {"-c", "alias.showenv=!env"},
                       .env = {"QVL_CRED=here"},
                       .outcome = [&](bool ok, std::string_view) { outcome = ok; },
                       .close = [&] { ++closed; }};
  });
  Exec e = gitExecEnv(Context::Background(), repo.path(), seconds(10), {}, {"showenv"});
  ASSERT_TRUE(e.ok()) << e.error->Message();
  EXPECT_TRUE(hasLine(e.out, "QVL_CRED=here"));
  EXPECT_EQ(outcome, true);
  EXPECT_EQ(closed, 1);

  // A failing step starts nothing and its error comes back unchanged.
  setGitCredentialStep([](const Context&, std::string_view, const std::vector<std::string>&) -> Result<Credentials> {
    return Fail(Error("no credential session"));
  });
  Exec f = gitExecEnv(Context::Background(), repo.path(), seconds(10), {}, {"status"});
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error->Message(), "no credential session");
}

TEST(SafeArg, TrimsAndRefusesOptions) {
  EXPECT_EQ(safeArg("  main "), "main");
  EXPECT_EQ(safeArg(" --upload-pack=evil"), "");
  EXPECT_EQ(safeArg("-x"), "");
  EXPECT_EQ(safeArg(""), "");
  EXPECT_EQ(safeArg("a-b"), "a-b");
}

TEST(Numstat, ParsesCountsBinaryAndRenames) {
  const Numstat m = parseNumstat(
      "3\t1\ta.txt\n"
      "-\t-\timg.png\n"
      "2\t0\tsrc/{a => b}/x.go\n"
      "1\t1\tsrc/{ => new}/y.go\n"
      "4\t4\told.txt => new.txt\n"
      "5\t0\t\"sp\\303\\251cial\\tname\"\n"
      "garbage line\n"
      "7\t7\ta.txt\n");
  EXPECT_EQ(m.at("a.txt"), (std::pair<int64_t, int64_t>{7, 7}));  // a later line replaces
  EXPECT_EQ(m.at("img.png"), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(m.at("src/b/x.go"), (std::pair<int64_t, int64_t>{2, 0}));
  EXPECT_EQ(m.at("src/new/y.go"), (std::pair<int64_t, int64_t>{1, 1}));
  EXPECT_EQ(m.at("new.txt"), (std::pair<int64_t, int64_t>{4, 4}));
  EXPECT_EQ(m.at("sp\xc3\xa9" "cial\tname"), (std::pair<int64_t, int64_t>{5, 0}));
  EXPECT_EQ(m.size(), 6u);
  EXPECT_EQ(numstatPath("{old => new}/f"), "new/f");
  EXPECT_EQ(numstatPath("a/{b => }/c"), "a/c");
}

TEST(UnquotePath, GitQuotingAndBadForms) {
  EXPECT_EQ(unquotePath("\"a\\\"b\""), "a\"b");
  EXPECT_EQ(unquotePath("\"\\303\\244\""), "\xc3\xa4");
  EXPECT_EQ(unquotePath("\"\\377\""), "\xff");  // a byte that is not UTF-8 stays a byte
  EXPECT_EQ(unquotePath("plain"), "plain");
  EXPECT_EQ(unquotePath("\""), "\"");
  EXPECT_EQ(unquotePath("\"bad\\q\""), "\"bad\\q\"");
  EXPECT_EQ(unquotePath("\"\\400\""), "\"\\400\"");
  EXPECT_EQ(unquotePath("\"trail\\\""), "\"trail\\\"");
  // \u and \U give the UTF-8 of the code point, at each change of length;
  // a surrogate or a value past U+10FFFF leaves the name as git wrote it.
  const std::pair<std::string, std::string> escapes[] = {
      {R"("\u007f")", "\x7f"},
      {R"("\u0080")", "\xc2\x80"},
      {R"("\u07FF")", "\xdf\xbf"},
      {R"("\u0800")", "\xe0\xa0\x80"},
      {R"("\ud7ff")", "\xed\x9f\xbf"},
      {R"("\ue000")", "\xee\x80\x80"},
      {R"("\uffff")", "\xef\xbf\xbf"},
      {R"("\U00010000")", "\xf0\x90\x80\x80"},
      {R"("\U0010FFFF")", "\xf4\x8f\xbf\xbf"},
      {R"("\ud800")", R"("\ud800")"},
      {R"("\udfff")", R"("\udfff")"},
      {R"("\U00110000")", R"("\U00110000")"},
      {R"("\uFFFFFFFF")", "\xef\xbf\xbf" "FFFF"},
  };
  for (const auto& [in, want] : escapes) EXPECT_EQ(unquotePath(in), want) << in;
}

TEST(ArgumentSafety, DashPathAfterSeparatorIsAPath) {
  gittest::Repo repo;
  repo.Write("--output=x", "data\n");
  repo.Commit("first");
  Text t = gitOut(Context::Background(), repo.path(), seconds(10), {"ls-files", "--", "--output=x"});
  ASSERT_TRUE(t.ok()) << t.error->Message();
  EXPECT_EQ(t.text, "--output=x");
}

// A caller's path names one file: no glob, no magic, whatever the
// caller's entries or the runner's own environment ask for.
TEST(ArgumentSafety, PathsAreLiteralPathspecs) {
  gittest::Repo repo;
  repo.Identify();
  for (const char* name : {"a.txt", "b.txt", "*.txt", "?.txt", "src/x.js"}) repo.Write(name, "old\n");
  repo.Commit("first");
  testutil::ScopedEnv env;
  env.Set("GIT_GLOB_PATHSPECS", "1");  // the runner's own environment asks for globs
  struct Case {
    std::vector<std::string> extra;
    std::string pathspec;
    std::vector<std::string> restored;  // the files that get their old text back
  };
  const std::vector<Case> cases = {
      {{}, "*.txt", {"*.txt"}},
      {{}, "?.txt", {"?.txt"}},
      {{}, ":(glob)**/*.js", {}},
      {{}, ":/a.txt", {}},
      {{"GIT_LITERAL_PATHSPECS=0"}, "*.txt", {"*.txt"}},
      {{"GIT_ICASE_PATHSPECS=1"}, "A.TXT", {}},
      {{}, "a.txt", {"a.txt"}},
  };
  for (const auto& c : cases) {
    for (const char* name : {"a.txt", "b.txt", "*.txt", "?.txt", "src/x.js"}) repo.Write(name, "new\n");
    Exec e = gitExecEnv(Context::Background(), repo.path(), seconds(10), c.extra,
                        {"restore", "--source=HEAD", "--staged", "--worktree", "--", c.pathspec});
    if (c.restored.empty()) {
      EXPECT_FALSE(e.ok()) << c.pathspec;  // git: the pathspec did not match any file
      EXPECT_TRUE(base::Contains(e.err, "did not match")) << c.pathspec << ": " << e.err;
    } else {
      EXPECT_TRUE(e.ok()) << c.pathspec << ": " << e.err;
    }
    for (const char* name : {"a.txt", "b.txt", "*.txt", "?.txt", "src/x.js"}) {
      const bool back = std::find(c.restored.begin(), c.restored.end(), name) != c.restored.end();
      EXPECT_EQ(*base::ReadFile(base::Join(repo.path(), name)), back ? "old\n" : "new\n")
          << c.pathspec << " " << name;
    }
  }
  // A commit limited to the paths it names, and a log of one path.
  repo.Write("*.txt", "committed\n");
  Exec commit = gitExecEnv(Context::Background(), repo.path(), seconds(10), {},
                           {"commit", "-q", "-m", "only", "--only", "--", "*.txt"});
  ASSERT_TRUE(commit.ok()) << commit.err;
  Text names = gitOut(Context::Background(), repo.path(), seconds(10), {"show", "--name-only", "--format=", "HEAD"});
  EXPECT_EQ(names.text, "*.txt");
  Text log = gitOut(Context::Background(), repo.path(), seconds(10), {"log", "--format=%s", "--", "*.txt"});
  EXPECT_EQ(log.text, "only\nfirst");
  Text none = gitOut(Context::Background(), repo.path(), seconds(10), {"log", "--format=%s", "--", "?.js"});
  EXPECT_EQ(none.text, "");
}

// A stash of named paths takes only those files; a stash of everything
// still takes the untracked ones.
TEST(ArgumentSafety, StashTakesLiteralPathsAndUntrackedFiles) {
  gittest::Repo repo;
  repo.Identify();
  for (const char* name : {"a.txt", "*.txt"}) repo.Write(name, "old\n");
  repo.Commit("first");
  const auto run = [&](const std::vector<std::string>& args) {
    Exec e = gitExecEnv(Context::Background(), repo.path(), seconds(10), {}, args);
    EXPECT_TRUE(e.ok()) << base::Join(args, " ") << ": " << e.err;
  };
  for (const char* name : {"a.txt", "*.txt", "u.txt", "*u.txt"}) repo.Write(name, "new\n");
  run({"stash", "push", "--include-untracked", "--", "*.txt", "*u.txt"});
  for (const char* name : {"*.txt", "a.txt"}) {
    EXPECT_EQ(*base::ReadFile(base::Join(repo.path(), name)), std::string(name) == "*.txt" ? "old\n" : "new\n")
        << name;
  }
  EXPECT_FALSE(base::Exists(base::Join(repo.path(), "*u.txt")));
  EXPECT_TRUE(base::Exists(base::Join(repo.path(), "u.txt")));
  run({"stash", "push", "--include-untracked"});
  EXPECT_FALSE(base::Exists(base::Join(repo.path(), "u.txt")));
  EXPECT_EQ(*base::ReadFile(base::Join(repo.path(), "a.txt")), "old\n");
}

// git check-ignore refuses the literal mode; it still reads its paths as
// paths, a leading ":" included.
TEST(ArgumentSafety, CheckIgnoreReadsPathsAsPaths) {
  gittest::Repo repo;
  repo.Write(".gitignore", "build/\nx.log\n");
  repo.Commit("first");
  struct Case {
    std::string path;
    bool ignored;
  };
  for (const Case& c : std::vector<Case>{{"build/", true}, {"x.log", true}, {":x.log", false}, {"*.log", false},
                                         {"y.log", false}}) {
    Text t = gitOut(Context::Background(), repo.path(), seconds(10), {"check-ignore", "-q", "--", c.path});
    EXPECT_EQ(t.ok(), c.ignored) << c.path << ": " << t.text;
    if (!c.ignored) {
      EXPECT_EQ(t.exit_code, 1) << c.path << ": " << t.text;  // not ignored, not a failure
    }
  }
}

}  // namespace
}  // namespace qvl::gitrun

namespace qvl::gitrun {
namespace {

// The runner's own patterns keep their magic; a caller's paths beside them
// stay literal, whatever they look like.
TEST(ArgumentSafety, OwnPathspecsKeepTheirMagicBesideLiteralPaths) {
  gittest::Repo repo;
  for (const char* name : {"a.txt", "*.txt", "keep/.build/x.o", "keep/y.c", "drop/z.c"}) repo.Write(name, "x\n");
  const auto listed = [&](const std::vector<std::string>& paths, const OwnPathspecs& own) {
    std::vector<std::string> args = {"ls-files", "--others", "-z", "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    Exec e = gitExecPathspecs(Context::Background(), repo.path(), seconds(10), {}, args, own);
    EXPECT_TRUE(e.ok()) << (e.error ? e.error->Message() : "");
    std::vector<std::string> out;
    for (const auto& p : base::Split(e.out, std::string_view("\0", 1))) {
      if (!p.empty()) out.push_back(p);
    }
    return out;
  };
  const OwnPathspecs build{.fixed = {":(exclude,glob)**/.build/**"}};
  EXPECT_EQ(listed({"."}, build), (std::vector<std::string>{"*.txt", "a.txt", "drop/z.c", "keep/y.c"}));
  // "*.txt" given by a caller is that one file.
  EXPECT_EQ(listed({"*.txt"}, build), (std::vector<std::string>{"*.txt"}));
  EXPECT_EQ(listed({":(glob)**/*.c"}, build), (std::vector<std::string>{}));
  // A path to leave out is literal too.
  EXPECT_EQ(listed({"."}, OwnPathspecs{.fixed = {":(exclude,glob)**/.build/**"}, .exclude = {"drop", "*.txt"}}),
            (std::vector<std::string>{"a.txt", "keep/y.c"}));
  // Without a "--" of the caller's, one is put before the runner's own.
  Exec bare = gitExecPathspecs(Context::Background(), repo.path(), seconds(10), {}, {"ls-files", "--others"},
                               OwnPathspecs{.fixed = {":(glob)keep/**"}});
  ASSERT_TRUE(bare.ok()) << bare.err;
  EXPECT_EQ(base::TrimSpace(bare.out), "keep/.build/x.o\nkeep/y.c");
}

// A run that could not start says why with git's name, never where git
// lives on this machine.
TEST(GitExecEnv, AStartThatFailsNamesNoPathOfTheMachine) {
  gittest::Repo repo;
  auto where = sys::toolpath::Finder(sys::toolpath::DefaultSystem()).Git();
  ASSERT_TRUE(where);
  // One argument longer than the system lets a single argument be.
  Exec e = gitExecEnv(Context::Background(), repo.path(), seconds(10), {},
                      {"commit", "-m", std::string(200 << 10, 'm')});
  ASSERT_FALSE(e.ok());
  const std::string msg = e.error->Message();
  EXPECT_EQ(msg, "git commit: fork/exec git: argument list too long");
  EXPECT_FALSE(base::Contains(msg, *where)) << msg;
}

}  // namespace
}  // namespace qvl::gitrun
