// lane_submit and lane_status: an agent session puts its committed HEAD
// into a project's own merge queue for a lane and follows it there. The
// queue is the project's script `scripts/lane-queue.mjs` (and `env.mjs`
// beside it), run as a child in the working copy through three commands:
// prove, submit and status. The queue answers a session by posting office
// messages, from a sender whose name begins with "lane-queue", into the
// room named by the session's claim id.
//
//   mcplocal::Tool submit = mcptools::laneSubmit(root, agenthub::Dir(root));
//
// The script is taken only when it resolves to a regular file inside the
// working copy: a link that leads out is refused, not run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/mcp/mcplocal/hooks.hpp"
#include "runner/internal/mcp/mcplocal/tool.hpp"

namespace qvl::mcptools {

// Runs one lane command (program and arguments) in `dir` through the
// door's replaceable runner of outside programs, ended at `timeout`:
// standard output and standard error together, and the failure.
[[nodiscard]] mcplocal::CommandResult laneRun(const Context& ctx, const std::string& dir,
                                              const std::vector<std::string>& words, base::Duration timeout);

// lane_submit and lane_status over the working copy at `root` and its
// office folder `hub`.
[[nodiscard]] mcplocal::Tool laneSubmit(const std::string& root, const std::string& hub);
[[nodiscard]] mcplocal::Tool laneStatus(const std::string& root, const std::string& hub);

// The lane queue script's path, resolved inside the working copy; the
// error "this working copy has no lane queue (scripts/lane-queue.mjs);
// merge origin/dev first" when there is none.
[[nodiscard]] Result<std::string> laneScript(const std::string& root);

// The `lane` argument, "fast" when empty; "lane is a lane name such as
// fast" for a name that is not one.
[[nodiscard]] Result<std::string> laneOf(const base::Json& args);

// Whether `s` is a card key such as QVL-123.
[[nodiscard]] bool isCardKey(std::string_view s);

// The command's output trimmed and masked; past `limit` bytes "…" and its
// last `limit` bytes at most, from the start of a character.
[[nodiscard]] std::string laneTail(std::string_view output, size_t limit);

// The lane_status text of the status command's JSON for `task` (may be
// empty), with the lane queue's answer lines `answers` to the caller `id`
// (empty: no id; `id_known` false: an id that names no claim).
[[nodiscard]] std::string laneStatusText(std::string_view lane, const base::Json& status, std::string_view task,
                                         std::string_view id, bool id_known, const std::vector<std::string>& answers);

}  // namespace qvl::mcptools
