#include "platform/proc/proc.hpp"
#include "platform/proc/procfs.hpp"
#include "platform/proc/sigpipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/saturate.hpp"
#include "platform/base/text.hpp"
#include "platform/base/writeall.hpp"
#include "platform/proc/childenv.hpp"

extern char** environ;  // NOLINT: the process environment

namespace qvl::proc {
namespace {

using Clock = std::chrono::steady_clock;

// Lower-case system error text, as the rest of the system prints errno.
std::string ErrnoText(int err) {
  char buf[256];
  std::string s(strerror_r(err, buf, sizeof buf));
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

using base::Fd;

Result<std::pair<Fd, Fd>> MakePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe2", errno));
  return std::pair<Fd, Fd>{Fd(p[0]), Fd(p[1])};
}

Result<Fd> OpenDevNull() {
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", "/dev/null", errno));
  return Fd(fd);
}

// /dev/null for a child's streams that take or give nothing, opened once
// for the process and never closed: a start costs no open and close.
Result<int> SharedDevNull() {
  static std::atomic<int> shared{-1};
  if (int fd = shared.load(std::memory_order_acquire); fd >= 0) return fd;
  auto opened = OpenDevNull();
  if (!opened) return Fail(opened.error());
  int expect = -1;
  const int mine = opened->release();
  if (shared.compare_exchange_strong(expect, mine, std::memory_order_acq_rel)) return mine;
  ::close(mine);  // another thread's came first
  return expect;
}

// Our end of a pipe just made: it holds no status flag but its access
// mode, which F_SETFL leaves alone, so one call sets it without a read of
// the flags first.
void SetPipeNonBlocking(int fd) { ::fcntl(fd, F_SETFL, O_NONBLOCK); }

ExitStatus Decode(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exit_code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.term_signal = WTERMSIG(st);
    s.core_dumped = WCOREDUMP(st);
  }
  return s;
}

// Reaps `pid`, retrying on EINTR. A status that cannot be had (the kernel
// discarded it) reads as a failure, never as a clean exit.
ExitStatus Reap(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return ExitStatus{};
  }
  return Decode(st);
}

// The kernel keeps a child's exit status for its parent only while
// SIGCHLD is not ignored: a disposition inherited as ignored (from
// whatever started this program; an ignored signal stays so across exec)
// would have every child reaped unseen and every exit status lost. The
// disposition is put back before each start, a handler of someone else's
// kept.
void KeepChildStatuses() {
  struct sigaction cur {};
  if (::sigaction(SIGCHLD, nullptr, &cur) != 0) return;
  if (cur.sa_handler != SIG_IGN && (cur.sa_flags & SA_NOCLDWAIT) == 0) return;
  if (cur.sa_handler == SIG_IGN) cur.sa_handler = SIG_DFL;
  cur.sa_flags &= ~SA_NOCLDWAIT;
  ::sigaction(SIGCHLD, &cur, nullptr);
}

// The children this layer started and has not reaped yet. ReapOrphans
// leaves them alone; everything else that ends as our child is an orphan
// reparented to us. A pid enters under the lock before the spawn returns
// and leaves under the lock as it is reaped, so a reused pid is never
// mistaken for an orphan.
std::mutex own_mu;
// Never destroyed: children are still reaped by static destructors (a
// language server's client ending its server) after this file's own
// statics would have gone at exit.
std::set<pid_t>& Owned() {
  static auto* owned = new std::set<pid_t>;
  return *owned;
}

// The process groups of the children that a handle or a run still owns
// (started, not reaped, not released), in slots a signal handler can read
// without a lock: a program that ends on a signal ends them first
// (EndChildrenOnSignals). A group enters as its child is started and
// leaves before the child is reaped, so the handler never signals a group
// id that a new process may have taken. Past the slots a child goes
// untracked, as every child did before.
constexpr size_t kGroupSlots = 1024;
std::atomic<pid_t> g_groups[kGroupSlots];

// A slot held for a child about to be started (-1 until it is filled),
// or null when every slot is taken. The child fills it with its own pid
// once it leads its group, before its exec: a vfork child still shares
// this memory, and the program that is being started can run (and start
// processes of its own) before the starting thread is scheduled again, so
// a signal in that time must find the group already.
std::atomic<pid_t>* ReserveGroupSlot() {
  for (auto& slot : g_groups) {
    pid_t none = 0;
    if (slot.compare_exchange_strong(none, -1)) return &slot;
  }
  return nullptr;
}

void UntrackGroup(pid_t pid) {
  for (auto& slot : g_groups) {
    pid_t want = pid;
    if (slot.compare_exchange_strong(want, 0)) return;
  }
}

// Waits (without holding the lock) until `pid` has ended, then reaps it and
// drops it from the owned set.
ExitStatus ReapOwned(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  UntrackGroup(pid);
  std::lock_guard lock(own_mu);
  ExitStatus st = Reap(pid);
  Owned().erase(pid);
  return st;
}

// ReapOwned for a child already seen to have ended: its status is there,
// so the reap needs no wait first.
ExitStatus ReapEnded(pid_t pid) {
  UntrackGroup(pid);
  std::lock_guard lock(own_mu);
  ExitStatus st = Reap(pid);
  Owned().erase(pid);
  return st;
}

// What a child reports back: left in the parent's memory by a vfork child,
// written down the error pipe by a forked one.
enum : int32_t { kRecExecFailed = 1, kRecChdirFailed = 2, kRecSetupFailed = 3, kRecForkFailed = 4, kRecPid = 5 };
struct Record {
  int32_t kind;
  int32_t value;  // errno, or the pid for kRecPid
};

// Everything the child needs, laid out before fork so that the child only
// makes async-signal-safe calls and never allocates.
struct Prepared {
  std::string path;
  std::string dir;
  // argv and envp point into the Command's own strings, which outlive the
  // start (exec copies them and changes none); only an environment made
  // here is kept here.
  std::vector<char*> argv;
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char** env = nullptr;
  std::vector<int> fds;  // fds[i] becomes the child's descriptor i
  bool new_session = false;
  bool set_ctty = false;
  int death_signal = 0;  // the parent-death signal, or 0
  uint64_t address_space_limit = 0;
  pid_t parent = -1;
  // Where the child records its group for a program ending on a signal
  // (EndChildren), or null.
  std::atomic<pid_t>* group_slot = nullptr;
};

// Where a child tells why it could not start. A vfork child still shares
// the waiting parent's memory, so it leaves the record there and the
// parent needs no pipe to learn of it; a forked one writes it down `fd`.
struct Report {
  int fd = -1;
  volatile Record* shared = nullptr;
};

[[noreturn]] void ChildFail(const Report& to, int32_t kind, int err) {
  if (to.shared != nullptr) {
    to.shared->value = err;
    to.shared->kind = kind;
  } else {
    Record r{kind, err};
    while (::write(to.fd, &r, sizeof r) < 0 && errno == EINTR) {
    }
  }
  ::_exit(127);
}

// Marks every descriptor from `first` on close-on-exec; async-signal-safe.
void CloseOnExecFrom(int first) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  int max_fd = 1024;
  if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    max_fd = static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
  }
  for (int fd = first; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Runs in the child between vfork (or fork) and exec: async-signal-safe calls
// only, no allocation, and it never returns.
[[noreturn]] void ChildExec(Prepared& p, Report to) {
  // Dispositions back to default (an ignored SIGPIPE would otherwise be
  // inherited), then an empty mask.
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &sa, nullptr);
  }
  if (p.death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, p.death_signal) < 0) ChildFail(to, kRecSetupFailed, errno);
    // The parent may have gone before the signal was armed.
    if (::getppid() != p.parent) ::_exit(127);
  }
  if (p.address_space_limit != 0) {
    const rlimit as{static_cast<rlim_t>(p.address_space_limit), static_cast<rlim_t>(p.address_space_limit)};
    if (::setrlimit(RLIMIT_AS, &as) < 0) ChildFail(to, kRecSetupFailed, errno);
  }
  if (p.new_session) {
    if (::setsid() < 0) ChildFail(to, kRecSetupFailed, errno);
  } else if (::setpgid(0, 0) < 0) {
    ChildFail(to, kRecSetupFailed, errno);
  }
  if (p.group_slot != nullptr) p.group_slot->store(::getpid());

  const int n = static_cast<int>(p.fds.size());
  // Move every source that sits below n out of the way, so placing fd i
  // never overwrites a source still needed for a later slot.
  if (to.fd >= 0 && to.fd < n) {
    to.fd = ::fcntl(to.fd, F_DUPFD_CLOEXEC, n);
    if (to.fd < 0) ::_exit(127);
  }
  for (int i = 0; i < n; ++i) {
    if (p.fds[i] != i && p.fds[i] < n) {
      int moved = ::fcntl(p.fds[i], F_DUPFD_CLOEXEC, n);
      if (moved < 0) ChildFail(to, kRecSetupFailed, errno);
      p.fds[i] = moved;
    }
  }
  for (int i = 0; i < n; ++i) {
    if (p.fds[i] == i) {
      if (::fcntl(i, F_SETFD, 0) < 0) ChildFail(to, kRecSetupFailed, errno);
    } else if (::dup2(p.fds[i], i) < 0) {
      ChildFail(to, kRecSetupFailed, errno);
    }
  }
  if (p.set_ctty && ::ioctl(0, TIOCSCTTY, 0) < 0) ChildFail(to, kRecSetupFailed, errno);
  if (!p.dir.empty() && ::chdir(p.dir.c_str()) < 0) ChildFail(to, kRecChdirFailed, errno);
  // Everything above the handed-over descriptors closes at exec (a forked
  // child's error pipe included, which is how its parent learns that exec
  // succeeded).
  CloseOnExecFrom(n);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(p.path.c_str(), p.argv.data(), p.env);
  ChildFail(to, kRecExecFailed, errno);
}

// The program to exec for argv[0]: looked up on PATH unless it holds '/'.
Result<std::string> ResolveProgram(const Command& cmd) {
  if (cmd.argv.empty()) return Fail(Error("exec: no command"));
  const std::string& name = cmd.argv[0];
  if (name.find('/') != std::string::npos) return name;
  return LookPath(name);
}

// A NUL inside an argument, an environment entry or the folder would cut
// the string the kernel sees, so "a.txt\0zzz" would reach the child as
// "a.txt": refused, as exec itself refuses such a string.
std::optional<Error> RefuseNul(const Command& cmd) {
  const auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  const std::string_view name = cmd.argv.empty() ? std::string_view() : std::string_view(cmd.argv[0]);
  for (const std::string& a : cmd.argv) {
    if (has_nul(a)) return Error(ErrnoError("fork/exec", name.substr(0, name.find('\0')), EINVAL).Message(), ErrInvalid);
  }
  if (cmd.env) {
    for (const std::string& e : *cmd.env) {
      if (has_nul(e)) return Error(ErrnoError("fork/exec", name, EINVAL).Message(), ErrInvalid);
    }
  }
  if (has_nul(cmd.dir)) return Error(ErrnoError("chdir", cmd.dir.substr(0, cmd.dir.find('\0')), EINVAL).Message(), ErrInvalid);
  return std::nullopt;
}

Result<Prepared> Prepare(const Command& cmd, std::vector<int> fds) {
  if (auto bad = RefuseNul(cmd)) return Fail(*bad);
  auto path = ResolveProgram(cmd);
  if (!path) return Fail(path.error());
  Prepared p;
  p.path = std::move(*path);
  p.dir = cmd.dir;
  p.argv.reserve(cmd.argv.size() + 1);
  for (const std::string& a : cmd.argv) p.argv.push_back(const_cast<char*>(a.c_str()));  // NOLINT: exec's own type
  p.argv.push_back(nullptr);
  // Without an environment of its own the child gets the stripped one, so
  // a caller that never thought about it leaks no credential.
  if (cmd.fixed_locale) {
    p.env_storage = FixedLocale(cmd.env ? *cmd.env : ChildEnv());
  } else if (!cmd.env) {
    p.env_storage = ChildEnv();
  }
  const std::vector<std::string>& env = cmd.env && !cmd.fixed_locale ? *cmd.env : p.env_storage;
  p.envp.reserve(env.size() + 1);
  for (const std::string& e : env) p.envp.push_back(const_cast<char*>(e.c_str()));  // NOLINT: exec's own type
  p.envp.push_back(nullptr);
  p.env = p.envp.data();
  p.fds = std::move(fds);
  // Without a terminal on any of its standard streams the child has no use
  // for the caller's controlling terminal, and in a process group of its
  // own it would be stopped the moment it read from it.
  const auto terminal = [&p](size_t i) { return i < p.fds.size() && ::isatty(p.fds[i]) == 1; };
  p.new_session = cmd.new_session || (!cmd.same_session && !terminal(0) && !terminal(1) && !terminal(2));
  p.death_signal = cmd.parent_death_signal;
  p.address_space_limit = cmd.address_space_limit;
  // Never above what this process may set: a lower hard limit stands.
  if (rlimit as{}; p.address_space_limit != 0 && ::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_max != RLIM_INFINITY) {
    p.address_space_limit = std::min<uint64_t>(p.address_space_limit, as.rlim_max);
  }
  return p;
}

Error RecordError(const Prepared& p, const Record& r) {
  switch (r.kind) {
    case kRecChdirFailed:
      return ErrnoError("chdir", p.dir, r.value);
    default:
      return ErrnoError("fork/exec", p.path, r.value);
  }
}

// Starts the child (vfork and exec). With `detached` the child is started
// through an intermediate process (fork) that exits at once, so it is
// reparented away from us; the pid returned is the real child's.
Result<pid_t> Spawn(Prepared& p, bool detached) {
  // A detached start reports through a pipe (its children have memory of
  // their own); an ordinary one through `shared`.
  Fd err_r, err_w;
  if (detached) {
    auto errpipe = MakePipe();
    if (!errpipe) return Fail(errpipe.error());
    err_r = std::move(errpipe->first);
    err_w = std::move(errpipe->second);
  }
  volatile Record shared{0, 0};

  // Only a child that dies with its parent looks at who its parent was.
  if (p.death_signal != 0) p.parent = ::getpid();
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  KeepChildStatuses();
  std::unique_lock own(own_mu);
  p.group_slot = detached ? nullptr : ReserveGroupSlot();
  // An ordinary child is started with vfork: it borrows our memory until
  // its exec instead of copying the page tables of a many-threaded
  // process (and taking a copy-on-write fault for every page any thread
  // touches meanwhile), and this thread waits only for the exec. The child
  // makes only async-signal-safe calls and never returns from here. A
  // detached start needs a real copy, since its intermediate forks again.
  pid_t pid = detached ? ::fork() : ::vfork();
  if (pid == 0) {
    if (!detached) ChildExec(p, Report{.shared = &shared});
    const Report to{.fd = err_w.get()};
    pid_t grandchild = ::fork();
    if (grandchild < 0) ChildFail(to, kRecForkFailed, errno);
    if (grandchild == 0) ChildExec(p, to);
    Record r{kRecPid, grandchild};
    while (::write(err_w.get(), &r, sizeof r) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  int fork_errno = errno;
  // An ordinary child leads its group already: it made the group before
  // its exec, and vfork returns only after the exec (or the child's exit).
  if (pid > 0) Owned().insert(pid);
  // The child filled its slot already, unless it failed before: the slot
  // then holds the pid until the child is reaped, or nothing at all.
  if (p.group_slot != nullptr) p.group_slot->store(pid > 0 ? pid : 0);
  p.group_slot = nullptr;
  own.unlock();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  err_w.Reset();
  if (pid < 0) return Fail(ErrnoError("fork/exec", p.path, fork_errno));

  std::optional<Record> failure;
  pid_t result = pid;
  // vfork has returned: the child has passed the point of its exec from
  // which no failure comes back, or it has left its record and exited.
  if (!detached && shared.kind != 0) failure = Record{shared.kind, shared.value};
  while (detached) {
    Record r{};
    ssize_t got = ::read(err_r.get(), &r, sizeof r);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof r)) break;
    if (r.kind == kRecPid) {
      result = r.value;
    } else {
      failure = r;
    }
  }
  if (detached) ReapOwned(pid);
  if (failure) {
    if (!detached) ReapOwned(pid);
    return Fail(RecordError(p, *failure));
  }
  return result;
}

void KillGroup(pid_t pid, int sig) { ::kill(-pid, sig); }

}  // namespace

void EndGroupOnceItEnds(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  KillGroup(pid, SIGKILL);
}

namespace {

bool HasExited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) return errno == ECHILD;
  return info.si_pid == pid;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Reads what is available from a non-blocking descriptor into `sink`,
// keeping at most `cap` bytes. False at EOF or on error.
bool Drain(int fd, std::string& sink, size_t cap, bool& truncated) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      size_t room = sink.size() < cap ? cap - sink.size() : 0;
      size_t keep = std::min(room, static_cast<size_t>(n));
      sink.append(buf, keep);
      if (keep < static_cast<size_t>(n)) truncated = true;
      // A read short of the buffer emptied the pipe: what comes later
      // wakes the next poll, so no read is spent on finding it empty.
      if (static_cast<size_t>(n) < sizeof buf) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

}  // namespace

// ---------------------------------------------------------------- Run

Result<Output> Run(const Context& ctx, const Command& cmd) {
  if (auto e = ctx.Err()) return Fail(*e);
  auto devnull = SharedDevNull();
  if (!devnull) return Fail(devnull.error());
  Fd in_r, in_w;
  if (cmd.stdin_data) {
    auto p = MakePipe();
    if (!p) return Fail(p.error());
    in_r = std::move(p->first);
    in_w = std::move(p->second);
  }
  auto out_p = MakePipe();
  if (!out_p) return Fail(out_p.error());
  auto err_p = MakePipe();
  if (!err_p) return Fail(err_p.error());
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return Fail(ErrnoError("eventfd", errno));

  // Our ends made non-blocking and the wake-up registered before the
  // start, not after: vfork returns on the core the child has just begun
  // on, and what this thread does there before it waits holds the child
  // back. The child's ends are other files, which stay blocking.
  SetPipeNonBlocking(out_p->first.get());
  SetPipeNonBlocking(err_p->first.get());
  if (in_w.get() >= 0) SetPipeNonBlocking(in_w.get());
  const int wake_fd = wake.get();
  Registration reg = ctx.OnDone([wake_fd] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  });

  std::vector<int> fds = {cmd.stdin_data ? in_r.get() : *devnull, out_p->second.get(), err_p->second.get()};
  fds.insert(fds.end(), cmd.extra_fds.begin(), cmd.extra_fds.end());
  auto prepared = Prepare(cmd, std::move(fds));
  if (!prepared) return Fail(prepared.error());
  auto spawned = Spawn(*prepared, false);
  if (!spawned) return Fail(spawned.error());
  const pid_t pid = *spawned;
  in_r.Reset();
  out_p->second.Reset();
  err_p->second.Reset();
  Fd out_fd = std::move(out_p->first);
  Fd err_fd = std::move(err_p->first);
  Fd pidfd(PidfdOpen(pid));

  Output res;
  std::string_view pending = cmd.stdin_data ? std::string_view(*cmd.stdin_data) : std::string_view();
  if (in_w.get() >= 0 && pending.empty()) in_w.Reset();
  // Only writing the input can raise SIGPIPE; a run without any needs no
  // guard (nor its four system calls).
  std::optional<SigpipeGuard> sigpipe;
  if (in_w.get() >= 0) sigpipe.emplace();
  const size_t err_cap = cmd.max_err_output != 0 ? std::min(cmd.max_err_output, cmd.max_output) : cmd.max_output;
  const bool has_deadline = cmd.timeout > base::Duration::zero();
  // Held at the clock's end: a limit as long as a duration holds would wrap
  // into the past and kill the child at once.
  const auto deadline = base::SteadyAfter(Clock::now(), cmd.timeout);
  enum class Kill { kNone, kTerm, kKill } kill_state = Kill::kNone;
  Clock::time_point grace_end{};
  bool exited = false;
  Clock::time_point exited_at{};
  const bool has_wait_delay = cmd.wait_delay > base::Duration::zero();

  auto begin_kill = [&] {
    if (kill_state != Kill::kNone) return;
    if (cmd.kill_grace > base::Duration::zero()) {
      KillGroup(pid, SIGTERM);
      kill_state = Kill::kTerm;
      grace_end = Clock::now() + cmd.kill_grace;
    } else {
      KillGroup(pid, SIGKILL);
      kill_state = Kill::kKill;
    }
  };

  // Whether the child may have ended since the last look. With a pidfd the
  // poll says so (the pidfd turns readable, from the start for a child
  // that has ended already); without one, and once both pipes are shut
  // (nothing else is left to wait for), every turn looks.
  bool look = pidfd.get() < 0;
  while (true) {
    if (!exited && (look || pidfd.get() < 0 || (out_fd.get() < 0 && err_fd.get() < 0)) &&
        (exited = HasExited(pid))) {
      exited_at = Clock::now();
    }
    look = false;
    if (out_fd.get() < 0 && err_fd.get() < 0 && exited) break;
    const bool held_too_long = has_wait_delay && exited && Clock::now() >= exited_at + cmd.wait_delay;
    if ((kill_state == Kill::kKill && exited) || held_too_long) {
      // The group has been killed, or the child is gone and what holds its
      // output has had its time: take what is buffered and stop, even if
      // something that left the group still holds a pipe open.
      if (held_too_long && kill_state != Kill::kKill) {
        KillGroup(pid, SIGKILL);  // the unreaped child still holds the group id
        kill_state = Kill::kKill;
        res.wait_delay_expired = true;
      }
      if (out_fd.get() >= 0) {
        const size_t had = res.out.size();
        Drain(out_fd.get(), res.out, cmd.max_output, res.truncated);
        if (cmd.watch_stdout && res.out.size() != had) cmd.watch_stdout(res.out);
      }
      if (err_fd.get() >= 0) Drain(err_fd.get(), res.err, err_cap, res.truncated);
      break;
    }

    int timeout_ms = -1;
    auto now = Clock::now();
    auto limit_to = [&](Clock::time_point t) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
      ms = std::max<int64_t>(ms, 0);
      if (timeout_ms < 0 || ms < timeout_ms) timeout_ms = static_cast<int>(std::min<int64_t>(ms, 1 << 30));
    };
    if (has_deadline && kill_state == Kill::kNone) limit_to(deadline);
    if (kill_state == Kill::kTerm) limit_to(grace_end);
    if (has_wait_delay && exited) limit_to(exited_at + cmd.wait_delay);
    if (!exited && pidfd.get() < 0) limit_to(now + std::chrono::milliseconds(20));

    pollfd pfds[5];
    int n = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_wake = -1, i_pid = -1;
    if (out_fd.get() >= 0) pfds[i_out = n++] = {out_fd.get(), POLLIN, 0};
    if (err_fd.get() >= 0) pfds[i_err = n++] = {err_fd.get(), POLLIN, 0};
    if (in_w.get() >= 0) pfds[i_in = n++] = {in_w.get(), POLLOUT, 0};
    if (!res.canceled) pfds[i_wake = n++] = {wake_fd, POLLIN, 0};
    if (!exited && pidfd.get() >= 0) pfds[i_pid = n++] = {pidfd.get(), POLLIN, 0};
    int rc = ::poll(pfds, static_cast<nfds_t>(n), timeout_ms);
    if (rc < 0 && errno != EINTR) {
      int e = errno;
      KillGroup(pid, SIGKILL);
      ReapOwned(pid);
      return Fail(ErrnoError("poll", e));
    }
    // A failed poll (EINTR) tells nothing: the next turn looks again.
    look = rc < 0;
    if (rc > 0) {
      // A readable pidfd is a child that has ended: no look of its own is
      // needed to know it.
      if (i_pid >= 0 && pfds[i_pid].revents != 0) {
        if ((pfds[i_pid].revents & POLLIN) != 0) {
          exited = true;
          exited_at = Clock::now();
        } else {
          look = true;
        }
      }
      // A pipe that hung up has no writer left: once what it holds has been
      // read it is at its end, which one more read would only confirm.
      if (i_out >= 0 && pfds[i_out].revents != 0) {
        const short ev = pfds[i_out].revents;
        const size_t had = res.out.size();
        if (ev == POLLHUP || !Drain(out_fd.get(), res.out, cmd.max_output, res.truncated) || (ev & POLLHUP) != 0) {
          out_fd.Reset();
        }
        if (cmd.watch_stdout && res.out.size() != had) cmd.watch_stdout(res.out);
      }
      if (i_err >= 0 && pfds[i_err].revents != 0) {
        const short ev = pfds[i_err].revents;
        if (ev == POLLHUP || !Drain(err_fd.get(), res.err, err_cap, res.truncated) || (ev & POLLHUP) != 0) {
          err_fd.Reset();
        }
      }
      if (i_in >= 0 && pfds[i_in].revents != 0) {
        ssize_t w = ::write(in_w.get(), pending.data(), std::min<size_t>(pending.size(), 1 << 16));
        if (w > 0) {
          pending.remove_prefix(static_cast<size_t>(w));
          if (pending.empty()) in_w.Reset();
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          in_w.Reset();  // the child stopped reading (EPIPE): not our failure
        }
      }
      if (i_wake >= 0 && pfds[i_wake].revents != 0) {
        res.canceled = true;
        begin_kill();
      }
    }
    now = Clock::now();
    if (has_deadline && kill_state == Kill::kNone && now >= deadline) {
      res.timed_out = true;
      begin_kill();
    }
    if (kill_state == Kill::kTerm && now >= grace_end) {
      KillGroup(pid, SIGKILL);
      kill_state = Kill::kKill;
    }
  }
  // With a grace period the leader may have left quickly while others in the
  // group ignored SIGTERM; the unreaped leader still holds the group id.
  if (kill_state == Kill::kTerm) KillGroup(pid, SIGKILL);
  ExitStatus st = exited ? ReapEnded(pid) : ReapOwned(pid);
  res.exit_code = st.exit_code;
  res.term_signal = st.term_signal;
  res.core_dumped = st.core_dumped;
  return res;
}

// ---------------------------------------------------------------- Child

struct Child::State {
  std::mutex mu;
  pid_t pid = -1;
  bool reaped = false;
  bool released = false;
  ExitStatus status;
  Fd in, out, err;
  base::Duration grace{0};
  bool end_group = false;
  Registration reg;
  // Readable once the Context given to Start has ended (and the group was
  // ended with it); never read, so it stays so for every reader.
  Fd ended;
};

Child::Child(std::shared_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Child old(std::move(*this));
    state_ = std::move(o.state_);
  }
  return *this;
}

Child::~Child() {
  if (!state_) return;
  state_->reg.Cancel();
  bool kill_it = false;
  {
    std::lock_guard lock(state_->mu);
    kill_it = !state_->reaped && !state_->released;
    if (kill_it) KillGroup(state_->pid, SIGKILL);
  }
  if (kill_it) (void)Wait();
}

pid_t Child::Pid() const { return state_ ? state_->pid : -1; }

Result<ExitStatus> Child::Wait() {
  if (!state_) return Fail(Error("proc: no child"));
  {
    std::lock_guard lock(state_->mu);
    if (state_->reaped) return state_->status;
    if (state_->released) return Fail(Error("proc: child was released"));
  }
  // Wait without reaping, so the pid cannot be reused while a signal call
  // on another thread still holds it.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno == EINTR) continue;
    int e = errno;
    std::lock_guard lock(state_->mu);
    if (state_->reaped) return state_->status;
    return Fail(ErrnoError("wait", e));
  }
  std::lock_guard lock(state_->mu);
  if (!state_->reaped) {
    // The unreaped leader still holds the group id, so the signal reaches
    // only what the child left behind.
    if (state_->end_group) KillGroup(state_->pid, SIGKILL);
    state_->status = ReapOwned(state_->pid);
    state_->reaped = true;
  }
  return state_->status;
}

Result<std::optional<ExitStatus>> Child::TryWait() {
  if (!state_) return Fail(Error("proc: no child"));
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return std::optional<ExitStatus>(state_->status);
  if (state_->released) return Fail(Error("proc: child was released"));
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    return Fail(ErrnoError("wait", errno));
  }
  if (info.si_pid != state_->pid) return std::optional<ExitStatus>();
  if (state_->end_group) KillGroup(state_->pid, SIGKILL);
  state_->status = ReapOwned(state_->pid);
  state_->reaped = true;
  return std::optional<ExitStatus>(state_->status);
}

namespace {
Result<> SendSignal(Child::State* s, pid_t target, int sig) {
  if (s == nullptr) return Fail(Error("proc: no child"));
  std::lock_guard lock(s->mu);
  if (s->reaped) return Fail(Error("os: process already finished"));
  if (::kill(target, sig) < 0) {
    if (errno == ESRCH) return Fail(Error("os: process already finished"));
    return Fail(ErrnoError("kill", errno));
  }
  return Ok();
}
}  // namespace

Result<> Child::Signal(int sig) { return SendSignal(state_.get(), Pid(), sig); }
Result<> Child::SignalGroup(int sig) { return SendSignal(state_.get(), -Pid(), sig); }
Result<> Child::Kill() { return SignalGroup(SIGKILL); }

int Child::StdinFd() const { return state_ ? state_->in.get() : -1; }
int Child::StdoutFd() const { return state_ ? state_->out.get() : -1; }
int Child::StderrFd() const { return state_ ? state_->err.get() : -1; }

Result<> Child::WriteStdin(std::string_view data) {
  int fd = StdinFd();
  if (fd < 0) return Fail(Error("write |1: file already closed", ErrClosed));
  SigpipeGuard guard;
  return base::WriteAll(fd, data, "|1");
}

Result<> Child::WriteStdin(const Context& ctx, std::string_view data) {
  int fd = StdinFd();
  if (fd < 0) return Fail(Error("write |1: file already closed", ErrClosed));
  SigpipeGuard guard;
  // The pipe stays blocking for other writers; a write of at most PIPE_BUF
  // bytes into a pipe that polls writable takes them at once, so no write
  // here waits in the kernel. Only a full pipe is waited on, and that wait
  // also watches the context.
  base::Fd wake;
  Registration reg;
  while (!data.empty()) {
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake.get(), POLLIN, 0}};
    int rc = ::poll(p, 1, 0);
    if (rc == 0) {
      if (!wake) {
        wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake) return Fail(ErrnoError("eventfd", errno));
        const int w = wake.get();
        reg = ctx.OnDone([w] {
          const uint64_t one = 1;
          (void)!::write(w, &one, sizeof one);
        });
        p[1].fd = w;
      }
      rc = ::poll(p, 2, -1);
    }
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("poll", "|1", errno));
    }
    if (p[0].revents == 0) {
      if (ctx.Done()) return Fail(Wrap(ctx.Err().value_or(Error(ErrCanceled)), "write |1"));
      continue;
    }
    const ssize_t n = ::write(fd, data.data(), std::min<size_t>(data.size(), PIPE_BUF));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(ErrnoError("write", "|1", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

void Child::CloseStdin() {
  if (state_) state_->in.Reset();
}

namespace {
// Whether the child itself has exited (reaped or not), so that nothing of
// its own group is left to write once the group has been ended. A released
// child is the caller's: it never counts as gone here.
bool LeaderGone(Child::State& s) {
  std::lock_guard lock(s.mu);
  if (s.reaped) return true;
  if (s.released) return false;
  return HasExited(s.pid);
}

// One read of the pipe `fd`. Once the Context has ended the group and the
// child is gone, a read that finds nothing more ends as at the end of the
// output: a process that left the group (a session of its own) may hold
// the pipe for as long as it runs, and is not waited for.
Result<std::string> ReadOnce(Child::State* s, int fd, size_t max) {
  if (fd < 0) return Fail(Error("read |0: file already closed", ErrClosed));
  std::string buf(std::max<size_t>(max, 1), '\0');
  const int ended_fd = s != nullptr ? s->ended.get() : -1;
  bool ended = false;
  while (true) {
    pollfd p[2] = {{fd, POLLIN, 0}, {ended_fd, POLLIN, 0}};
    const nfds_t n_fds = ended_fd >= 0 && !ended ? 2 : 1;
    // After the end the child is looked at every few milliseconds until the
    // kill (or the grace before it) has taken it.
    const int rc = ::poll(p, n_fds, ended ? 20 : -1);
    if (rc < 0 && errno != EINTR) return Fail(ErrnoError("poll", "|0", errno));
    if (rc > 0 && p[0].revents != 0) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return Fail(ErrnoError("read", "|0", errno));
      if (n == 0) return Fail(Error(ErrEOF));
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (rc > 0 && n_fds == 2 && p[1].revents != 0) ended = true;
    if (ended && LeaderGone(*s)) {
      // What the child wrote just before it went is still taken: it may
      // have come after the look above.
      pollfd last{fd, POLLIN, 0};
      if (::poll(&last, 1, 0) > 0 && (last.revents & POLLIN) != 0) continue;
      return Fail(Error(ErrEOF));
    }
  }
}
}  // namespace

Result<std::string> Child::ReadStdout(size_t max) { return ReadOnce(state_.get(), StdoutFd(), max); }
Result<std::string> Child::ReadStderr(size_t max) { return ReadOnce(state_.get(), StderrFd(), max); }

pid_t Child::Release() {
  if (!state_) return -1;
  state_->reg.Cancel();
  std::lock_guard lock(state_->mu);
  if (!state_->released && !state_->reaped) UntrackGroup(state_->pid);
  state_->released = true;
  return state_->pid;
}

// ---------------------------------------------------------------- Start

Result<Child> Start(const Context& ctx, const Command& cmd, const StartOptions& opts) {
  if (auto e = ctx.Err()) return Fail(*e);
  auto devnull = SharedDevNull();
  if (!devnull) return Fail(devnull.error());
  auto state = std::make_shared<Child::State>();
  state->grace = cmd.kill_grace;
  state->ended = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (state->ended.get() < 0) return Fail(ErrnoError("eventfd", errno));
  Fd child_in, child_out, child_err;  // the child's ends of our pipes

  auto pick = [&](int index, Stdio mode, int given, Fd& child_end, Fd& parent_end, bool parent_reads) -> Result<int> {
    if (given >= 0) return given;
    switch (mode) {
      case Stdio::kNull:
        return *devnull;
      case Stdio::kInherit:
        return index;
      case Stdio::kPipe: {
        auto p = MakePipe();
        if (!p) return Fail(p.error());
        if (parent_reads) {
          parent_end = std::move(p->first);
          child_end = std::move(p->second);
        } else {
          parent_end = std::move(p->second);
          child_end = std::move(p->first);
        }
        return child_end.get();
      }
    }
    return *devnull;
  };
  auto in_fd = pick(0, opts.stdin_mode, opts.stdin_fd, child_in, state->in, false);
  if (!in_fd) return Fail(in_fd.error());
  auto out_fd = pick(1, opts.stdout_mode, opts.stdout_fd, child_out, state->out, true);
  if (!out_fd) return Fail(out_fd.error());
  Result<int> err_fd = *out_fd;
  if (!opts.stderr_to_stdout) {
    err_fd = pick(2, opts.stderr_mode, opts.stderr_fd, child_err, state->err, true);
    if (!err_fd) return Fail(err_fd.error());
  }
  std::vector<int> fds = {*in_fd, *out_fd, *err_fd};
  fds.insert(fds.end(), opts.extra_fds.begin(), opts.extra_fds.end());
  auto prepared = Prepare(cmd, std::move(fds));
  if (!prepared) return Fail(prepared.error());
  prepared->set_ctty = opts.set_ctty;
  if (opts.die_with_parent) prepared->death_signal = SIGKILL;
  state->end_group = opts.end_group_on_exit;
  auto pid = Spawn(*prepared, false);
  if (!pid) return Fail(pid.error());
  state->pid = *pid;

  std::weak_ptr<Child::State> weak = state;
  state->reg = ctx.OnDone([weak] {
    auto s = weak.lock();
    if (!s) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(s->ended.get(), &one, sizeof one);
    std::lock_guard lock(s->mu);
    if (s->reaped || s->released) return;
    if (s->grace <= base::Duration::zero()) {
      KillGroup(s->pid, SIGKILL);
      return;
    }
    KillGroup(s->pid, SIGTERM);
    std::thread([s] {
      std::this_thread::sleep_for(s->grace);
      std::lock_guard lock2(s->mu);
      if (!s->reaped && !s->released) KillGroup(s->pid, SIGKILL);
    }).detach();
  });
  return Child(std::move(state));
}

Result<pid_t> StartDetached(const Command& cmd, const StartOptions& opts) {
  if (opts.stdin_mode == Stdio::kPipe || opts.stdout_mode == Stdio::kPipe || opts.stderr_mode == Stdio::kPipe) {
    return Fail(Error("proc: a detached child cannot have pipes", ErrInvalid));
  }
  auto devnull = SharedDevNull();
  if (!devnull) return Fail(devnull.error());
  auto pick = [&](int index, Stdio mode, int given) {
    if (given >= 0) return given;
    return mode == Stdio::kInherit ? index : *devnull;
  };
  int out = pick(1, opts.stdout_mode, opts.stdout_fd);
  std::vector<int> fds = {pick(0, opts.stdin_mode, opts.stdin_fd), out,
                          opts.stderr_to_stdout ? out : pick(2, opts.stderr_mode, opts.stderr_fd)};
  fds.insert(fds.end(), opts.extra_fds.begin(), opts.extra_fds.end());
  auto prepared = Prepare(cmd, std::move(fds));
  if (!prepared) return Fail(prepared.error());
  prepared->new_session = true;
  prepared->set_ctty = opts.set_ctty;
  // Its parent is the intermediate process, which exits at once.
  prepared->death_signal = 0;
  return Spawn(*prepared, true);
}

// ---------------------------------------------------------------- orphans

bool Running(pid_t pid) {
  if (pid <= 0) return false;
  auto exists = [pid] { return ::kill(pid, 0) == 0 || errno == EPERM; };
  if (!exists()) return false;
  // A /proc that hides other users' processes leaves only their existence.
  auto st = ReadStat(pid);
  if (!st) return exists();
  return st->state != 'Z' && st->state != 'X';
}

void AdoptChild(pid_t pid) {
  std::lock_guard lock(own_mu);
  Owned().insert(pid);
}

int WaitReleased(pid_t pid, int* status) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) return -1;
  }
  std::lock_guard lock(own_mu);
  pid_t got;
  do {
    got = ::waitpid(pid, status, 0);
  } while (got < 0 && errno == EINTR);
  const int err = errno;
  Owned().erase(pid);
  errno = err;
  return got;
}

bool BecomeSubreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

int ReapOrphans() {
  // Ended children are found through /proc without holding the lock (the
  // walk is the slow part); each is then reaped only if nobody owns it.
  const pid_t self = ::getpid();
  std::vector<pid_t> ended;
  for (pid_t pid : AllPids()) {
    auto st = ReadStat(pid);
    if (st && st->ppid == self && st->state == 'Z') ended.push_back(pid);
  }
  int reaped = 0;
  std::lock_guard lock(own_mu);
  for (pid_t pid : ended) {
    if (Owned().contains(pid)) continue;
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) ++reaped;
  }
  return reaped;
}

// ---------------------------------------------------------------- LookPath

namespace {

// Go's exec.Error: `exec: "name": cause`.
Error ExecError(std::string_view file, const std::string& cause, int err = 0) {
  std::string msg = "exec: " + base::Quote(file) + ": " + cause;
  if (err == ENOENT) return Error(std::move(msg), ErrNotExist);
  if (err == EACCES || err == EPERM) return Error(std::move(msg), ErrPermission);
  return Error(std::move(msg));
}

// 0 when `file` is an executable regular file (or anything not a folder we
// may execute), else the reason as an errno; `stat_failed` tells a failed
// stat apart.
int FindExecutable(const std::string& file, bool& stat_failed) {
  stat_failed = false;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    stat_failed = true;
    return errno;
  }
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return 0;
  int e = errno;
  if (e != ENOSYS && e != EPERM) return e;
  return (st.st_mode & 0111) != 0 ? 0 : EACCES;
}

// Lexical join of a PATH entry and a name, cleaned as a path join is
// ("." + "x" is "x", "bin/" + "x" is "bin/x").
std::string JoinClean(std::string_view dir, std::string_view file) {
  return base::Clean(std::string(dir) + "/" + std::string(file));
}

}  // namespace

Result<std::string> LookPathIn(std::string_view file, std::string_view path_value) {
  const std::string name(file);
  bool stat_failed = false;
  if (name.find('/') != std::string::npos) {
    int e = FindExecutable(name, stat_failed);
    if (e == 0) return name;
    if (stat_failed) return Fail(ExecError(file, ErrnoError("stat", name, e).Message(), e));
    return Fail(ExecError(file, ErrnoText(e), e));
  }
  if (!path_value.empty()) {
    std::string_view rest = path_value;
    while (true) {
      size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      if (dir.empty()) dir = ".";  // an empty entry means the current folder
      std::string candidate = JoinClean(dir, file);
      if (FindExecutable(candidate, stat_failed) == 0) {
        if (candidate[0] != '/') {
          return Fail(ExecError(file, "cannot run executable found relative to current directory"));
        }
        return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest = rest.substr(colon + 1);
    }
  }
  return Fail(ExecError(file, "executable file not found in $PATH", ENOENT));
}

Result<std::string> LookPath(std::string_view file) {
  const char* path = ::getenv("PATH");
  return LookPathIn(file, path != nullptr ? path : "");
}

// ---------------------------------------------------------------- signals

sigset_t SignalSet(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  return set;
}

namespace {
std::atomic<void (*)()> g_before_ending{nullptr};

extern "C" void EndChildrenAndLeave(int sig) {
  const int saved = errno;
  EndChildren();
  if (auto hook = g_before_ending.load()) hook();
  // The signal's own end, with its usual status (130 after SIGINT, 143
  // after SIGTERM, as a shell tells): the disposition goes back to the
  // default and the signal, blocked while this runs, is taken on return.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved;
}
}  // namespace

void EndChildren() {
  for (auto& slot : g_groups) {
    const pid_t pid = slot.load();
    if (pid <= 0) continue;
    // A stopped group wakes to take the termination.
    ::kill(-pid, SIGTERM);
    ::kill(-pid, SIGCONT);
  }
}

void EndChildrenOnSignals(std::initializer_list<int> signals, void (*before_ending)()) {
  g_before_ending.store(before_ending);
  for (int sig : signals) {
    // A signal ignored from the start stays so (nohup's SIGHUP, a
    // background job's SIGINT): whoever started the program wants it to
    // live through that signal.
    struct sigaction cur {};
    if (::sigaction(sig, nullptr, &cur) != 0 || cur.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = EndChildrenAndLeave;
    sigemptyset(&sa.sa_mask);
    for (int other : signals) sigaddset(&sa.sa_mask, other);
    ::sigaction(sig, &sa, nullptr);
  }
}

sigset_t BlockSignals(std::initializer_list<int> signals) {
  const sigset_t set = SignalSet(signals);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// ---------------------------------------------------------------- texts

std::string SignalText(int sig) {
  static constexpr const char* kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return "signal " + std::to_string(sig);
}

std::string ExitText(const ExitStatus& status) {
  std::string s = status.term_signal != 0 ? "signal: " + SignalText(status.term_signal)
                                          : "exit status " + std::to_string(status.exit_code);
  if (status.core_dumped) s += " (core dumped)";
  return s;
}

std::string ExitText(const Output& out) {
  return ExitText(ExitStatus{out.exit_code, out.term_signal, out.core_dumped});
}

// ---------------------------------------------------------------- environment

std::vector<std::string> WholeEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> ChildEnv() { return childenv::Strip(WholeEnvironment()); }

Result<> KeepOnlyAcrossExec(const std::vector<int>& keep) {
  CloseOnExecFrom(3);
  for (int fd : keep) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) {
      return Fail(ErrnoError("fcntl", errno));
    }
  }
  return Ok();
}

std::optional<std::string> LookupEnv(std::string_view name) {
  const char* v = ::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(""); }

namespace {
bool EntryIs(std::string_view entry, std::string_view key) {
  return entry.size() > key.size() && entry.substr(0, key.size()) == key && entry[key.size()] == '=';
}
}  // namespace

std::vector<std::string> SetEnv(std::vector<std::string> env, std::string_view key, std::string_view value) {
  // In place: the first entry of `key` takes the value where it stands and
  // any later one goes. A child's environment is set a dozen times before
  // each start, and a new list each time was most of what building it cost.
  // The entry is made first: `key` or `value` may be a view into `env`.
  std::string entry = std::string(key) + "=" + std::string(value);
  bool placed = false;
  std::erase_if(env, [&](std::string& e) {
    if (!EntryIs(e, key)) return false;
    if (placed) return true;
    e = entry;
    placed = true;
    return false;
  });
  if (!placed) env.push_back(std::move(entry));
  return env;
}

std::vector<std::string> UnsetEnv(std::vector<std::string> env, std::string_view key) {
  std::erase_if(env, [&](const std::string& e) { return EntryIs(e, key); });
  return env;
}

std::vector<std::string> FixedLocale(std::vector<std::string> env) {
  std::optional<std::string> all;
  for (const std::string& e : env) {
    if (EntryIs(e, "LC_ALL")) {
      all = e.substr(e.find('=') + 1);
      break;
    }
  }
  env = UnsetEnv(std::move(env), "LC_ALL");
  env = UnsetEnv(std::move(env), "LANGUAGE");
  // LC_ALL overrode LC_CTYPE: its value is what the child's character set was.
  if (all && !all->empty()) env = SetEnv(std::move(env), "LC_CTYPE", *all);
  for (std::string_view name : {"LC_MESSAGES", "LC_NUMERIC", "LC_TIME", "LC_MONETARY", "LC_COLLATE"}) {
    env = SetEnv(std::move(env), name, "C");
  }
  return env;
}

}  // namespace qvl::proc
