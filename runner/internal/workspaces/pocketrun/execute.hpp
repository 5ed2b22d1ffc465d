// One phone job run in its throwaway copy: the worker's configuration
// folder is found and refused when it would run a custom build, the copy
// borrows the packages installed in the person's working copy, `tsc`
// type-checks the project, `wrangler dev` starts on free loopback ports in
// a process group of its own, the phone's one request is replayed against
// it, and the worker's log lines and an uncaught exception with its stack
// and source line come back in the result.
//
//   pocketrun::JobResult r = pocketrun::Execute(ctx, copy.Dir, local, job);
//   // r.Error set: why there is no plain answer; never a failed call
//
// Every program runs through the child-process layer with a time limit and
// the environment without the runner's credentials, and is ended with its
// process group. What the programs print is kept within byte budgets, and
// every text of the result passes the secret mask before it reaches the
// phone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "runner/internal/workspaces/pocketrun/pocketrun.hpp"

namespace qvl::pocketrun {

// The most of the worker's response body that is kept.
inline constexpr size_t kMaxResponseBody = size_t{4} << 20;
// The longest output line of the dev server that is kept whole.
inline constexpr size_t kMaxLogLine = size_t{1} << 20;
// The most of the dev server's log (all lines together) that is kept.
inline constexpr size_t kMaxLogBytes = size_t{8} << 20;

// Runs `job` in the copy `copy`; `local` (may be empty) lends packages and
// tools. The result's `Error` says what stopped the run.
[[nodiscard]] JobResult Execute(const Context& ctx, const std::string& copy, const std::string& local,
                                const Job& job);

// The level of one dev-server line: "error", "warn", "debug" or "log".
[[nodiscard]] std::string LevelOf(std::string_view line);
// The first folder from `folder` up to `copy` that holds a wrangler
// configuration file, else `copy`.
[[nodiscard]] std::string ConfigDir(const std::string& copy, const std::string& folder);
// Why the configuration in `configDir` may not run from a phone, or "".
[[nodiscard]] std::string PatchedBuild(const std::string& copy, const std::string& configDir);
// The type errors of `tsc` output, at most 20, as "file:line:col CODE text"
// with files under `copy` made relative to it.
[[nodiscard]] std::vector<std::string> TypeErrors(std::string_view output, const std::string& copy);
// The address on the dev server for the job's URL: its path and query on
// 127.0.0.1:`port`; an error for an empty or unparsable URL.
[[nodiscard]] Result<std::string> RequestTarget(std::string_view url, int port);
// The error of a dev server that stopped before it was ready, from the
// tail of its output.
[[nodiscard]] RunError StartFailure(std::string_view tail);
// Whether the tail of a dev server's output says it could not bind its
// port because another program holds it.
[[nodiscard]] bool PortTaken(std::string_view tail);
// The uncaught exception the logs of a request answered with `status`
// show, with its stack free of the copy's paths and its first frame inside
// the project.
[[nodiscard]] std::optional<RunError> ExceptionFrom(const std::vector<LogEntry>& logs, const std::string& copy,
                                                    int64_t status);
// Every text of `r` through the secret mask.
void MaskResult(JobResult& r);

}  // namespace qvl::pocketrun
