// Background priority for child processes the user did not ask for right
// now (history scans, tool probes, model engines, night-shift work).
//
// On macOS a prepared command is rewritten to start through
// `/usr/sbin/taskpolicy -c utility`, the low "utility" scheduling class.
// Where that program does not exist (Linux among others) commands stay as
// they are and run at normal priority.
//
//   qvl::proc::Command cmd;
//   cmd.argv = {"git", "log", "--numstat"};
//   cmd = qvl::sys::lowprio::Lower(std::move(cmd));
//   auto out = qvl::proc::Run(ctx, cmd);
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/proc/proc.hpp"

namespace qvl::sys::lowprio {

// The program that lowers a child's priority, and its arguments before the
// child's program.
struct Wrapper {
  std::string program;
  std::vector<std::string> args;
};

// The macOS wrapper's path.
inline constexpr std::string_view kTaskPolicy = "/usr/sbin/taskpolicy";

// The wrapper `/usr/sbin/taskpolicy -c utility` when `is_file` says that
// path exists and is not a directory, else none. `is_file` defaults to the
// real file system.
[[nodiscard]] std::optional<Wrapper> FindWrapper(const std::function<bool(const std::string&)>& is_file = nullptr);

// Rewrites `cmd` to start through `wrapper`: the argument vector becomes the
// wrapper's program and arguments, the resolved path of the command's
// program (a bare name looked up on PATH, a path as it is), then the
// command's own arguments. Leaves `cmd` unchanged when there is no wrapper,
// the argument vector or its program is empty, or a bare name is not found
// on PATH (the caller's start reports that).
[[nodiscard]] proc::Command LowerWith(proc::Command cmd, const std::optional<Wrapper>& wrapper);

// LowerWith the process's wrapper, looked up once on first use (also when
// it is missing), exactly once even under concurrent first calls.
[[nodiscard]] proc::Command Lower(proc::Command cmd);

}  // namespace qvl::sys::lowprio
