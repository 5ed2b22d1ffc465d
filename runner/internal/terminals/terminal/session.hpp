// Pseudo-terminal sessions as the terminal registry drives them: the
// `PtySession` interface over a terminal and the program on it, its
// in-runner implementation `Session` (`Start`), the environment every
// terminal program gets (`withTerminalEnv`), and the two process queries of
// the terminals: `ProcessOccupancy` (does a shell have something running in
// it) and `processStartedAt`.
//
//   auto s = terminal::Start("/bin/bash", {"-l"}, folder, std::nullopt);
//   if (!s) return Fail(s.error());
//   (void)(*s)->Write("ls\r");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/time.hpp"

namespace qvl::proc {
class Pty;
}  // namespace qvl::proc

namespace qvl::terminal {

// How long typing waits for a program that takes none of its input before
// it fails: a program that stopped reading never holds up the request, the
// viewer or the closing of its tab for longer.
inline constexpr std::chrono::milliseconds kInputWait{2000};

// The failure of typing into a program that does not read its input.
inline constexpr const char* kNotReading = "the terminal is not reading its input";

// A pseudo-terminal and its program, wherever the terminal lives.
class PtySession {
 public:
  virtual ~PtySession() = default;
  // Ends the session: the program and this side of the terminal. Repeated
  // calls do nothing more and return the first result.
  virtual Result<> Close() = 0;
  // The program's exit code once it exited normally; nullopt while it runs,
  // after a signal, or when nobody can tell.
  [[nodiscard]] virtual std::optional<int> ExitCode() = 0;
  // The program's process id; 0 when there is none.
  [[nodiscard]] virtual int Pid() = 0;
  // Reads output; an error ends the session's pump.
  [[nodiscard]] virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Sets the window size.
  [[nodiscard]] virtual Result<> Resize(uint16_t rows, uint16_t cols) = 0;
  // Types input; fails (ErrTimeout, kNotReading) when the program has taken
  // nothing of it for kInputWait.
  [[nodiscard]] virtual Result<size_t> Write(std::string_view data) = 0;
  // Types what the terminal takes of `data` at once, without waiting; how
  // much it took (0: nothing now, type it with Write instead).
  [[nodiscard]] virtual Result<size_t> WriteNow(std::string_view /*data*/) { return size_t{0}; }
  // The descriptor that becomes readable when ReadNow may have output, so
  // that one event loop waits for every terminal; -1 when the session is
  // read with Read on a thread of its own.
  [[nodiscard]] virtual int OutputFD() { return -1; }
  // Reads what output there is now without waiting: 0 when none. An error
  // of kind ErrEOF ends the session; after any other, Read goes on from
  // there (and may find the output again).
  [[nodiscard]] virtual Result<size_t> ReadNow(char* /*buf*/, size_t /*n*/) { return size_t{0}; }
};

// A session that can be told the JSON label of its terminal (the held
// shells of the shell holder).
class Labeler {
 public:
  virtual ~Labeler() = default;
  virtual void Label(std::string_view label_json) = 0;
};

// A session whose shell outlives the runner: `Disconnect` drops the
// runner's connection without ending the shell.
class Outliver {
 public:
  virtual ~Outliver() = default;
  virtual void Disconnect() = 0;
};

// A session whose terminal can be passed to the next build of the runner.
class Transferable {
 public:
  virtual ~Transferable() = default;
  // Closes this process's master side and leaves the program running.
  [[nodiscard]] virtual Result<> DetachPTY() = 0;
  // The master descriptor.
  [[nodiscard]] virtual Result<int> MasterFD() = 0;
};

// The in-runner session: a terminal opened by this process.
class Session : public PtySession, public Transferable {
 public:
  explicit Session(std::unique_ptr<proc::Pty> pty);
  ~Session() override;

  Result<> Close() override;
  [[nodiscard]] std::optional<int> ExitCode() override;
  [[nodiscard]] int Pid() override;
  [[nodiscard]] Result<size_t> Read(char* buf, size_t n) override;
  [[nodiscard]] Result<> Resize(uint16_t rows, uint16_t cols) override;
  [[nodiscard]] Result<size_t> Write(std::string_view data) override;
  [[nodiscard]] Result<size_t> WriteNow(std::string_view data) override;
  [[nodiscard]] int OutputFD() override;
  [[nodiscard]] Result<size_t> ReadNow(char* buf, size_t n) override;
  [[nodiscard]] Result<> DetachPTY() override;
  [[nodiscard]] Result<int> MasterFD() override;

 private:
  std::unique_ptr<proc::Pty> pty_;
};

// Starts `program` with `args` on a new terminal in `folder` (empty: the
// runner's folder) with `env` passed through `withTerminalEnv` (nullopt:
// the runner's own environment). The program leads its own session with the
// terminal as its controlling terminal; Close ends its process group.
[[nodiscard]] Result<std::unique_ptr<Session>> Start(std::string_view program, const std::vector<std::string>& args,
                                                     std::string_view folder,
                                                     const std::optional<std::vector<std::string>>& env);

// The environment of a terminal program: `env` without the runner's
// credentials and an enclosing agent session's markers, then, each when the
// given list has no entry of that name, TERM=xterm-256color,
// COLORTERM=truecolor and LANG=en_US.UTF-8 (LANG only when none of LANG,
// LC_ALL and LC_CTYPE is given).
[[nodiscard]] std::vector<std::string> withTerminalEnv(const std::vector<std::string>& env);

// Whether a process name is looked through by the occupancy probe: the
// shells, "login", "qvl-runner", "ps", and names beginning "gitstatusd".
[[nodiscard]] bool shellLike(std::string_view name);

// The occupancy answer for `pids` from the output of
// `ps -axo pid=,ppid=,comm=`: the asked processes below which a process
// other than a shell-like one runs.
[[nodiscard]] std::set<int> occupiedFrom(std::string_view ps_output, const std::vector<int>& pids);

// Which of `pids` have something other than shells running below them;
// nullopt when `ps` fails or takes more than 5 s.
[[nodiscard]] std::optional<std::set<int>> ProcessOccupancy(const std::vector<int>& pids);

// When process `pid` started, from `ps -o lstart=`; nullopt on any failure.
[[nodiscard]] std::optional<base::Time> processStartedAt(int pid);

// Parses the C-locale start time that `ps -o lstart=` prints ("Thu Dec 17
// 06:00:57 2026") in the local time zone; nullopt when it does not parse.
[[nodiscard]] std::optional<base::Time> parseLstart(std::string_view text);

}  // namespace qvl::terminal
