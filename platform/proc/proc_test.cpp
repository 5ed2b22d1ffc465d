#include "platform/proc/proc.hpp"
#include "platform/proc/marked.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/ended_process.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::proc {
namespace {

using namespace std::chrono_literals;

Command Sh(std::string script) { return Command{.argv = {"/bin/sh", "-c", std::move(script)}}; }

// True once `pid` no longer runs (gone, or a zombie waiting for its new
// parent to reap it). Waits a while for a kill to land.
bool Gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The shared temporary folder, with a way to put files in it.
class TempDir : public testutil::TempDir {
 public:
  TempDir() : testutil::TempDir("qvl-proc-test-") {}
  std::string File(const std::string& rel, const std::string& body, mode_t mode) const {
    std::string p = path() + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p) << body;
    ::chmod(p.c_str(), mode);
    return p;
  }
};

TEST(Running, AZombieHasEndedThoughItsNumberIsStillTaken) {
  EXPECT_TRUE(Running(::getpid()));
  EXPECT_FALSE(Running(0));
  EXPECT_FALSE(Running(-1));
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Ended and not yet reaped: kill(2) still finds it.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(::kill(child, 0), 0);
  EXPECT_FALSE(Running(child));
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(Running(child));
}

TEST(Run, ExitStatusAndText) {
  struct Case {
    std::string script;
    int exit_code;
    int term_signal;
    std::string text;
  };
  const Case cases[] = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 3", 3, 0, "exit status 3"},
      {"exit 255", 255, 0, "exit status 255"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"kill -INT $$", -1, SIGINT, "signal: interrupt"},
      {"kill -HUP $$", -1, SIGHUP, "signal: hangup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto out = proc::Run(Context::Background(), Sh(c.script));
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->exit_code, c.exit_code);
    EXPECT_EQ(out->term_signal, c.term_signal);
    EXPECT_EQ(ExitText(*out), c.text);
    EXPECT_FALSE(out->timed_out);
    EXPECT_FALSE(out->canceled);
  }
}

TEST(Run, CapturesBothLargeStreamsWithoutDeadlock) {
  // stderr is filled first: a reader that drained only stdout would hang.
  auto out = proc::Run(Context::Background(),
                 Sh("head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 2500000 /dev/zero | tr '\\0' o; echo end >&2"));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->exit_code, 0);
  ASSERT_EQ(out->out.size(), 2500000u);
  ASSERT_EQ(out->err.size(), 3000004u);
  EXPECT_EQ(out->out.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(out->err.substr(out->err.size() - 4), "end\n");
  EXPECT_FALSE(out->truncated);
}

TEST(Run, TheWatcherSeesEveryPieceOfStdoutAsItGrows) {
  // Each look is of all the output so far: a prefix of the next one, and
  // the last one is the whole output, also when it ends without a newline
  // and arrives in pieces far apart, or the child fails.
  struct Case {
    std::string name;
    std::string script;
    std::string out;
    int exit_code;
    std::string first;  // the first look, when it is known
  };
  const std::string big(3 << 20, 'o');
  const Case cases[] = {
      {"large, many reads", "head -c 3145728 /dev/zero | tr '\\0' o", big, 0, ""},
      // The first piece is shown before the child has written the rest.
      {"pieces far apart, no final newline", "printf 'one\\ntw'; sleep 0.2; printf 'o\\nthree'", "one\ntwo\nthree", 0,
       "one\ntw"},
      {"a failing child", "printf partial; echo why >&2; exit 3", "partial", 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> looks;  // how much each look showed
    std::string first;
    Command cmd = Sh(c.script);
    cmd.watch_stdout = [&](std::string_view so_far) {
      EXPECT_TRUE(std::string_view(c.out).starts_with(so_far)) << so_far.size();
      if (looks.empty()) first = so_far;
      looks.push_back(so_far.size());
    };
    auto out = proc::Run(Context::Background(), cmd);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->exit_code, c.exit_code);
    EXPECT_TRUE(out->out == c.out) << out->out.size();
    ASSERT_FALSE(looks.empty());
    EXPECT_EQ(looks.back(), c.out.size());
    EXPECT_TRUE(std::is_sorted(looks.begin(), looks.end()) &&
                std::adjacent_find(looks.begin(), looks.end()) == looks.end());
    if (!c.first.empty()) EXPECT_EQ(first, c.first);
  }

  // No output, no look.
  Command quiet = Sh("echo only-err >&2");
  bool looked = false;
  quiet.watch_stdout = [&looked](std::string_view) { looked = true; };
  auto q = proc::Run(Context::Background(), quiet);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->err, "only-err\n");
  EXPECT_FALSE(looked);
}

TEST(Run, StdinDataLargerThanPipeIsEchoed) {
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  Command cmd{.argv = {"cat"}, .stdin_data = data};
  auto out = proc::Run(Context::Background(), cmd);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_TRUE(out->out == data) << "sizes " << out->out.size() << " vs " << data.size();

  // Without stdin data the child reads /dev/null.
  auto empty = proc::Run(Context::Background(), Command{.argv = {"cat"}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->out, "");

  // A child that never reads its input does not make Run fail.
  Command ignoring{.argv = {"/bin/sh", "-c", "exec 0<&-; echo done"}, .stdin_data = data};
  auto ign = proc::Run(Context::Background(), ignoring);
  ASSERT_TRUE(ign) << ign.error().Message();
  EXPECT_EQ(ign->out, "done\n");
}

TEST(Run, OutputCapKeepsPrefixAndDrains) {
  Command cmd = Sh("head -c 1000000 /dev/zero | tr '\\0' x; echo tail >&2");
  cmd.max_output = 100;
  auto out = proc::Run(Context::Background(), cmd);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->out, std::string(100, 'x'));
  EXPECT_EQ(out->err, "tail\n");
  EXPECT_TRUE(out->truncated);
}

TEST(Run, StderrHasACapOfItsOwn) {
  Command cmd = Sh("head -c 5000 /dev/zero | tr '\\0' e >&2; echo out");
  cmd.max_output = 1000;
  cmd.max_err_output = 10;
  auto out = proc::Run(Context::Background(), cmd);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->out, "out\n");
  EXPECT_EQ(out->err, std::string(10, 'e'));
  EXPECT_TRUE(out->truncated);
  cmd.max_err_output = 5000;  // never above the cap of both
  out = proc::Run(Context::Background(), cmd);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->err.size(), 1000u);
}

// An address space limit holds for the child and what it starts, soft and
// hard alike, and an allocation past it fails in the child alone.
TEST(Run, AnAddressSpaceLimitHoldsForTheChildAndItsChildren) {
  Command cmd{.argv = {"/bin/sh", "-c", "ulimit -v; ulimit -H -v; sh -c 'ulimit -v'"}};
  cmd.address_space_limit = uint64_t{512} << 20;
  auto out = proc::Run(Context::Background(), cmd);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->out, "524288\n524288\n524288\n");
  // Raising it again is refused to the child.
  Command raise{.argv = {"/bin/sh", "-c", "ulimit -v 1048576 2>/dev/null && echo raised || echo kept"}};
  raise.address_space_limit = uint64_t{512} << 20;
  auto kept = proc::Run(Context::Background(), raise);
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->out, "kept\n");
  // Without one the child has the caller's.
  auto plain = proc::Run(Context::Background(), Command{.argv = {"/bin/sh", "-c", "ulimit -v"}});
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_NE(plain->out, "524288\n");
}

TEST(Run, EnvAndDir) {
  TempDir dir;
  Command cmd{.argv = {"/usr/bin/env"}, .env = std::vector<std::string>{"A=1", "B=two words"}};
  auto out = proc::Run(Context::Background(), cmd);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->out, "A=1\nB=two words\n");

  Command pwd{.argv = {"pwd"}, .dir = dir.path()};
  auto p = proc::Run(Context::Background(), pwd);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->out, dir.path() + "\n");

  // A relative program path is taken relative to the child's folder.
  dir.File("bin/hello", "#!/bin/sh\necho hi from $0\n", 0755);
  Command rel{.argv = {"./bin/hello"}, .dir = dir.path()};
  auto r = proc::Run(Context::Background(), rel);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out, "hi from ./bin/hello\n");
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void Set(const std::string& key, const std::string& value) {
    const char* old = std::getenv(key.c_str());
    saved_.emplace_back(key, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(key.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::set<std::string> Lines(const std::string& s) {
  std::set<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

TEST(Run, ChildrenWithoutAnEnvironmentOfTheirOwnGetNoCredentials) {
  ScopedEnv env;
  env.Set("TERMINAL_TOKEN", "terminal-secret");
  env.Set("QUORVEL_M2M_TOKEN", "m2m-secret");
  env.Set("CLAUDECODE", "1");
  env.Set("QVL_PROC_ORDINARY", "passes");

  // Run and Start build the child the same way; both are checked.
  auto ran = proc::Run(Context::Background(), Command{.argv = {"/usr/bin/env"}});
  ASSERT_TRUE(ran) << ran.error().Message();
  auto started = Start(Context::Background(), Command{.argv = {"/usr/bin/env"}},
                       StartOptions{.stdout_mode = Stdio::kPipe});
  ASSERT_TRUE(started) << started.error().Message();
  std::string streamed;
  while (auto chunk = started->ReadStdout()) streamed += *chunk;
  ASSERT_TRUE(started->Wait());

  for (const std::string& out : {ran->out, streamed}) {
    std::set<std::string> seen = Lines(out);
    EXPECT_TRUE(seen.contains("QVL_PROC_ORDINARY=passes")) << out;
    for (const char* gone : {"TERMINAL_TOKEN=terminal-secret", "QUORVEL_M2M_TOKEN=m2m-secret", "CLAUDECODE=1"}) {
      EXPECT_FALSE(seen.contains(gone)) << gone;
    }
  }

  // Asking for the whole environment by name gives the credentials too.
  auto whole = proc::Run(Context::Background(), Command{.argv = {"/usr/bin/env"}, .env = WholeEnvironment()});
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_TRUE(Lines(whole->out).contains("QUORVEL_M2M_TOKEN=m2m-secret"));
  EXPECT_TRUE(Lines(whole->out).contains("TERMINAL_TOKEN=terminal-secret"));
}

TEST(Run, TimeoutEndsTheWholeGroup) {
  Command cmd = Sh("sleep 30 & echo $!; wait");
  // Long enough for the shell to have started its child on a loaded machine.
  cmd.timeout = 1s;
  auto out = proc::Run(Context::Background(), cmd);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(out->timed_out);
  EXPECT_FALSE(out->canceled);
  EXPECT_EQ(out->term_signal, SIGKILL);
  EXPECT_EQ(ExitText(*out), "signal: killed");
  pid_t grandchild = std::atoi(out->out.c_str());
  ASSERT_GT(grandchild, 0) << out->out;
  EXPECT_TRUE(Gone(grandchild));
}

// A limit as long as a duration holds (a setting in seconds read to its
// end) is the longest limit: the child runs to its own end, not killed as
// if the time had run out.
TEST(Run, TheLongestTimeoutLetsTheChildFinish) {
  Command cmd = Sh("echo done");
  cmd.timeout = base::Duration::max();
  auto out = proc::Run(Context::Background(), cmd);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->out, "done\n");
}

TEST(Run, KillGraceSendsTermFirst) {
  // The shell catches SIGTERM and exits on its own terms.
  Command polite = Sh("trap 'echo got term; exit 7' TERM; sleep 30 & wait");
  polite.timeout = 1s;  // the trap is set by then on a loaded machine too
  polite.kill_grace = 20s;
  auto out = proc::Run(Context::Background(), polite);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->exit_code, 7);
  EXPECT_EQ(out->out, "got term\n");

  // A group that ignores SIGTERM still ends once the grace has passed.
  Command stubborn = Sh("trap '' TERM; sleep 30 & echo $!; wait");
  stubborn.timeout = 1s;
  stubborn.kill_grace = 200ms;
  auto s = proc::Run(Context::Background(), stubborn);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(s->timed_out);
  EXPECT_EQ(s->term_signal, SIGKILL);
  pid_t grandchild = std::atoi(s->out.c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(Gone(grandchild));
}

TEST(Run, ContextCancelEndsTheGroup) {
  TempDir dir;
  const std::string started = dir.path() + "/started";
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled once the shell has started its child and said so, so that
  // there is a group to end however slow the machine.
  std::jthread canceller([cancel = cancel, started] {
    for (int i = 0; i < 3000; ++i) {
      std::ifstream f(started);
      std::string line;
      if (std::getline(f, line) && !f.eof()) break;  // a whole line
      std::this_thread::sleep_for(10ms);
    }
    cancel();
  });
  auto out = proc::Run(ctx, Sh("sleep 30 & echo $!; echo $! > " + started + "; wait"));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(out->canceled);
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->term_signal, SIGKILL);
  pid_t grandchild = std::atoi(out->out.c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(Gone(grandchild));

  // An already ended context starts nothing.
  auto again = proc::Run(ctx, Sh("echo no"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrCanceled));
}

// A child that has ended while a process it left in a session of its own
// holds the output: with a wait delay the run ends that long after the
// child, keeping its output and status; a child whose output closes in
// time is not touched by it.
TEST(Run, AWaitDelayEndsTheWaitForOutputHeldPastTheChild) {
  testutil::TempDir tmp;
  const std::string pid_file = tmp.sub("held.pid");
  Command cmd = Sh("setsid sh -c 'echo $$ > " + pid_file + "; exec sleep 20' & echo written; exit 3");
  cmd.wait_delay = 500ms;
  const auto began = std::chrono::steady_clock::now();
  auto out = proc::Run(Context::Background(), cmd);
  const auto took = std::chrono::steady_clock::now() - began;
  if (auto pid = base::ReadFile(pid_file)) ::kill(std::stoi(*pid), SIGKILL);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(out->wait_delay_expired);
  EXPECT_EQ(out->out, "written\n");
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_FALSE(out->timed_out);
  EXPECT_LT(took, 10s);

  Command quick = Sh("sleep 0.2; echo done");
  quick.wait_delay = 500ms;
  auto q = proc::Run(Context::Background(), quick);
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_FALSE(q->wait_delay_expired);
  EXPECT_EQ(q->out, "done\n");
  EXPECT_EQ(q->exit_code, 0);
}

TEST(Run, StartFailuresReadAsExecErrors) {
  TempDir dir;
  std::string plain = dir.File("plain", "#!/bin/sh\n", 0644);
  struct Case {
    Command cmd;
    std::string text;
  };
  const Case cases[] = {
      {Command{.argv = {"/nonexistent/prog"}}, "fork/exec /nonexistent/prog: no such file or directory"},
      {Command{.argv = {"qvl-no-such-program-xyz"}}, "exec: \"qvl-no-such-program-xyz\": executable file not found in $PATH"},
      {Command{.argv = {plain}}, "fork/exec " + plain + ": permission denied"},
      {Command{.argv = {"true"}, .dir = "/nonexistent-dir"}, "chdir /nonexistent-dir: no such file or directory"},
      {Command{}, "exec: no command"},
      // A NUL would cut the string the child sees; nothing is started.
      {Command{.argv = {"git", std::string("a.txt\0zzz", 9)}}, "fork/exec git: invalid argument"},
      {Command{.argv = {std::string("tr\0ue", 6)}}, "fork/exec tr: invalid argument"},
      {Command{.argv = {"true"}, .env = std::vector<std::string>{std::string("A=b\0c", 5)}},
       "fork/exec true: invalid argument"},
      {Command{.argv = {"true"}, .dir = std::string("/tmp\0/x", 7)}, "chdir /tmp: invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto out = proc::Run(Context::Background(), c.cmd);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), c.text);
  }
  auto st = Start(Context::Background(), Command{.argv = {"/nonexistent/prog"}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrNotExist));
}

TEST(Run, NoDescriptorLeaksIntoTheChild) {
  // Descriptors opened without close-on-exec, one low and one high.
  int low = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(low, 0);
  ASSERT_EQ(::dup2(low, 100), 100);
  auto out = proc::Run(Context::Background(), Command{.argv = {"ls", "/proc/self/fd"}});
  ::close(100);
  ::close(low);
  ASSERT_TRUE(out) << out.error().Message();
  // 0-2 and the folder ls itself is reading.
  EXPECT_EQ(Lines(out->out), (std::set<std::string>{"0", "1", "2", "3"}));
}

// What this process ignores or catches is at the default in a child from
// its first instruction: an ignored SIGPIPE, a handler, a real-time signal;
// and what the starting thread blocks is not blocked in the child (the
// start itself blocks every signal on that thread meanwhile).
TEST(Run, TheChildHasEveryDispositionAtItsDefault) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction catcher {};
  catcher.sa_handler = [](int) {};
  struct sigaction old_pipe {}, old_usr1 {}, old_rt {};
  const int rt = SIGRTMIN + 5;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  ASSERT_EQ(::sigaction(SIGUSR1, &catcher, &old_usr1), 0);
  ASSERT_EQ(::sigaction(rt, &ignore, &old_rt), 0);
  sigset_t blocked = proc::SignalSet({SIGTERM, SIGUSR2});
  sigset_t old_mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
  // cat catches nothing of its own (grep would: SIGSEGV).
  auto out = proc::Run(Context::Background(), Command{.argv = {"cat", "/proc/self/status"}});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(rt, &old_rt, nullptr);
  ASSERT_TRUE(out) << out.error().Message();
  std::string masks;
  std::istringstream lines(out->out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:") || line.starts_with("SigCgt:")) masks += line + "\n";
  }
  EXPECT_EQ(masks, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\nSigCgt:\t0000000000000000\n");
}

// SIGCHLD set as given for the life of the value, then put back.
class ChildSignalAs {
 public:
  ChildSignalAs(void (*handler)(int), int flags) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sa.sa_flags = flags;
    ::sigaction(SIGCHLD, &sa, &old_);
  }
  ~ChildSignalAs() { ::sigaction(SIGCHLD, &old_, nullptr); }
  ChildSignalAs(const ChildSignalAs&) = delete;
  ChildSignalAs& operator=(const ChildSignalAs&) = delete;

 private:
  struct sigaction old_ {};
};

TEST(Run, ExitStatusesAreKeptThoughSigchldCameIgnored) {
  // A program started by a parent that ignores SIGCHLD inherits that: the
  // kernel would then discard every child's status.
  struct Case {
    const char* name;
    void (*handler)(int);
    int flags;
  };
  const Case cases[] = {
      {"ignored", SIG_IGN, 0},
      {"no child wait", SIG_DFL, SA_NOCLDWAIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildSignalAs as(c.handler, c.flags);
    auto out = proc::Run(Context::Background(), Sh("exit 3"));
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->exit_code, 3);
    auto child = Start(Context::Background(), Sh("exit 4"));
    ASSERT_TRUE(child) << child.error().Message();
    auto st = child->Wait();
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(st->exit_code, 4);
  }
}

TEST(Run, AStatusThatWasLostIsNoCleanExit) {
  // SIGCHLD comes to be ignored while the child runs, so the kernel
  // reaps it unseen: nothing says it succeeded.
  TempDir dir;
  const std::string go = dir.path() + "/go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  std::optional<ChildSignalAs> as;
  Command cmd = Sh("echo up; read x < '" + go + "'; exit 3");
  // Once the child is up: ignore SIGCHLD, then let it go on to its exit.
  cmd.watch_stdout = [&](std::string_view) {
    if (as) return;
    as.emplace(SIG_IGN, 0);
    const int fd = ::open(go.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::write(fd, "go\n", 3);
      ::close(fd);
    }
  };
  auto out = proc::Run(Context::Background(), cmd);
  as.reset();
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->out, "up\n");
  EXPECT_NE(out->exit_code, 0);
  EXPECT_NE(ExitText(*out), "exit status 0");
}

// A child that stops reading fills its input pipe; a write with a context
// then ends with it instead of waiting for a reader that never comes, and
// what fitted stays written, in order.
TEST(Start, AWriteToAChildThatStopsReadingEndsWithItsContext) {
  StartOptions opts{.stdin_mode = Stdio::kPipe, .stdout_mode = Stdio::kPipe};
  // Reads one line, says so, then sleeps on without reading more.
  auto child = Start(Context::Background(), Command{.argv = {"sh", "-c", "read l; echo got; exec sleep 1000"}}, opts);
  ASSERT_TRUE(child) << child.error().Message();
  ASSERT_TRUE(child->WriteStdin(Context::Background(), "first\n"));
  auto said = child->ReadStdout();
  ASSERT_TRUE(said) << said.error().Message();
  EXPECT_EQ(*said, "got\n");
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  // More than any pipe holds.
  auto w = child->WriteStdin(ctx, std::string(8 << 20, 'x'));
  cancel();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "write |1: context deadline exceeded");
  EXPECT_TRUE(Is(w.error(), ErrDeadlineExceeded));
  ASSERT_TRUE(child->Kill());
  (void)child->Wait();
}

TEST(Start, PipesWaitAndExtraDescriptors) {
  StartOptions opts{.stdin_mode = Stdio::kPipe, .stdout_mode = Stdio::kPipe};
  auto child = Start(Context::Background(), Command{.argv = {"cat"}}, opts);
  ASSERT_TRUE(child) << child.error().Message();
  EXPECT_GT(child->Pid(), 0);
  ASSERT_TRUE(child->WriteStdin("hello "));
  ASSERT_TRUE(child->WriteStdin("world"));
  child->CloseStdin();
  std::string got;
  while (true) {
    auto r = child->ReadStdout();
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrEOF)) << r.error().Message();
      break;
    }
    got += *r;
  }
  EXPECT_EQ(got, "hello world");
  auto st = child->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->exit_code, 0);
  auto again = child->Wait();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->exit_code, 0);
  auto sig = child->Signal(SIGTERM);
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().Message(), "os: process already finished");

  // A descriptor handed over arrives as fd 3; stderr joins stdout.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  StartOptions extra{.stdout_mode = Stdio::kPipe, .stderr_to_stdout = true, .extra_fds = {p[1]}};
  auto c2 = Start(Context::Background(), Sh("echo via3 >&3; echo err >&2; ls /proc/self/fd"), extra);
  ::close(p[1]);
  ASSERT_TRUE(c2) << c2.error().Message();
  char buf[64] = {};
  ssize_t n = ::read(p[0], buf, sizeof buf);
  ::close(p[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "via3\n");
  std::string text;
  for (auto r = c2->ReadStdout(); r; r = c2->ReadStdout()) text += *r;
  EXPECT_EQ(text.substr(0, 4), "err\n");
  std::set<std::string> fds = Lines(text.substr(4));
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3", "4"}));  // 4: ls's own folder
  ASSERT_TRUE(c2->Wait());
}

TEST(Start, SignalsTryWaitAndCancel) {
  auto child = Start(Context::Background(), Command{.argv = {"sleep", "30"}});
  ASSERT_TRUE(child) << child.error().Message();
  auto early = child->TryWait();
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->has_value());
  ASSERT_TRUE(child->Signal(SIGTERM));
  auto st = child->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->term_signal, SIGTERM);
  EXPECT_EQ(ExitText(*st), "signal: terminated");

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto c2 = Start(ctx, Sh("sleep 30 & echo $!; wait"), StartOptions{.stdout_mode = Stdio::kPipe});
  ASSERT_TRUE(c2) << c2.error().Message();
  std::string line;
  while (line.find('\n') == std::string::npos) {
    auto r = c2->ReadStdout();
    ASSERT_TRUE(r) << r.error().Message();
    line += *r;
  }
  cancel();
  auto st2 = c2->Wait();
  ASSERT_TRUE(st2);
  EXPECT_EQ(st2->term_signal, SIGKILL);
  EXPECT_TRUE(Gone(std::atoi(line.c_str())));
}

// Once the Context has ended the group and the child itself is gone, the
// reads stop: a process that left the group (its own session) may hold
// the pipes for as long as it runs, and is not waited for. What was
// written before is still read.
TEST(Start, ReadsEndWithTheContextThoughAnEscapedProcessHoldsThePipes) {
  for (const bool err : {false, true}) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    const std::string to = err ? " >&2" : "";
    auto child = Start(ctx, Sh("setsid sh -c 'echo $$; exec sleep 20'" + to + " & echo written" + to + "; sleep 30"),
                       StartOptions{.stdout_mode = Stdio::kPipe, .stderr_mode = Stdio::kPipe});
    ASSERT_TRUE(child) << child.error().Message();
    const auto began = std::chrono::steady_clock::now();
    std::string got;
    for (;;) {
      auto r = err ? child->ReadStderr() : child->ReadStdout();
      if (!r) {
        EXPECT_TRUE(Is(r.error(), ErrEOF)) << r.error().Message();
        break;
      }
      got += *r;
      // Both lines written (the escaped process's pid and the child's
      // word): the stop comes now.
      if (std::count(got.begin(), got.end(), '\n') >= 2) cancel();
    }
    const auto took = std::chrono::steady_clock::now() - began;
    std::istringstream lines(got);
    pid_t escaped = 0;
    lines >> escaped;
    if (escaped > 0) ::kill(escaped, SIGKILL);
    EXPECT_NE(got.find("written"), std::string::npos) << got;
    EXPECT_LT(took, 10s) << (err ? "stderr" : "stdout") << ": the read waited for the process that left the group";
    auto st = child->Wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->term_signal, SIGKILL);
  }
}

TEST(Start, DestroyingTheHandleEndsTheChild) {
  pid_t pid = 0;
  {
    auto child = Start(Context::Background(), Command{.argv = {"sleep", "30"}});
    ASSERT_TRUE(child);
    pid = child->Pid();
  }
  // Killed and reaped by the destructor: not even a zombie is left.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// A child with no terminal on its standard streams leads a session of its
// own (so it has no controlling terminal to reach); one that is handed a
// terminal, or asked to stay, shares this process's session.
TEST(Start, AChildWithoutATerminalLeadsASessionOfItsOwn) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(tty, 0);
  struct Case {
    const char* name;
    Command cmd;
    StartOptions opts;
    bool own_session;
  };
  const Case cases[] = {
      {"no terminal", Command{.argv = {"sleep", "30"}}, StartOptions{}, true},
      {"piped", Command{.argv = {"sleep", "30"}}, TalkedTo(), true},
      {"asked to stay", Command{.argv = {"sleep", "30"}, .same_session = true}, StartOptions{}, false},
      {"a terminal as its input", Command{.argv = {"sleep", "30"}}, StartOptions{.stdin_fd = tty}, false},
      {"a terminal as its errors", Command{.argv = {"sleep", "30"}}, StartOptions{.stderr_fd = tty}, false},
  };
  for (const auto& c : cases) {
    auto child = Start(Context::Background(), c.cmd, c.opts);
    ASSERT_TRUE(child) << c.name << ": " << child.error().Message();
    EXPECT_EQ(::getpgid(child->Pid()), child->Pid()) << c.name;
    EXPECT_EQ(::getsid(child->Pid()), c.own_session ? child->Pid() : ::getsid(0)) << c.name;
  }
  // Run's children have their output piped.
  auto out = proc::Run(Context::Background(), Command{.argv = {"sh", "-c", "ps -o sid= -p $$; echo $$"}});
  ASSERT_TRUE(out) << out.error().Message();
  const auto words = base::Fields(out->out);
  ASSERT_EQ(words.size(), 2u) << out->out;
  EXPECT_EQ(words[0], words[1]) << "a child of Run shares the caller's session";
  ::close(tty);
  ::close(master);
}

TEST(StartDetached, RunsInItsOwnSessionAndIsNotOurChild) {
  auto pid = StartDetached(Command{.argv = {"sleep", "30"}});
  ASSERT_TRUE(pid) << pid.error().Message();
  EXPECT_EQ(::getsid(*pid), *pid);
  int st = 0;
  EXPECT_EQ(::waitpid(*pid, &st, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  ::kill(*pid, SIGKILL);
  EXPECT_TRUE(Gone(*pid));

  auto bad = StartDetached(Command{.argv = {"/nonexistent/prog"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "fork/exec /nonexistent/prog: no such file or directory");
  auto piped = StartDetached(Command{.argv = {"true"}}, StartOptions{.stdout_mode = Stdio::kPipe});
  EXPECT_FALSE(piped);
}

TEST(LookPath, Table) {
  TempDir dir;
  const std::string d = dir.path();
  dir.File("a/tool", "#!/bin/sh\n", 0755);
  dir.File("a/plain", "#!/bin/sh\n", 0644);
  dir.File("b/plain", "#!/bin/sh\n", 0755);
  dir.File("b/tool", "#!/bin/sh\n", 0755);
  std::filesystem::create_directories(d + "/a/sub");
  dir.File("here", "#!/bin/sh\n", 0755);
  struct Case {
    std::string file;
    std::string path;
    std::string want;  // result, or the error text when err is set
    bool err;
  };
  const Case cases[] = {
      {"tool", d + "/a:" + d + "/b", d + "/a/tool", false},
      {"tool", d + "/b:" + d + "/a", d + "/b/tool", false},
      {"plain", d + "/a:" + d + "/b", d + "/b/plain", false},  // not executable in a: skipped
      {"sub", d + "/a", "exec: \"sub\": executable file not found in $PATH", true},
      {"tool", d + "//a/../a/", d + "/a/tool", false},
      {"nothere", d + "/a", "exec: \"nothere\": executable file not found in $PATH", true},
      {"tool", "", "exec: \"tool\": executable file not found in $PATH", true},
      {d + "/a/tool", "", d + "/a/tool", false},
      {d + "/a/plain", "", "exec: \"" + d + "/a/plain\": permission denied", true},
      {d + "/a/sub", "", "exec: \"" + d + "/a/sub\": is a directory", true},
      {d + "/a/none", "", "exec: \"" + d + "/a/none\": stat " + d + "/a/none: no such file or directory", true},
      // Relative to the current folder (the test runs inside `d`).
      {"here", ":" + d + "/a", "exec: \"here\": cannot run executable found relative to current directory", true},
      {"tool", "a", "exec: \"tool\": cannot run executable found relative to current directory", true},
      {"./here", "", "./here", false},
  };
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(d);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " in " + c.path);
    auto r = LookPathIn(c.file, c.path);
    if (c.err) {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().Message(), c.want);
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
  }
  std::filesystem::current_path(old);

  // LookPath reads the process's PATH.
  auto found = [&] {
    testutil::ScopedEnv path("PATH", d + "/b");
    return LookPath("plain");
  }();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, d + "/b/plain");
}

TEST(Signals, SetHoldsTheNamedOnesAndBlockMasksThemOnTheCallingThread) {
  const sigset_t set = SignalSet({SIGTERM, SIGHUP});
  EXPECT_EQ(sigismember(&set, SIGTERM), 1);
  EXPECT_EQ(sigismember(&set, SIGHUP), 1);
  EXPECT_EQ(sigismember(&set, SIGINT), 0);
  const sigset_t none = SignalSet({});
  EXPECT_EQ(sigismember(&none, SIGTERM), 0);
  // On a thread of its own, so that the test's own mask stays as it was.
  int blocked_usr2 = -1;
  int blocked_usr1 = -1;
  int answered_usr2 = -1;
  std::jthread([&] {
    const sigset_t got = BlockSignals({SIGUSR2});
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    blocked_usr2 = sigismember(&now, SIGUSR2);
    blocked_usr1 = sigismember(&now, SIGUSR1);
    answered_usr2 = sigismember(&got, SIGUSR2);
  }).join();
  EXPECT_EQ(blocked_usr2, 1);
  EXPECT_EQ(blocked_usr1, 0);
  EXPECT_EQ(answered_usr2, 1);
}

TEST(Texts, SignalAndExit) {
  EXPECT_EQ(SignalText(SIGKILL), "killed");
  EXPECT_EQ(SignalText(SIGTERM), "terminated");
  EXPECT_EQ(SignalText(SIGINT), "interrupt");
  EXPECT_EQ(SignalText(SIGHUP), "hangup");
  EXPECT_EQ(SignalText(SIGTSTP), "stopped");
  EXPECT_EQ(SignalText(SIGSEGV), "segmentation fault");
  EXPECT_EQ(SignalText(40), "signal 40");
  EXPECT_EQ(ExitText(ExitStatus{.exit_code = -1, .term_signal = SIGABRT, .core_dumped = true}),
            "signal: aborted (core dumped)");
}

TEST(Env, SetUnsetLookup) {
  std::vector<std::string> env = {"A=1", "B=2", "A=3", "AB=4", "C"};
  EXPECT_EQ(SetEnv(env, "A", "x"), (std::vector<std::string>{"A=x", "B=2", "AB=4", "C"}));
  EXPECT_EQ(SetEnv(env, "D", ""), (std::vector<std::string>{"A=1", "B=2", "A=3", "AB=4", "C", "D="}));
  EXPECT_EQ(UnsetEnv(env, "A"), (std::vector<std::string>{"B=2", "AB=4", "C"}));
  EXPECT_EQ(UnsetEnv(env, "C"), env);  // an entry without '=' is no variable

  testutil::ScopedEnv var("QVL_PROC_TEST_VAR", "v=1");
  EXPECT_EQ(Getenv("QVL_PROC_TEST_VAR"), "v=1");
  EXPECT_EQ(LookupEnv("QVL_PROC_TEST_VAR"), std::optional<std::string>("v=1"));
  auto all = WholeEnvironment();
  EXPECT_NE(std::find(all.begin(), all.end(), "QVL_PROC_TEST_VAR=v=1"), all.end());
  var.Unset("QVL_PROC_TEST_VAR");
  EXPECT_EQ(LookupEnv("QVL_PROC_TEST_VAR"), std::nullopt);
  EXPECT_EQ(Getenv("QVL_PROC_TEST_VAR"), "");
}

TEST(Env, FixedLocaleLeavesTheCharacterSetAndFixesTheRest) {
  const std::vector<std::string> fixed = {"LC_MESSAGES=C", "LC_NUMERIC=C", "LC_TIME=C", "LC_MONETARY=C",
                                          "LC_COLLATE=C"};
  const auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), fixed.begin(), fixed.end());
    return head;
  };
  struct Case {
    std::vector<std::string> in, want;
  };
  const Case cases[] = {
      // LANG alone: every category that is parsed is overridden, the
      // character set stays LANG's.
      {{"PATH=/bin", "LANG=de_DE.UTF-8"}, with({"PATH=/bin", "LANG=de_DE.UTF-8"})},
      // LC_ALL would override them all: it goes, its value becomes LC_CTYPE.
      {{"LC_ALL=tr_TR.UTF-8", "LC_CTYPE=C", "LANG=fr_FR.UTF-8"}, with({"LC_CTYPE=tr_TR.UTF-8", "LANG=fr_FR.UTF-8"})},
      // Translations picked past the locale go; the person's own numbers go.
      {{"LANGUAGE=ja:de", "LC_NUMERIC=de_DE.UTF-8", "LC_TIME=ja_JP.UTF-8", "LC_MESSAGES=de_DE.UTF-8"},
       {"LC_NUMERIC=C", "LC_TIME=C", "LC_MESSAGES=C", "LC_MONETARY=C", "LC_COLLATE=C"}},
      // An empty LC_ALL is no setting and leaves no LC_CTYPE behind.
      {{"LC_ALL="}, fixed},
  };
  for (const Case& c : cases) EXPECT_EQ(FixedLocale(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(Run, AChildWhoseTextIsParsedGetsTheFixedLocale) {
  // The child's own environment and the default one are both fixed, by
  // Run and by Start alike.
  ScopedEnv env;
  env.Set("LC_ALL", "de_DE.UTF-8");
  env.Set("LANGUAGE", "de");
  const std::vector<std::string> own = {"LC_ALL=fr_FR.UTF-8", "LC_NUMERIC=fr_FR.UTF-8", "KEEP=1"};
  using Env = std::optional<std::vector<std::string>>;
  for (const Env& given : {Env(), Env(own)}) {
    Command cmd{.argv = {"/usr/bin/env"}, .env = given, .fixed_locale = true};
    auto ran = proc::Run(Context::Background(), cmd);
    ASSERT_TRUE(ran) << ran.error().Message();
    auto started = Start(Context::Background(), cmd, StartOptions{.stdout_mode = Stdio::kPipe});
    ASSERT_TRUE(started) << started.error().Message();
    std::string streamed;
    while (auto chunk = started->ReadStdout()) streamed += *chunk;
    ASSERT_TRUE(started->Wait());
    for (const std::string& out : {ran->out, streamed}) {
      const std::set<std::string> lines = Lines(out);
      for (const char* want : {"LC_MESSAGES=C", "LC_NUMERIC=C", "LC_TIME=C"}) EXPECT_TRUE(lines.contains(want)) << out;
      EXPECT_TRUE(lines.contains(given ? "LC_CTYPE=fr_FR.UTF-8" : "LC_CTYPE=de_DE.UTF-8")) << out;
      EXPECT_EQ(lines.contains("KEEP=1"), given.has_value()) << out;
      for (const std::string& line : lines) {
        EXPECT_FALSE(line.starts_with("LC_ALL=") || line.starts_with("LANGUAGE=")) << out;
      }
    }
  }
  // Without the flag the person's locale reaches the child untouched.
  auto plain = proc::Run(Context::Background(), Command{.argv = {"/usr/bin/env"}});
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_TRUE(Lines(plain->out).contains("LC_ALL=de_DE.UTF-8")) << plain->out;
}

}  // namespace
}  // namespace qvl::proc

namespace qvl::proc {
namespace {

// Runs `script` with `mark` in its environment and returns the pid it
// prints, once it has printed it.
pid_t StartMarked(const std::string& script, const std::string& mark, std::optional<Child>& keep) {
  auto child = Start(Context::Background(),
                     Command{.argv = {"/bin/sh", "-c", script}, .env = SetEnv(ChildEnv(), "QVL_TEST_MARK", mark)},
                     StartOptions{.stdout_mode = Stdio::kPipe});
  if (!child) return -1;
  std::string out;
  while (out.find('\n') == std::string::npos) {
    auto got = child->ReadStdout();
    if (!got) break;
    out += *got;
  }
  keep.emplace(std::move(*child));
  return static_cast<pid_t>(std::atoi(out.c_str()));
}

TEST(Start, AChildThatDiesWithItsParentEndsWithTheStartingThread) {
  struct Case {
    Command cmd;
    StartOptions opts;
    int want;
  } cases[] = {
      {Command{.argv = {"sleep", "30"}}, StartOptions{.die_with_parent = true}, SIGKILL},
      {Command{.argv = {"sleep", "30"}, .parent_death_signal = SIGTERM}, StartOptions{}, SIGTERM},
  };
  for (Case& c : cases) {
    pid_t pid = 0;
    std::optional<Child> child;
    std::thread([&] {
      auto started = Start(Context::Background(), c.cmd, c.opts);
      ASSERT_TRUE(started) << started.error().Message();
      pid = started->Pid();
      child.emplace(std::move(*started));
    }).join();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(Gone(pid));
    auto st = child->Wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->term_signal, c.want);
  }
}

// A detached child's parent is a process that exits at once: a death
// signal asked of it would end the child as it starts.
TEST(StartDetached, TakesNoParentDeathSignal) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  auto pid = StartDetached(Command{.argv = {"/bin/sh", "-c", "echo alive"}, .parent_death_signal = SIGTERM},
                           StartOptions{.stdout_fd = p[1]});
  ::close(p[1]);
  ASSERT_TRUE(pid) << pid.error().Message();
  std::string out;
  char buf[64];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  EXPECT_EQ(out, "alive\n");
}

TEST(Start, EndingTheGroupOnExitTakesTheBackgroundChildrenAlong) {
  for (const bool end_group : {false, true}) {
    auto c = Start(Context::Background(), Sh("sleep 30 </dev/null >/dev/null 2>&1 & echo $!"),
                   StartOptions{.stdout_mode = Stdio::kPipe, .end_group_on_exit = end_group});
    ASSERT_TRUE(c);
    std::string out;
    while (auto got = c->ReadStdout()) out += *got;
    const pid_t bg = static_cast<pid_t>(std::atoi(out.c_str()));
    ASSERT_GT(bg, 0);
    ASSERT_TRUE(c->Wait());
    if (end_group) {
      EXPECT_TRUE(Gone(bg));
    } else {
      // Without the option the leader's end leaves the sleeper running.
      EXPECT_EQ(::kill(bg, 0), 0);
      ::kill(bg, SIGKILL);
    }
  }
}

TEST(Marked, EndMarkedFindsEscapedProcessesByTheirMark) {
  const std::string mark = "QVL_TEST_MARK=" + std::to_string(::getpid()) + "-escaped";
  const std::string other = "QVL_TEST_MARK=" + std::to_string(::getpid()) + "-other";
  std::optional<Child> a, b;
  // A child in a session of its own (out of the group), and an unrelated one.
  const pid_t escaped = StartMarked("setsid sleep 30 </dev/null >/dev/null 2>&1 & echo $!", mark.substr(14), a);
  const pid_t unrelated = StartMarked("sleep 30 </dev/null >/dev/null 2>&1 & echo $!", other.substr(14), b);
  ASSERT_GT(escaped, 0);
  ASSERT_GT(unrelated, 0);
  EXPECT_GE(EndMarked(mark), 1);
  EXPECT_TRUE(Gone(escaped));
  EXPECT_EQ(::kill(unrelated, 0), 0);
  EXPECT_EQ(EndMarked(mark), 0);
  EXPECT_EQ(EndMarked(""), 0);
  ::kill(unrelated, SIGKILL);
}

TEST(Marked, EndMarkedEachEndsTheProcessesOfEveryMarkInOneLook) {
  const std::string base = "QVL_TEST_MARK=" + std::to_string(::getpid());
  const std::vector<std::string> marks = {base + "-first", "", base + "-second", base + "-none"};
  std::optional<Child> a, b, c;
  const pid_t first = StartMarked("setsid sleep 30 </dev/null >/dev/null 2>&1 & echo $!", marks[0].substr(14), a);
  const pid_t second = StartMarked("setsid sleep 30 </dev/null >/dev/null 2>&1 & echo $!", marks[2].substr(14), b);
  const pid_t unrelated = StartMarked("sleep 30 </dev/null >/dev/null 2>&1 & echo $!", base.substr(14) + "-other", c);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  ASSERT_GT(unrelated, 0);
  const std::vector<int> ended = EndMarkedEach(marks);
  ASSERT_EQ(ended.size(), 4u);
  EXPECT_GE(ended[0], 1);
  EXPECT_EQ(ended[1], 0);
  EXPECT_GE(ended[2], 1);
  EXPECT_EQ(ended[3], 0);
  EXPECT_TRUE(Gone(first));
  EXPECT_TRUE(Gone(second));
  EXPECT_EQ(::kill(unrelated, 0), 0);
  EXPECT_EQ(EndMarkedEach(marks), (std::vector<int>{0, 0, 0, 0}));
  ::kill(unrelated, SIGKILL);
}

TEST(Marked, ARecordedGroupIsEndedOnlyWhileItIsStillTheSameOne) {
  std::optional<Child> child;
  const pid_t bg = StartMarked("sleep 30 </dev/null >/dev/null 2>&1 & echo $!; sleep 30", "rec", child);
  ASSERT_GT(bg, 0);
  auto group = MarkGroup(child->Pid());
  ASSERT_TRUE(group);
  EXPECT_EQ(group->pgid, child->Pid());
  EXPECT_FALSE(group->boot_id.empty());
  // Another boot, or a leader that started at another time, is not it.
  GroupMark other_boot = *group;
  other_boot.boot_id = "not-this-boot";
  EXPECT_EQ(EndRecordedGroup(other_boot, ""), 0);
  GroupMark other_leader = *group;
  other_leader.start_ticks += 1;
  EXPECT_EQ(EndRecordedGroup(other_leader, ""), 0);
  EXPECT_EQ(::kill(bg, 0), 0);
  // The same group: the shell and both sleepers end.
  EXPECT_EQ(EndRecordedGroup(*group, ""), 3);
  EXPECT_TRUE(Gone(bg));
  auto st = child->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->term_signal, SIGKILL);
}

TEST(Marked, AProcessRecordReadsBackFromItsWordAndNothingElseReadsAsOne) {
  auto self = MarkProcess(::getpid());
  ASSERT_TRUE(self);
  const std::string word = FormatMark(*self);
  EXPECT_EQ(word, std::to_string(::getpid()) + ":" + std::to_string(self->start_ticks) + ":" + self->boot_id);
  auto back = ParseMark(word);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pid, self->pid);
  EXPECT_EQ(back->start_ticks, self->start_ticks);
  EXPECT_EQ(back->boot_id, self->boot_id);
  for (const std::string_view bad :
       {"", "12:34", "12:34:ab:cd", "0:34:ab", "-12:34:ab", "+12:34:ab", "12:-34:ab", "12:3x:ab", "12:34:",
        "12:34:not-hex", "99999999999:34:ab", "12:99999999999999999999:ab", " 12:34:ab", "12:34:ab\n"}) {
    EXPECT_FALSE(ParseMark(bad)) << bad;
  }
}

// Processes that share one mark and name their owners: what a live owner
// other than this process holds is spared, everything else ends.
TEST(Marked, EndMarkedUnownedSparesOnlyWhatALiveOtherOwnerHolds) {
  const std::string mark = "QVL_TEST_MARK=" + std::to_string(::getpid()) + "-owned";
  auto owner = Start(Context::Background(), Command{.argv = {"sleep", "60"}});
  ASSERT_TRUE(owner);
  auto live = MarkProcess(owner->Pid());
  ASSERT_TRUE(live);
  std::optional<ProcessMark> ended;
  {
    auto gone = Start(Context::Background(), Command{.argv = {"sleep", "60"}});
    ASSERT_TRUE(gone);
    ended = MarkProcess(gone->Pid());
    ASSERT_TRUE(gone->Signal(SIGKILL));
    ASSERT_TRUE(gone->Wait());
  }
  ASSERT_TRUE(ended);
  auto self = MarkProcess(::getpid());
  ASSERT_TRUE(self);
  ProcessMark reused = *live;  // the owner's id, taken by a later process
  reused.start_ticks += 1;
  ProcessMark other_boot = *live;
  other_boot.boot_id = "00000000-0000-0000-0000-000000000000";
  struct Case {
    std::string name;
    std::optional<std::string> owner;  // the owner entry's value; none: no entry
    bool spared;
  };
  const std::vector<Case> cases = {
      {"no owner named (an older build's mark)", std::nullopt, false},
      {"a live owner", FormatMark(*live), true},
      {"an owner that ended", FormatMark(*ended), false},
      {"an owner whose id a later process took", FormatMark(reused), false},
      {"an owner of an earlier boot", FormatMark(other_boot), false},
      {"this process", FormatMark(*self), false},
      {"no record at all", "not a record", false},
  };
  std::vector<Child> marked;
  for (const Case& c : cases) {
    std::vector<std::string> env = SetEnv(ChildEnv(), "QVL_TEST_MARK", mark.substr(14));
    if (c.owner) env = SetEnv(std::move(env), "QVL_TEST_OWNER", *c.owner);
    auto child = Start(Context::Background(), Command{.argv = {"sleep", "60"}, .env = std::move(env)});
    ASSERT_TRUE(child) << c.name;
    marked.push_back(std::move(*child));
  }
  const int expected =
      static_cast<int>(std::count_if(cases.begin(), cases.end(), [](const Case& c) { return !c.spared; }));
  EXPECT_EQ(EndMarkedUnowned(mark, "QVL_TEST_OWNER"), expected);
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].spared) continue;
    auto st = marked[i].Wait();
    ASSERT_TRUE(st) << cases[i].name;
    EXPECT_EQ(st->term_signal, SIGKILL) << cases[i].name;
  }
  auto spared = marked[1].TryWait();
  ASSERT_TRUE(spared);
  EXPECT_FALSE(spared->has_value()) << "the live owner's process was ended";
  EXPECT_EQ(EndMarkedUnowned(mark, "QVL_TEST_OWNER"), 0);
  // Once its owner has ended, it is a leftover like the others.
  ASSERT_TRUE(owner->Signal(SIGKILL));
  ASSERT_TRUE(owner->Wait());
  EXPECT_EQ(EndMarkedUnowned(mark, "QVL_TEST_OWNER"), 1);
  auto st = marked[1].Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->term_signal, SIGKILL);
  EXPECT_EQ(EndMarkedUnowned("", "QVL_TEST_OWNER"), 0);
}

// Two marks with owner variables of their own, in one walk: each process is
// judged by the owner variable of the mark it carries, never by the other
// mark's, and counted for its mark.
TEST(Marked, EndMarkedUnownedEachReadsEachMarksOwnOwner) {
  const std::string tag = std::to_string(::getpid());
  const std::vector<OwnedMark> marks = {{"QVL_TEST_MARK=" + tag + "-a", "QVL_TEST_OWNER_A"},
                                        {"", "QVL_TEST_OWNER_A"},
                                        {"QVL_TEST_MARK_B=" + tag + "-b", "QVL_TEST_OWNER_B"}};
  auto owner = Start(Context::Background(), Command{.argv = {"sleep", "60"}});
  ASSERT_TRUE(owner);
  auto live = MarkProcess(owner->Pid());
  ASSERT_TRUE(live);
  const std::optional<ProcessMark> ended = testutil::MarkOfAnEndedProcess();
  ASSERT_TRUE(ended);
  struct Case {
    std::string name;
    std::vector<std::string> env;  // "NAME=value" entries beside the caller's
    bool spared;
  };
  const std::vector<Case> cases = {
      {"the first mark, its live owner", {marks[0].entry, "QVL_TEST_OWNER_A=" + FormatMark(*live)}, true},
      {"the first mark, a live owner under the other's variable",
       {marks[0].entry, "QVL_TEST_OWNER_B=" + FormatMark(*live)},
       false},
      {"the first mark, its owner ended", {marks[0].entry, "QVL_TEST_OWNER_A=" + FormatMark(*ended)}, false},
      {"the second mark, its live owner", {marks[2].entry, "QVL_TEST_OWNER_B=" + FormatMark(*live)}, true},
      {"the second mark, a live owner under the other's variable",
       {marks[2].entry, "QVL_TEST_OWNER_A=" + FormatMark(*live)},
       false},
      {"the second mark, no owner named", {marks[2].entry}, false},
      {"the owner variable alone", {"QVL_TEST_OWNER_A=" + FormatMark(*ended)}, true},
  };
  std::vector<Child> started;
  for (const Case& c : cases) {
    std::vector<std::string> env = ChildEnv();
    for (const std::string& e : c.env) {
      const size_t eq = e.find('=');
      env = SetEnv(std::move(env), e.substr(0, eq), e.substr(eq + 1));
    }
    auto child = Start(Context::Background(), Command{.argv = {"sleep", "60"}, .env = std::move(env)});
    ASSERT_TRUE(child) << c.name;
    started.push_back(std::move(*child));
  }
  EXPECT_EQ(EndMarkedUnownedEach(marks), (std::vector<int>{2, 0, 2}));
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].spared) {
      auto st = started[i].TryWait();
      ASSERT_TRUE(st) << cases[i].name;
      EXPECT_FALSE(st->has_value()) << cases[i].name << ": ended";
    } else {
      auto st = started[i].Wait();
      ASSERT_TRUE(st) << cases[i].name;
      EXPECT_EQ(st->term_signal, SIGKILL) << cases[i].name;
    }
  }
  EXPECT_EQ(EndMarkedUnownedEach(marks), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(EndMarkedUnownedEach({}), (std::vector<int>{}));
}

// A mark with a grace: what carries it gets SIGTERM and the grace to end
// on its own; what ignores SIGTERM is killed once the grace has passed.
// Each is counted once, though the second was signalled twice.
TEST(Marked, AMarkWithAGraceEndsOnSIGTERMFirst) {
  const std::string entry = "QVL_TEST_MARK=" + std::to_string(::getpid()) + "-grace";
  const std::vector<OwnedMark> marks = {{entry, "QVL_TEST_OWNER", std::chrono::milliseconds(300)}};
  const std::vector<std::string> env = SetEnv(ChildEnv(), "QVL_TEST_MARK", entry.substr(entry.find('=') + 1));
  auto polite = Start(Context::Background(), Command{.argv = {"sleep", "60"}, .env = env});
  ASSERT_TRUE(polite);
  // It says so once SIGTERM is ignored, which an exec keeps.
  auto deaf = Start(Context::Background(),
                    Command{.argv = {"sh", "-c", "trap '' TERM; echo ready; exec sleep 60"}, .env = env},
                    StartOptions{.stdout_mode = Stdio::kPipe});
  ASSERT_TRUE(deaf);
  auto ready = deaf->ReadStdout();
  ASSERT_TRUE(ready);
  ASSERT_EQ(*ready, "ready\n");

  EXPECT_EQ(EndMarkedUnownedEach(marks), (std::vector<int>{2}));
  auto a = polite->Wait();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->term_signal, SIGTERM);
  auto b = deaf->Wait();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->term_signal, SIGKILL);
}

TEST(Marked, ARecordedProcessRunsOnlyWhileItIsTheSameLiveOne) {
  auto child = Start(Context::Background(), Command{.argv = {"sleep", "30"}});
  ASSERT_TRUE(child);
  auto mark = MarkProcess(child->Pid());
  ASSERT_TRUE(mark);
  EXPECT_TRUE(StillRunning(*mark));
  ProcessMark other_boot = *mark;
  other_boot.boot_id = "not-this-boot";
  ProcessMark other_start = *mark;
  other_start.start_ticks += 1;
  for (const ProcessMark& m : {other_boot, other_start, ProcessMark{}}) EXPECT_FALSE(StillRunning(m));
  // Ended and not yet reaped, then reaped: gone either way.
  ASSERT_TRUE(child->Signal(SIGKILL));
  for (int i = 0; i < 200 && StillRunning(*mark); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(StillRunning(*mark));
  EXPECT_FALSE(MarkProcess(child->Pid()));
  ASSERT_TRUE(child->Wait());
  EXPECT_FALSE(StillRunning(*mark));
}

TEST(Orphans, ASubreaperReapsTheOrphansItInheritsAndLeavesItsOwnChildren) {
  // In a child process: being a subreaper changes how every later test's
  // grandchildren are parented.
  EXPECT_EXIT(
      {
        if (!BecomeSubreaper()) std::_Exit(2);
        auto own = Start(Context::Background(), Command{.argv = {"sh", "-c", "exit 7"}});
        if (!own) std::_Exit(3);
        // The shell exits at once, leaving its background child to us.
        auto out = proc::Run(Context::Background(), Sh("sleep 0.2 </dev/null >/dev/null 2>&1 & echo $!"));
        if (!out) std::_Exit(4);
        const pid_t orphan = static_cast<pid_t>(std::atoi(out->out.c_str()));
        std::this_thread::sleep_for(600ms);
        if (ReapOrphans() != 1) std::_Exit(5);
        if (::kill(orphan, 0) == 0 || errno != ESRCH) std::_Exit(6);
        auto st = own->Wait();  // still ours to reap, with its own status
        if (!st || st->exit_code != 7) std::_Exit(7);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A program that ends on the person's signal takes along what it started
// and still owns, the background children of those included, and ends by
// that signal; a child it released, meant to outlive it, runs on, and a
// signal ignored from the start stays ignored.
TEST(EndChildrenOnSignals, TheProgramEndsByTheSignalAndItsChildrenWithIt) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(SignalText(sig));
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    EXPECT_EXIT(
        {
          EndChildrenOnSignals({SIGINT, SIGTERM, SIGHUP});
          auto owned = Start(Context::Background(), Sh("sleep 1000 </dev/null >/dev/null 2>&1 & echo $!; exec sleep 1000"),
                             StartOptions{.stdout_mode = Stdio::kPipe});
          auto released = Start(Context::Background(), Command{.argv = {"sleep", "1000"}});
          if (!owned || !released) std::_Exit(3);
          auto bg = owned->ReadStdout();
          if (!bg) std::_Exit(4);
          const std::string line = std::to_string(owned->Pid()) + " " + std::string(base::TrimSpace(*bg)) + " " +
                                   std::to_string(released->Release()) + "\n";
          if (::write(report[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(5);
          ::raise(sig);
          std::_Exit(6);
        },
        ::testing::KilledBySignal(sig), "");
    ::close(report[1]);
    char buf[128] = {};
    const ssize_t n = ::read(report[0], buf, sizeof buf - 1);
    ::close(report[0]);
    ASSERT_GT(n, 0);
    pid_t leader = 0, background = 0, kept = 0;
    ASSERT_EQ(std::sscanf(buf, "%d %d %d", &leader, &background, &kept), 3) << buf;
    EXPECT_TRUE(Gone(leader));
    EXPECT_TRUE(Gone(background));
    EXPECT_EQ(::kill(kept, 0), 0) << "a released child is not the program's to end";
    ::kill(kept, SIGKILL);
  }
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_IGN);
        EndChildrenOnSignals({SIGHUP});
        ::raise(SIGHUP);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qvl::proc
