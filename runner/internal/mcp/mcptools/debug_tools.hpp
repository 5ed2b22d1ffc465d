// The debugger tools: an agent runs a program of the working copy under the
// runner's debugger, sets breakpoints, steps and continues, and reads the
// stops, evaluates in them and replays the session's timeline, instead of
// printing values from edited files. The debugger lives in the runner, so
// every step lands on the timeline the person watches; these tools keep no
// state and ask the runner afresh on every call.
//
//   std::vector<mcplocal::Tool> tools = mcptools::DebugTools(std::nullopt, root);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/mcp/mcplocal/runner_client.hpp"
#include "runner/internal/mcp/mcplocal/tool.hpp"

namespace qvl::mcptools {

// One debug session as the runner lists it.
struct DebugInfo {
  std::string id, lang, program, state;
  int64_t frame = 0;  // the newest stop, 0 before the first
};

// One breakpoint as the runner takes it.
struct DebugBreakpoint {
  std::string path;
  int64_t line = 0;
  std::string condition, hitCondition, logMessage;
};

// The most of a debugger reply read.
inline constexpr size_t kMaxDebugReply = size_t{2} << 20;
// The frame text's limits: stack entries, and variable lines over all scopes.
inline constexpr int kFrameStackLines = 10;
inline constexpr int kFrameVarLines = 160;

// The seven debugger tools in their listed order; without a client the
// default runner's.
[[nodiscard]] std::vector<mcplocal::Tool> DebugTools(std::optional<mcplocal::runnerClient> rc,
                                                     const std::string& root);

// "/workspaces/<id>/debug/sessions" of the working copy at `root`, or the
// sentence that the runner does not have it open.
[[nodiscard]] Result<std::string> debugBase(const Context& ctx, const mcplocal::runnerClient& rc,
                                            const std::string& root);
// One request to the debugger: `body` sent as JSON when given, the reply
// decoded into `out` when given and not blank. A refusal is its trimmed
// body, else the status line.
[[nodiscard]] Result<> debugCall(const Context& ctx, const mcplocal::runnerClient& rc, std::string_view method,
                                 std::string_view path, const base::Json* body, base::Json* out);
[[nodiscard]] Result<std::vector<DebugInfo>> debugSessions(const Context& ctx, const mcplocal::runnerClient& rc,
                                                           const std::string& base);
// The session an agent means: the one named, else the one live session.
[[nodiscard]] Result<DebugInfo> debugPick(const Context& ctx, const mcplocal::runnerClient& rc,
                                          const std::string& base, std::string_view session);
// Waits up to `wait_ms` for a stop after `previous` or the session's end.
[[nodiscard]] Result<DebugInfo> debugWait(const Context& ctx, const mcplocal::runnerClient& rc,
                                          const std::string& base, const std::string& id, int64_t previous,
                                          int64_t wait_ms);
[[nodiscard]] Result<base::Json> debugFrameAt(const Context& ctx, const mcplocal::runnerClient& rc,
                                              const std::string& base, const std::string& id, int64_t n);
// The answer after a start, step or continue.
[[nodiscard]] std::string debugAfterAction(const Context& ctx, const mcplocal::runnerClient& rc,
                                           const std::string& base, const DebugInfo& session, int64_t previous,
                                           int64_t wait_ms);

[[nodiscard]] std::string debugWhichOnes(const std::vector<DebugInfo>& sessions);
// The language of a program: `lang` when given, else from its name; "".
[[nodiscard]] std::string debugLang(const base::Json& args, std::string_view program);
[[nodiscard]] std::string debugCwd(std::string_view cwd, std::string_view lang, std::string_view program);
[[nodiscard]] Result<std::vector<DebugBreakpoint>> debugBreakpointsOf(const base::Json& args,
                                                                      std::string_view default_path);
// "frame 2: app.py:4 in add (breakpoint)".
[[nodiscard]] std::string debugStopLine(const base::Json& frame);
// The bounded text of one stop: stack, scopes and variables.
[[nodiscard]] std::string debugFrameText(const base::Json& frame);
// The timeline answer of session `s` with events `events`.
[[nodiscard]] std::string debugTimelineText(const DebugInfo& s, const base::Json& events, int64_t limit,
                                            int64_t since);

}  // namespace qvl::mcptools
