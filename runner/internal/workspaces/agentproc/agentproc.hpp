// The one way the runner starts an agent program (Claude Code, Codex, ...)
// for a run and reads what it prints: standard output and standard error on
// one pipe, line by line, each line handed on the moment it is complete.
//
//   agentproc::Command cmd{.argv = {claude, "-p", "--output-format", "stream-json"},
//                          .dir = worktree,
//                          .env = agentproc::AgentEnv(),
//                          .stdin_data = prompt};
//   auto out = agentproc::Stream(ctx, cmd, [&](std::string_view line) { reg.appendEvent(id, line); });
//   if (!out) return Fail(out.error());          // could not start
//   if (out->read_error) ...                      // a line past 8 MiB: the program was killed
//
// The agent program is outside this system: this layer relies only on its
// command line, its environment and the lines it writes. It never sees the
// runner's own token or control-plane credentials, whatever environment a
// driver builds (`Stream` strips them from the given one too). When the
// context ends, the program's whole process group is ended; when the
// program ends, whatever it left running in its group is ended with it; and
// when the runner dies, the kernel ends the program.
//
// A fleet run tags its context (`WithRunTag`): each of its programs then
// carries the run's mark in its environment, which its descendants inherit,
// the run hears of each program's process group as it starts (to record it),
// and when a program ends every process still carrying the mark is ended
// too, also one that left the group.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/lines.hpp"

namespace qvl::agentproc {

// The longest line an agent may print; a longer one ends the program.
inline constexpr size_t kMaxLine = size_t{8} << 20;
// The reading error of a line past kMaxLine.
inline constexpr std::string_view kTooLongMessage = "bufio.Scanner: token too long";

// Variables that are the runner's own and never reach an agent program.
[[nodiscard]] const std::vector<std::string_view>& RunnerSecrets();

// `env` without the runner's own credentials (the child-process layer's
// one table) and the markers of an enclosing agent session.
[[nodiscard]] std::vector<std::string> StripSecrets(std::vector<std::string> env);

// The runner's environment as an agent program gets it.
[[nodiscard]] std::vector<std::string> AgentEnv();

// `env` with `key=value` replacing any entry of that name.
[[nodiscard]] std::vector<std::string> SetVar(std::vector<std::string> env, std::string_view key,
                                              std::string_view value);

// Splits a byte stream into lines as they complete: a line ends at a line
// feed, which is dropped together with one carriage return before it; the
// text after the last line feed is a line of its own at the end.
// A line of `max_line` bytes or more (at least 1) is too long.
class LineSplitter {
 public:
  using Sink = std::function<void(std::string_view)>;
  explicit LineSplitter(Sink sink, size_t max_line = kMaxLine) : sink_(std::move(sink)), reader_(max_line - 1) {}

  // Feeds bytes; false (and nothing more is accepted) once a line grew past
  // the limit.
  [[nodiscard]] bool Feed(std::string_view bytes);
  // Hands on the unfinished last line, if any.
  void Finish();
  // True once a line was too long.
  [[nodiscard]] bool Overflowed() const { return overflow_; }

 private:
  void emit(std::string_view line);
  Sink sink_;
  base::LineReader reader_;
  bool overflow_ = false;
};

// The environment variable whose value marks the processes of one run.
inline constexpr std::string_view kRunMarkVar = "QVL_RUN_ID";
// The environment entry that marks the processes of the run `id`.
[[nodiscard]] std::string RunMark(std::string_view id);

// The run an agent program belongs to.
struct RunTag {
  std::string id;
  // Called with the process id (the group id too) of each program of the
  // run as soon as it has started; may be null.
  std::function<void(pid_t)> started;
};
// `ctx` carrying the run's tag for the programs started under it.
[[nodiscard]] Context WithRunTag(const Context& ctx, RunTag tag);

// What to start.
struct Command {
  std::vector<std::string> argv{};
  std::string dir{};
  // The whole environment; `AgentEnv()` when absent. Secrets are stripped
  // from it either way.
  std::optional<std::vector<std::string>> env{};
  // Written to the program's standard input on a task of its own (so a
  // prompt larger than the pipe never blocks the reading), then closed;
  // absent gives /dev/null.
  std::optional<std::string> stdin_data{};
};

// The most of a program's lines that `Stream` keeps in its Outcome (the
// newest; each line also went to the caller as it came). Larger than the
// longest line, so the newest line is always whole.
inline constexpr size_t kKeptOutput = size_t{16} << 20;

// How one program run ended.
struct Outcome {
  // The newest lines, in order, within kKeptOutput bytes.
  std::vector<std::string> lines;
  // How many older lines were not kept.
  size_t dropped_lines = 0;
  // Set when reading stopped before the end (the program was then killed).
  std::optional<Error> read_error;
  // The exit code, -1 when a signal ended it.
  int exit_code = -1;
  int term_signal = 0;
  // True when the context ended before the program did.
  bool canceled = false;
  // "exit status 1", "signal: killed", or "" for a clean exit.
  [[nodiscard]] std::string AbnormalText() const;
};

// The most of a program's output that `Capture` keeps by default.
inline constexpr size_t kMaxCapture = size_t{64} << 20;

// How a program whose output is read whole ended.
struct Captured {
  // Standard output and standard error as they arrived, up to the limit.
  std::string output;
  // The program wrote more than the limit: `output` is only its beginning.
  bool truncated = false;
  int exit_code = -1;
  int term_signal = 0;
  bool canceled = false;
  // "exit status 1", "signal: killed", or "" for a clean exit.
  [[nodiscard]] std::string AbnormalText() const;
};

// Starts the program and keeps everything it prints, both streams in
// arrival order, until it ends. Errors are failures to start or to read.
[[nodiscard]] Result<Captured> Capture(const Context& ctx, const Command& cmd, size_t max_output = kMaxCapture);

// Starts the program and reads its lines to the end, calling `on_line` (may
// be null) with each before reading the next. Errors are failures to start.
[[nodiscard]] Result<Outcome> Stream(const Context& ctx, const Command& cmd,
                                     const std::function<void(std::string_view)>& on_line);

}  // namespace qvl::agentproc
