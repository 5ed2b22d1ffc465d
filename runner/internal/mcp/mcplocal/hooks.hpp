// The two replaceable hooks of the MCP server's tools: the clock and the
// runner of outside programs. Tools call these instead of the system, so
// tests can fix the time or play a program.
//
//   auto [output, err] = mcplocal::RunCommand(ctx, root, {"node", script, "--json", q}, 30s);
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"

namespace qvl::mcplocal {

// What a program run gives back: its standard output followed by its
// standard error, and the error of the run (it could not start, it exited
// with a failure, or it ran out of time).
struct CommandResult {
  std::string Output;
  std::optional<Error> Err;
};

// Runs argv[0] with the rest as its arguments in `dir`, with the child
// environment of the process (the runner's credentials stripped).
using CommandHook = std::function<CommandResult(const Context& ctx, const std::string& dir,
                                                const std::vector<std::string>& argv, base::Duration timeout)>;
// The current time.
using ClockHook = std::function<base::Time()>;

// Calls the installed hooks.
[[nodiscard]] CommandResult RunCommand(const Context& ctx, const std::string& dir, const std::vector<std::string>& argv,
                                       base::Duration timeout);
[[nodiscard]] base::Time Now();

// Installs a hook (null restores the default) and returns the previous one.
// For tests and embedders, before tools run.
CommandHook SetCommandHook(CommandHook hook);
ClockHook SetClockHook(ClockHook hook);

}  // namespace qvl::mcplocal
