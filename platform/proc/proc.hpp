// Child processes: run a command to completion, start a long-running child,
// start a detached one, find executables on PATH, edit environments.
//
// A command is an argument vector, never a shell string. Every child is the
// leader of its own process group, so a time limit or a cancelled Context
// ends the child together with everything it started. A child none of whose
// standard streams is a terminal leads a session of its own as well: it has
// no controlling terminal, so nothing it runs reaches the terminal the
// caller was started from (a prompt written there, or a read of /dev/tty
// that would stop it for good in the background). Only the descriptors
// meant for the child reach it: every other one is closed at exec.
//
//   qvl::proc::Command cmd;
//   cmd.argv = {"git", "status", "--porcelain"};
//   cmd.dir = repo;
//   cmd.timeout = std::chrono::seconds(30);
//   auto out = qvl::proc::Run(ctx, cmd);
//   if (!out) return qvl::Fail(out.error());        // could not start
//   if (out->exit_code != 0)                         // ran and failed
//     return qvl::Failf("git status: {}: {}", qvl::proc::ExitText(*out), out->err);
//
// Start gives a `Child` with optional pipes for a child that runs alongside
// the caller; StartDetached leaves a child running on its own.
//
// A child never sees the runner's own credentials by accident: a Command
// that names no environment gets ChildEnv(), the caller's environment
// without them. A child that adds variables starts from the same place,
//   cmd.env = qvl::proc::SetEnv(qvl::proc::ChildEnv(), "GIT_TERMINAL_PROMPT", "0");
// and the rare child that must have everything (the runner's own re-exec)
// says so: cmd.env = qvl::proc::WholeEnvironment().
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"

namespace qvl::proc {

// Default cap on each captured stream of Run.
inline constexpr size_t kDefaultMaxOutput = size_t{64} << 20;

// What to run and how.
struct Command {
  // argv[0] is the program: a name without '/' is looked up on the parent's
  // PATH (LookPath); a path with '/' is used as it is (relative to `dir`).
  std::vector<std::string> argv{};
  // Working folder of the child; empty keeps the caller's.
  std::string dir{};
  // The child's whole environment ("KEY=value" entries), used as given;
  // nullopt gives ChildEnv(): the caller's environment without the runner's
  // credentials and the markers of an enclosing agent session.
  std::optional<std::vector<std::string>> env{};
  // Run: bytes written to the child's standard input, which is then closed;
  // nullopt gives /dev/null. Ignored by Start and StartDetached.
  std::optional<std::string> stdin_data{};
  // Run: time limit; zero means none. On expiry the process group is ended
  // (see kill_grace) and Output::timed_out is set.
  base::Duration timeout{0};
  // Run: cap on each of stdout and stderr. Bytes past it are read and
  // dropped (the child never blocks on a full pipe); Output::truncated is set.
  size_t max_output = kDefaultMaxOutput;
  // Run: a smaller cap on stderr alone; zero gives stderr max_output too.
  size_t max_err_output = 0;
  // Run: shown the whole of stdout read so far (as Output::out will hold
  // it) each time more of it has arrived, on the thread that runs the
  // command, so that a caller can work through what is complete while the
  // child is still running or exiting instead of after it has been reaped.
  // Ignored by Start and StartDetached.
  std::function<void(std::string_view so_far)> watch_stdout{};
  // Start the child in a new session (setsid) instead of only a new
  // process group. StartDetached always does, and so does every start
  // whose standard streams are none of them a terminal (see same_session).
  bool new_session = false;
  // Keep a child without a terminal on its standard streams in the
  // caller's session, with the caller's controlling terminal (for a test
  // of how a program fares there); ignored with new_session.
  bool same_session = false;
  // Run: descriptors of the caller's handed to the child as 3, 4, 5, ...
  // in this order (not closed by us). Start and StartDetached take theirs
  // from StartOptions.
  std::vector<int> extra_fds{};
  // The most address space the child (and what it starts) may map, in
  // bytes, soft and hard alike, so it cannot raise it; past it an
  // allocation fails in the child instead of the machine running short.
  // Zero keeps the caller's limit. Where the system has no such limit it
  // is not applied.
  uint64_t address_space_limit = 0;
  // How the process group is ended on timeout or cancellation: zero sends
  // SIGKILL at once; otherwise SIGTERM first and SIGKILL once this much time
  // has passed and the child has not been reaped.
  base::Duration kill_grace{0};
  // Run and Start: the signal the child gets when the thread that started
  // it ends (the kernel's parent-death signal, which follows the starting
  // thread, not the whole process); zero sends none. For a child the
  // starting thread waits for, this ends it when the process dies without
  // a word: SIGTERM lets a program that cleans up on it (git removes its
  // lock files) do so. StartOptions::die_with_parent sends SIGKILL instead.
  int parent_death_signal = 0;
  // Run: once the child itself has exited, how long its output may stay
  // open (a process it left in a session of its own may hold it for as
  // long as it runs). Past it the group is ended, what was read is kept
  // and Output::wait_delay_expired is set. Zero waits until the output
  // closes (or the time limit).
  base::Duration wait_delay{0};
  // For a child whose output or error text the runner reads (ps, lsof,
  // systemctl, a version probe): it runs with FixedLocale applied to its
  // environment, so its messages, numbers and dates are the untranslated
  // ones the parser knows, whatever the person's locale. A child that talks
  // to the person (a terminal's shell, an agent) keeps theirs.
  bool fixed_locale = false;
};

// How a process ended.
struct ExitStatus {
  // The exit status, or -1 when the process was ended by a signal.
  int exit_code = -1;
  // The signal that ended the process, or 0.
  int term_signal = 0;
  bool core_dumped = false;
};

// The outcome of Run.
struct Output {
  // The exit status, or -1 when the child was ended by a signal.
  int exit_code = -1;
  // The signal that ended the child, or 0.
  int term_signal = 0;
  std::string out{};
  std::string err{};
  // The time limit expired and the group was ended.
  bool timed_out = false;
  // The Context ended and the group was ended.
  bool canceled = false;
  // Some output past max_output was dropped.
  bool truncated = false;
  // The child had exited, but its output was still held open when
  // Command::wait_delay ran out.
  bool wait_delay_expired = false;
  bool core_dumped = false;
};

// Runs a command to completion, capturing stdout and stderr concurrently.
// The child leads its own process group (or session); on timeout or when
// `ctx` ends the whole group is ended and the partial output returned.
// A non-zero exit is NOT an error: inspect exit_code / ExitText. Errors are
// failures to start, in the usual words:
//   exec: "x": executable file not found in $PATH
//   fork/exec /path: no such file or directory
//   chdir /dir: no such file or directory
// and the Context's own error when it has already ended before the start.
[[nodiscard]] Result<Output> Run(const Context& ctx, const Command& cmd);

// The standard streams of a started child.
enum class Stdio {
  kNull,     // /dev/null
  kInherit,  // the caller's own descriptor
  kPipe,     // a pipe to the caller (Child::StdinFd() ...)
};

struct StartOptions {
  Stdio stdin_mode = Stdio::kNull;
  Stdio stdout_mode = Stdio::kNull;
  Stdio stderr_mode = Stdio::kNull;
  // A descriptor of the caller's to use as the child's stream instead of
  // the mode above (not closed by us); -1 uses the mode.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Send stderr where stdout goes (one pipe for both when piped).
  bool stderr_to_stdout = false;
  // Descriptors handed to the child as 3, 4, 5, ... in this order (a
  // listener or terminal handed over to a new build). Not closed by us.
  std::vector<int> extra_fds{};
  // With Command::new_session: make the child's stdin (a terminal) its
  // controlling terminal.
  bool set_ctty = false;
  // The child gets SIGKILL when the thread that started it ends (the
  // kernel's parent-death signal; on Linux it follows the starting thread,
  // not the whole process). Only for a child that the starting thread
  // waits for, such as an agent program read to its end: a child that must
  // outlive its starter (a shell handed to the next build) leaves it off.
  bool die_with_parent = false;
  // Once the child itself has ended, the rest of its process group (the
  // background children it left) is ended with SIGKILL before the child is
  // reaped, so Wait returns only when nothing of the group runs on.
  bool end_group_on_exit = false;
};

// The options of a child that the starting thread reads to its end (an
// agent program, a command whose output is the answer): its output and
// errors through one pipe, the child ending with the thread that started
// it, and what it leaves running in its group ending with it.
//   auto child = qvl::proc::Start(ctx, cmd, qvl::proc::ReadToItsEnd());
[[nodiscard]] inline StartOptions ReadToItsEnd() {
  return StartOptions{
      .stdout_mode = Stdio::kPipe, .stderr_to_stdout = true, .die_with_parent = true, .end_group_on_exit = true};
}

// The options of a child that the starting thread talks to and waits for
// (an agent program, a sidecar): its input, output and errors each through
// a pipe of their own, the child ending with the thread that started it,
// and what it leaves running in its group ending with it.
//   auto child = qvl::proc::Start(ctx, cmd, qvl::proc::TalkedTo());
[[nodiscard]] inline StartOptions TalkedTo() {
  return StartOptions{.stdin_mode = Stdio::kPipe,
                      .stdout_mode = Stdio::kPipe,
                      .stderr_mode = Stdio::kPipe,
                      .die_with_parent = true,
                      .end_group_on_exit = true};
}

// A started child. Moving is allowed; destroying a Child that was neither
// waited for nor released kills its process group and reaps it, so no child
// outlives its handle by accident. Wait, TryWait and the signal calls may be
// used from different threads.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // The child's process id (also its process group id).
  [[nodiscard]] pid_t Pid() const;
  // Blocks until the child ends and reaps it; later calls return the same.
  [[nodiscard]] Result<ExitStatus> Wait();
  // The status when the child has ended (reaping it), nullopt while it runs.
  [[nodiscard]] Result<std::optional<ExitStatus>> TryWait();
  // Sends `sig` to the child only / to its whole process group. After the
  // child was reaped these fail with "os: process already finished".
  [[nodiscard]] Result<> Signal(int sig);
  [[nodiscard]] Result<> SignalGroup(int sig);
  // SIGKILL to the whole process group.
  [[nodiscard]] Result<> Kill();

  // The caller's ends of the pipes, or -1 when that stream is not piped.
  // They stay owned by the Child (closed with it).
  [[nodiscard]] int StdinFd() const;
  [[nodiscard]] int StdoutFd() const;
  [[nodiscard]] int StderrFd() const;
  // Writes all of `data` to the child's stdin (blocking); a child that has
  // closed its end gives "write |1: broken pipe".
  [[nodiscard]] Result<> WriteStdin(std::string_view data);
  // The same, for a child that may stop reading: the write waits for room
  // in the pipe only until `ctx` ends, then fails with the context's error
  // ("write |1: context deadline exceeded") with what did not fit unsent.
  // One writer at a time, as for the blocking form.
  [[nodiscard]] Result<> WriteStdin(const Context& ctx, std::string_view data);
  // Closes the caller's end of the stdin pipe, so the child reads EOF.
  void CloseStdin();
  // One read of up to `max` bytes (blocking); ErrEOF at the end. Once the
  // Context given to Start has ended the group and the child itself has
  // exited, a read that finds nothing more ends with ErrEOF too: a process
  // that left the group may hold the pipe open for as long as it runs.
  [[nodiscard]] Result<std::string> ReadStdout(size_t max = 64 * 1024);
  [[nodiscard]] Result<std::string> ReadStderr(size_t max = 64 * 1024);

  // Gives up the handle without killing or reaping: the caller now owns the
  // child's pid (and must reap it). Pipes stay with the Child.
  pid_t Release();

  struct State;  // shared with the cancellation watcher

 private:
  friend Result<Child> Start(const Context&, const Command&, const StartOptions&);
  explicit Child(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Starts a child and returns at once. When `ctx` ends the child's process
// group is ended (Command::kill_grace applies). stdin_data, timeout and
// max_output of the Command are Run's and are ignored here.
[[nodiscard]] Result<Child> Start(const Context& ctx, const Command& cmd, const StartOptions& opts = {});

// Starts a child in a new session that runs on its own: stdio goes to
// /dev/null unless opts gives descriptors (kPipe is refused). The child is
// started through an intermediate process that exits at once (double fork),
// so it is never a child of the caller: nobody needs to reap it (in a
// subreaper, see BecomeSubreaper, it comes back to us as an orphan, which
// ReapOrphans collects when it ends). Returns its pid. Exec failures are
// reported as by Run.
[[nodiscard]] Result<pid_t> StartDetached(const Command& cmd, const StartOptions& opts = {});

// Makes this process the reaper of its orphaned descendants: a grandchild
// whose parent ends becomes our child instead of init's, so nothing a child
// started escapes our sight. Call ReapOrphans from time to time to collect
// those that end. False when the platform has no such thing.
bool BecomeSubreaper();
// Reaps every ended child of this process that no Child, Run or
// StartDetached call owns (orphans reparented to us). Returns how many.
int ReapOrphans();
// A child whose pid the caller holds itself (taken with Child::Release, or
// a shell handed over by the previous build and adopted): AdoptChild tells
// ReapOrphans to leave it alone, and WaitReleased blocks until it ends,
// reaps it and gives up that claim. WaitReleased gives the raw wait status,
// or -1 with errno set.
void AdoptChild(pid_t pid);
[[nodiscard]] int WaitReleased(pid_t pid, int* status);

// Whether the process `pid` of this machine still runs: it exists and is
// not a zombie that has ended and waits for a parent to reap it (a parent
// that never reaps, such as a container's first process that is no init,
// leaves those for good). A process of another user counts.
[[nodiscard]] bool Running(pid_t pid);

// Blocks until `pid`, a child of this process that leads its own process
// group, has ended, leaving it unreaped, then ends the rest of its group
// with SIGKILL. For a task of its own beside a read of the child's output
// to its end: a background child left holding the pipe would keep that
// read from ever seeing its end. The child is reaped after this returns,
// so its pid (and group id) stays its own meanwhile.
//   safego::Group ending;
//   ending.Go(Context::Background(), "x/end", [pid](const Context&) { proc::EndGroupOnceItEnds(pid); return Ok(); });
void EndGroupOnceItEnds(pid_t pid);

// Finds an executable as a shell would: a name with '/' is checked as it is;
// otherwise each PATH entry in turn (an empty entry means "."). A result
// found relative to the current folder is refused. Errors read
//   exec: "x": executable file not found in $PATH
//   exec: "x": cannot run executable found relative to current directory
//   exec: "./x": stat ./x: no such file or directory
[[nodiscard]] Result<std::string> LookPath(std::string_view file);
// The same against a given PATH value instead of the process's own.
[[nodiscard]] Result<std::string> LookPathIn(std::string_view file, std::string_view path_value);

// "exit status 1", "signal: killed", "signal: terminated (core dumped)".
[[nodiscard]] std::string ExitText(const Output& out);
[[nodiscard]] std::string ExitText(const ExitStatus& status);
// The description of a signal: "killed", "terminated", "interrupt",
// "hangup", ...; "signal 40" for one without a name.
[[nodiscard]] std::string SignalText(int sig);

// Sends SIGTERM (then SIGCONT, for a stopped one) to the process group of
// every child that a Child handle or a Run still owns: started here, not
// reaped, not released. Async-signal-safe. Children started detached or
// released are not touched.
void EndChildren();
// For a program whose children must not outlive it (a command the person
// may stop at any time): once one of `signals` arrives, EndChildren, then
// `before_ending` (async-signal-safe, may be null: a terminal's mode put
// back, say), then the program ends by that signal as it would have
// without the handler, with the status a shell reads as 128 + the signal.
// A signal ignored when this is called stays ignored; a later handler of
// one of the signals (a conversation's own Ctrl+C) replaces this one while
// it is installed.
//   proc::EndChildrenOnSignals({SIGINT, SIGTERM, SIGHUP});
void EndChildrenOnSignals(std::initializer_list<int> signals, void (*before_ending)() = nullptr);

// The set of `signals`, for sigwait and pthread_sigmask.
[[nodiscard]] sigset_t SignalSet(std::initializer_list<int> signals);
// Blocks `signals` on the calling thread and answers their set. Threads it
// starts afterwards inherit the mask, so that only a sigwait on the set
// takes them: call it before any task starts.
sigset_t BlockSignals(std::initializer_list<int> signals);

// The environment a child gets by default: the process's own ("KEY=value"
// entries) without the runner's credentials (TERMINAL_TOKEN,
// QUORVEL_M2M_TOKEN, ...) and the markers of an enclosing agent session,
// as childenv::Strip removes them.
[[nodiscard]] std::vector<std::string> ChildEnv();
// The process's whole environment, credentials included. Only for a child
// that is the runner itself and needs them (the re-exec on upgrade);
// every other child takes ChildEnv().
[[nodiscard]] std::vector<std::string> WholeEnvironment();
// Before this process execs an image of its own (the runner's re-exec on
// upgrade): every descriptor above standard error becomes close-on-exec
// but those in `keep`, which lose the flag, so the new image holds only
// what it is handed, whatever a library opened without the flag (libcurl's
// wakeup pair of a request in flight).
[[nodiscard]] Result<> KeepOnlyAcrossExec(const std::vector<int>& keep);
// The value of an environment variable, "" when unset.
[[nodiscard]] std::string Getenv(std::string_view name);
// The value of an environment variable, nullopt when unset.
[[nodiscard]] std::optional<std::string> LookupEnv(std::string_view name);
// `env` with `key` set to `value`: the first entry for key is replaced in
// place and later duplicates dropped, or the entry is appended.
[[nodiscard]] std::vector<std::string> SetEnv(std::vector<std::string> env, std::string_view key,
                                              std::string_view value);
// `env` without any entry for `key`.
[[nodiscard]] std::vector<std::string> UnsetEnv(std::vector<std::string> env, std::string_view key);
// `env` for a child whose text is parsed: messages, numbers, dates,
// money and sorting in the C locale (LC_MESSAGES, LC_NUMERIC, LC_TIME,
// LC_MONETARY, LC_COLLATE set to C; LANGUAGE, which picks translations
// past them, removed). LC_ALL, which would override them all, is removed
// and its value kept as LC_CTYPE, so the child still reads and prints
// names outside ASCII in the person's character set.
[[nodiscard]] std::vector<std::string> FixedLocale(std::vector<std::string> env);

}  // namespace qvl::proc
