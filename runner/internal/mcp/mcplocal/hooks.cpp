/*
 * Sends program runs and clock reads through two global hook slots, and falls back to a real child
 * process and the UTC system time when a slot is empty. A failed run comes back as an error inside
 * the result, beside whatever output was collected, so callers have to look at both fields.
 */
#include "runner/internal/mcp/mcplocal/hooks.hpp"

#include "platform/base/hook.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::mcplocal {

namespace {

CommandResult defaultCommand(const Context& ctx, const std::string& dir, const std::vector<std::string>& argv,
                             base::Duration timeout) {
  CommandResult r;
  if (argv.empty()) {
    r.Err = Error("no program to run");
    return r;
  }
  proc::Command cmd;
  cmd.argv = argv;
  cmd.dir = dir;
  cmd.timeout = timeout;
  cmd.max_output = size_t{8} << 20;
  auto out = proc::Run(ctx, cmd);
  if (!out) {
    r.Err = out.error();
    return r;
  }
  r.Output = out->out + out->err;
  // A run that was stopped is told apart before the exit code is read, so the error names the time
  // limit or the cancellation instead of an exit status.
  if (out->timed_out) {
    r.Err = Error("signal: killed (the time limit ran out)");
  } else if (out->canceled) {
    r.Err = Error(ErrCanceled);
  } else if (out->exit_code != 0) {
    r.Err = Error(proc::ExitText(*out));
  }
  return r;
}

constinit base::Hook<CommandHook> g_command;
constinit base::Hook<ClockHook> g_clock;

}  // namespace

CommandResult RunCommand(const Context& ctx, const std::string& dir, const std::vector<std::string>& argv,
                         base::Duration timeout) {
  CommandHook h = g_command.Get();
  return h ? h(ctx, dir, argv, timeout) : defaultCommand(ctx, dir, argv, timeout);
}

base::Time Now() {
  ClockHook h = g_clock.Get();
  return h ? h() : base::Time::Now().UTC();
}

CommandHook SetCommandHook(CommandHook hook) { return g_command.Set(std::move(hook)); }

ClockHook SetClockHook(ClockHook hook) { return g_clock.Set(std::move(hook)); }

}  // namespace qvl::mcplocal
