/*
 * Runs the reaping, redirection, log rolling and pid file code against real processes and files.
 * The process tests start copies of sleep under chosen names, hand their pids to the reaper, then
 * probe with signal 0 and waitpid to tell a child that still exists from one already reaped.
 * Reaping goes on in a safego::Group, whose Wait shows that the background work has ended.
 * ScanAtStart and ReapLeftovers share a list that outlives both calls: the scan fills it when
 * QVL_HANDOVER_STATE is set and the reap empties it, so their order matters.
 */
#include "runner/internal/core/leftover/leftover.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/base/context.hpp"
#include "platform/base/files.hpp"
#include "platform/proc/proc.hpp"
#include "platform/safego/safego.hpp"
#include "platform/testutil/testutil.hpp"

// POSIX leaves it to the program to declare this variable itself.
extern char** environ;

namespace qvl::leftover {
namespace {

using namespace std::chrono_literals;


// A plain child of this process (not managed by proc::Child).
int Spawn(const std::string& path, std::vector<std::string> args) {
  // The pointers below go into the strings of `args`, so the path is inserted before the first one
  // is taken: a later insert could move the strings and leave the pointers dangling.
  std::vector<char*> argv;
  args.insert(args.begin(), path);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno, hence the comparison with 0.
  EXPECT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

// True once `pid` no longer exists (it was reaped by someone).
bool GoneWithin(int pid, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Signal 0 delivers nothing and only asks whether the pid exists. A child that has exited but
    // was not waited for still exists, so ESRCH means it was reaped, not merely that it died.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A copy of sleep under another name, so ps reports that name.
std::string SleepAs(const std::string& dir, const std::string& name) {
  // The copy needs mode 0755, or the spawn of it would fail.
  auto sleep = proc::LookPath("sleep");
  EXPECT_TRUE(sleep.has_value());
  auto bytes = base::ReadFile(*sleep);
  EXPECT_TRUE(bytes.has_value());
  std::string path = base::Join(dir, name);
  EXPECT_TRUE(base::WriteFileAtomic(path, *bytes, 0755).has_value());
  return path;
}

// Collects log lines under a lock, as a background task may log from another thread. The logger
// keeps a pointer to this object, so it must outlive the tasks that use it: tests that start a
// wait declare it before their Group, which is then destroyed first.
struct Lines {
  std::mutex mu;
  std::vector<std::string> got;
  LineLogger Logger() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      got.emplace_back(l);
    };
  }
};

// Of the rows with parent 77, three are kept, each named by the last part of its path, spaces
// included. Pid 1 is dropped even under parent 77, as are a row without a command and rows whose
// numbers do not parse; 505 after them shows that a bad row does not end the parsing.
TEST(ChildrenOf, ParsesTheProcessList) {
  std::string ps =
      "    1     0 /sbin/launchd\n"
      "  500   77 /usr/bin/caffeinate\n"
      "  501   77 /Applications/My App.app/Contents/MacOS/My Helper\n"
      "  502   78 /bin/zsh\n"
      "    1    77 init\n"
      "  503   77\n"
      "  x50   77 bad\n"
      "  504   7x bad\n"
      "  505   77 plain\n"
      "\n";
  EXPECT_EQ(ChildrenOf(ps, 77),
            (std::vector<ChildProc>{{500, "caffeinate"}, {501, "My Helper"}, {505, "plain"}}));
}

TEST(ReapChildren, StopsKeepAwakeCommandsAndWaitsForAll) {
  testutil::TempDir tmp("leftover-test-");
  std::string dir = tmp.path();
  std::string caffeinate = SleepAs(dir, "caffeinate");
  int awake = Spawn(caffeinate, {"30"});
  int shell = Spawn(caffeinate, {"30"});  // handed over as a shell: left alone
  int other = Spawn(SleepAs(dir, "worker"), {"30"});

  proc::Command cmd;
  cmd.argv = {"ps", "-A", "-o", "pid=,ppid=,comm="};
  auto out = proc::Run(Context::Background(), cmd);
  ASSERT_TRUE(out.has_value());
  // The real listing may hold other children of the test process, so only the three started here
  // are passed on.
  std::vector<ChildProc> mine;
  for (const auto& c : ChildrenOf(out->out, ::getpid())) {
    if (c.pid == awake || c.pid == shell || c.pid == other) mine.push_back(c);
  }
  ASSERT_EQ(mine.size(), 3u) << out->out;

  Lines log;
  safego::Group tasks;
  // `awake` and `shell` run the same binary; only the last argument, the pids handed over as
  // shells, sets them apart.
  auto waited = ReapChildren(Context::Background(), tasks, log.Logger(), mine, {shell});
  EXPECT_EQ(std::set<int>(waited.begin(), waited.end()), (std::set<int>{awake, other}));
  // Three children less the shell handed over leaves 2 to reap, and of those only the caffeinate
  // copy is stopped.
  EXPECT_EQ(log.got, (std::vector<std::string>{"handover: 2 child(ren) of the previous build to reap, 1 stopped"}));
  // The copy would sleep for 30s, so being gone within 10s means that it was stopped.
  EXPECT_TRUE(GoneWithin(awake, 10s));   // stopped and reaped in the background
  EXPECT_EQ(::kill(other, 0), 0);        // not signalled
  EXPECT_EQ(::kill(shell, 0), 0);
  ::kill(other, SIGKILL);
  EXPECT_TRUE(GoneWithin(other, 10s));  // reaped by the background wait
  EXPECT_TRUE(tasks.Wait().has_value());  // the wait ended with the last of them
  ::kill(shell, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(shell, &status, 0), shell);  // still ours to reap

  Lines none;
  EXPECT_TRUE(ReapChildren(Context::Background(), tasks, none.Logger(), {}, {}).empty());
  EXPECT_TRUE(none.got.empty());
}

TEST(ReapChildren, TheBackgroundWaitEndsWithItsContext) {
  testutil::TempDir tmp("leftover-test-");
  int child = Spawn(SleepAs(tmp.path(), "worker"), {"30"});
  auto [ctx, stop] = WithCancel(Context::Background());
  Lines log;
  safego::Group tasks;
  // "worker" is no keep-awake command, so it is only waited for, and the wait would last as long
  // as its 30s sleep unless the context ends it.
  EXPECT_EQ(ReapChildren(ctx, tasks, log.Logger(), {{child, "worker"}}, {}), (std::vector<int>{child}));
  stop();
  EXPECT_TRUE(tasks.Wait().has_value());  // returns although the child still runs
  EXPECT_EQ(::kill(child, 0), 0);
  ::kill(child, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);  // not reaped by the ended wait
}

TEST(ScanAtStart, OnlyAfterAHandover) {
  testutil::TempDir tmp("leftover-test-");
  // The child must run before the scans, as they record the children present at that moment.
  int child = Spawn(SleepAs(tmp.path(), "worker"), {"30"});
  ::unsetenv("QVL_HANDOVER_STATE");
  ScanAtStart();
  Lines quiet;
  safego::Group quiet_tasks;
  ReapLeftovers(Context::Background(), quiet_tasks, quiet.Logger(), {});
  EXPECT_TRUE(quiet.got.empty());

  ::setenv("QVL_HANDOVER_STATE", "/nonexistent/runner-handover.json", 1);
  // The file named does not exist: for the scan to record children, it is enough that the variable
  // is set. It is unset again before the reap, which works from the recorded list alone.
  ScanAtStart();
  ::unsetenv("QVL_HANDOVER_STATE");
  Lines log;
  safego::Group tasks;
  ReapLeftovers(Context::Background(), tasks, log.Logger(), {});
  // The count covers the whole test process, so a child left unreaped by an earlier test would
  // change it.
  EXPECT_EQ(log.got, (std::vector<std::string>{"handover: 1 child(ren) of the previous build to reap, 0 stopped"}));
  ::kill(child, SIGKILL);
  EXPECT_TRUE(GoneWithin(child, 10s));
  // The list was emptied by the first reap.
  Lines again;
  ReapLeftovers(Context::Background(), tasks, again.Logger(), {});
  EXPECT_TRUE(again.got.empty());
}

// A listing that never finishes (ps stuck on the process table) is given
// up at its limit: the new build's start goes on, and nothing half-listed
// is taken for the previous build's children.
TEST(ScanAtStart, AListingThatHangsIsGivenUpAndRecordsNothing) {
  testutil::TempDir tmp("leftover-test-");
  const int child = Spawn(SleepAs(tmp.path(), "worker"), {"30"});
  // Looked up before PATH is narrowed to the temporary folder, where no "sleep" exists.
  auto sleep = proc::LookPath("sleep");
  ASSERT_TRUE(sleep.has_value());
  // The script writes its own pid here and then becomes sleep through exec, which keeps the pid.
  // Killing that pid therefore ends the process that holds the output open.
  const std::string pid_file = tmp.sub("ps.pid");
  // Lists the worker as this process's child, then holds its output open.
  const std::string script = fmt::format("#!/bin/sh\necho $$ > '{}'\necho '{} {} worker'\nexec '{}' 600\n", pid_file,
                                         child, ::getpid(), *sleep);
  ASSERT_TRUE(base::WriteFileAtomic(tmp.sub("ps"), script, 0755).has_value());
  // With only this folder on PATH, a lookup of "ps" finds the script.
  testutil::ScopedEnv env("PATH", tmp.path());
  env.Set("QVL_HANDOVER_STATE", "/nonexistent/runner-handover.json");

  std::atomic<bool> done{false};
  // The scan runs on its own thread so that the test can time it. `done` is declared first, so it
  // outlives the thread that writes it.
  std::jthread scan([&done] {
    ScanAtStart();
    done = true;
  });
  // The fake listing lasts 600s, so a return within 40s means the scan gave up on it.
  const bool returned = testutil::Eventually([&done] { return done.load(); }, 40s);
  if (!returned) {
    // Let the scan end, so the test can report instead of hanging.
    if (auto pid = base::ReadFile(pid_file)) ::kill(std::stoi(*pid), SIGKILL);
  }
  scan.join();
  EXPECT_TRUE(returned) << "the scan waited on a listing that never finished";
  Lines log;
  safego::Group tasks;
  ReapLeftovers(Context::Background(), tasks, log.Logger(), {});
  // The script printed a well-formed row for the worker before it hung, so an empty log shows that
  // the partial output was dropped.
  EXPECT_EQ(log.got, std::vector<std::string>{});
  ::kill(child, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
}

TEST(WaitPids, EndsWhenEveryPidIsGone) {
  int quick = Spawn("/bin/sh", {"-c", "exit 0"});
  WaitPids(Context::Background(), {quick, 1}, 10ms, std::chrono::seconds(30));  // 1 is not our child: dropped at once
  int status = 0;
  // A result of 0 would mean a child still running; -1 with ECHILD means there is no such child
  // left to wait for.
  EXPECT_EQ(::waitpid(quick, &status, WNOHANG), -1);  // already reaped
  EXPECT_EQ(errno, ECHILD);
}

TEST(RedirectOutput, SendsBothStreamsToTheFileAndBack) {
  testutil::TempDir tmp("leftover-test-");
  std::string path = base::Join(tmp.path(), "logs", "deep", "runner.log");
  // The folders "logs" and "deep" do not exist yet, so the call has to make them. Until the
  // restore below, a failure reported by the test would itself land in the file.
  auto restore = RedirectOutput(path);
  ASSERT_TRUE(restore.has_value()) << restore.error().Message();
  (void)!::write(1, "to stdout\n", 10);
  (void)!::write(2, "to stderr\n", 10);
  (*restore)();
  // Both lines survive in the order written, so neither stream overwrites the other.
  EXPECT_EQ(*base::ReadFile(path), "to stdout\nto stderr\n");
  EXPECT_EQ(base::Stat(path)->mode & 0777, 0644);
  EXPECT_EQ(base::Stat(base::Dir(path))->mode & 0777, 0755);
  // Descriptor 1 is the test's own again.
  (void)!::write(1, "", 0);
  EXPECT_EQ(*base::ReadFile(path), "to stdout\nto stderr\n");

  // An empty path is accepted, and its restore function can still be called.
  auto nothing = RedirectOutput("");
  ASSERT_TRUE(nothing.has_value());
  (*nothing)();
}

TEST(RollBigLog, RollsOnlyPastTheLimit) {
  struct Case {
    int64_t size;
    bool rolled;
  };
  // The limit itself still fits: a log of exactly kLogRollBytes stays, and one byte more rolls it.
  const std::vector<Case> cases = {{kLogRollBytes, false}, {kLogRollBytes + 1, true}};
  for (const auto& c : cases) {
    testutil::TempDir tmp("leftover-test-");
    std::string path = base::Join(tmp.path(), "runner.log");
    // An earlier rolled log of 5 bytes, to show that a roll replaces it and that it is otherwise
    // left alone.
    ASSERT_TRUE(base::WriteFileAtomic(path + ".1", "older", 0644).has_value());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Gives the file its size without writing that many bytes.
    ASSERT_EQ(::ftruncate(fd, c.size), 0);
    ::close(fd);
    auto restore = RedirectOutput(path);
    ASSERT_TRUE(restore.has_value());
    (void)!::write(2, "fresh\n", 6);
    (*restore)();
    // After a roll the new log holds just "fresh\n", 6 bytes; without one the 6 bytes are appended
    // to the old content.
    EXPECT_EQ(base::Stat(path)->size, c.rolled ? 6 : c.size + 6) << c.size;
    EXPECT_EQ(base::Stat(path + ".1")->size, c.rolled ? c.size : 5) << c.size;
  }
  testutil::TempDir tmp("leftover-test-");
  RollBigLog(base::Join(tmp.path(), "missing.log"), 0);  // nothing there: nothing happens
}

TEST(WritePidFile, WritesAndRemovesOnlyItsOwn) {
  testutil::TempDir tmp("leftover-test-");
  std::string path = base::Join(tmp.path(), "run", "runner.pid");
  auto cleanup = WritePidFile(path);
  ASSERT_TRUE(cleanup.has_value()) << cleanup.error().Message();
  EXPECT_EQ(*base::ReadFile(path), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(base::Stat(path)->mode & 0777, 0644);
  EXPECT_FALSE(base::Exists(path + ".tmp"));
  auto listing = base::ReadDir(base::Dir(path));  // no temporary is left beside it
  ASSERT_TRUE(listing.has_value());
  ASSERT_EQ(listing->size(), 1u);
  EXPECT_EQ(listing->front().name, "runner.pid");
  EXPECT_EQ(DeclaredPid(path), ::getpid());
  (*cleanup)();
  EXPECT_FALSE(base::Exists(path));

  // A newer runner's pid file is left alone.
  auto second = WritePidFile(path);
  ASSERT_TRUE(second.has_value());
  // Same path, another pid: the cleanup has to go by the content of the file, not by its name. The
  // blanks around the number also show that DeclaredPid ignores them.
  ASSERT_TRUE(base::WriteFileAtomic(path, " 999999 \n", 0644).has_value());
  EXPECT_EQ(DeclaredPid(path), 999999);
  (*second)();
  EXPECT_TRUE(base::Exists(path));

  auto none = WritePidFile("");
  ASSERT_TRUE(none.has_value());
  (*none)();
}

TEST(DeclaredPid, ZeroWhenNotAWholeNumber) {
  testutil::TempDir tmp("leftover-test-");
  std::string dir = tmp.path();
  // A number followed by other text is refused whole: "12x" gives 0, not 12, and "1.5" gives 0,
  // not 1.
  for (std::string text : {"", "abc", "12x", "-5", "1.5"}) {
    std::string path = base::Join(dir, "pid");
    ASSERT_TRUE(base::WriteFileAtomic(path, text, 0644).has_value());
    EXPECT_EQ(DeclaredPid(path), 0) << text;
  }
  EXPECT_EQ(DeclaredPid(base::Join(dir, "missing")), 0);
}

}  // namespace
}  // namespace qvl::leftover
