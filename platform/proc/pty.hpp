// Pseudo-terminals: a program started on a fresh pseudo-terminal, with the
// caller holding the master side.
//
//   auto pty = qvl::proc::StartPty({.argv = {"/bin/bash", "-l"}, .dir = folder, .env = env});
//   if (!pty) return qvl::Fail(pty.error());
//   (void)(*pty)->Resize(40, 120);
//   (void)(*pty)->Write("echo hi\r");
//   char buf[4096];
//   auto n = (*pty)->Read(buf, sizeof buf);      // output, until the program lets go of the terminal
//   (void)(*pty)->Close();                       // kills the program's process group and reaps it
//
// The program leads a session of its own with the terminal as its
// controlling terminal and its standard streams; its process group is
// ended as a whole on Close. Every descriptor is close-on-exec: the
// program holds only its terminal, and a handed-over master is passed on
// explicitly (`MasterFD`).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace qvl::proc {

// What to start on the pseudo-terminal.
struct PtyCommand {
  // The program and its arguments; argv[0] is looked up on PATH when it
  // holds no "/".
  std::vector<std::string> argv{};
  // Working folder; empty keeps the caller's.
  std::string dir{};
  // The program's whole environment; nullopt gives ChildEnv().
  std::optional<std::vector<std::string>> env{};
  // The window size to start with; 0 leaves the system's default.
  uint16_t rows = 0;
  uint16_t cols = 0;
};

// A program running on a pseudo-terminal whose master side this process
// holds. Read is for one reader; Write, Resize and Close may be called from
// any thread, also while a Read waits. Close wakes a waiting Read and Write.
class Pty {
 public:
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  // Closes the session as Close does.
  ~Pty();

  // Reads output into `buf`. Fails with ErrEOF once the program and every
  // process it started have let go of the terminal (or after Close).
  [[nodiscard]] Result<size_t> Read(char* buf, size_t n);
  // Reads what output there is now, without waiting: 0 when none has come
  // (wait for the master descriptor to become readable), ErrEOF as Read.
  // For a caller that waits on the descriptor in an event loop of its own.
  [[nodiscard]] Result<size_t> ReadNow(char* buf, size_t n);
  // Types `data` into the terminal; all of it, or an error.
  [[nodiscard]] Result<size_t> Write(std::string_view data);
  // As Write, but gives up when the terminal has taken nothing for `limit`
  // (its program does not read its input): the error is ErrTimeout, and
  // the count of bytes written before it is lost with the rest.
  [[nodiscard]] Result<size_t> Write(std::string_view data, std::chrono::milliseconds limit);
  // Types what the terminal takes of `data` at once, without waiting: the
  // count taken, 0 when it takes nothing now or another write is under way.
  [[nodiscard]] Result<size_t> WriteNow(std::string_view data);
  // Sets the window: `cols` wide, `rows` high.
  [[nodiscard]] Result<> Resize(uint16_t rows, uint16_t cols);
  // Ends the session once: closes the master side, kills the program's
  // process group (SIGKILL) and reaps the program. Every call returns the
  // first call's result; later calls do nothing more.
  Result<> Close();
  // Closes the master side and leaves the program running (after the
  // descriptor was passed to another process).
  void DetachPTY();
  // The program's process id (also its process group and session id).
  [[nodiscard]] pid_t Pid() const { return pid_; }
  // The exit code once the program has exited normally and was reaped;
  // nullopt while it runs, after a signal, or before Close reaped it.
  [[nodiscard]] std::optional<int> ExitCode() const;
  // The master descriptor, -1 once closed or detached.
  [[nodiscard]] int MasterFD() const;

  // Adopts a master descriptor and the pid of the program on it (a
  // terminal handed over by a previous build of this program). Close kills
  // the program's group; it reaps the program only when `child` says the
  // program is this process's child (an image that replaced itself in
  // place keeps its children). A pid of 0 names no program.
  [[nodiscard]] static std::unique_ptr<Pty> Adopt(int master_fd, pid_t pid, bool child = false);

 private:
  friend Result<std::unique_ptr<Pty>> StartPty(const PtyCommand& cmd);
  Pty(int master, int wake, pid_t pid, bool ours);
  // Waits until `fd` is ready for `events` or the session is woken; false
  // once woken. `limit_ms` < 0 waits without end; a wait that runs out sets
  // `*timed_out`.
  bool waitFor(short events, int limit_ms = -1, bool* timed_out = nullptr);

  int master_;
  int wake_;  // an eventfd that Close writes to
  pid_t pid_;
  bool ours_;  // our child: reap it
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;  // guards master_ against Close while a call uses it
  std::mutex read_mu_;
  std::timed_mutex write_mu_;
  std::once_flag close_once_;
  // The first Close's failure; none when it succeeded (or has not run).
  // Held apart, as only an ended session has one: an Error kept inline
  // would take its room in every terminal's record for its whole life.
  std::unique_ptr<const Error> close_error_;
  std::optional<int> exit_code_;
};

// Opens a pseudo-terminal and starts `cmd` on it. Nothing is left open
// when the open or the start fails; the errors read as the child layer's
// ("exec: \"x\": executable file not found in $PATH", "chdir /d: ...").
[[nodiscard]] Result<std::unique_ptr<Pty>> StartPty(const PtyCommand& cmd);

}  // namespace qvl::proc
