// Three small duties of the runner process's life: reaping the children a
// previous image left behind after an upgrade in place (the process keeps
// its id, so they are now ours), sending standard output and standard error
// to the resident log file, and publishing the process id in a pid file.
//
//   int main(int argc, char** argv) {
//     leftover::ScanAtStart();                       // before anything else
//     auto restore = leftover::RedirectOutput(proc::Getenv("RUNNER_LOG_FILE"));
//     if (!restore) log("resident log: " + restore.error().Message());
//     ...
//     safego::Group reaping;                         // waited for on the way out
//     leftover::ReapLeftovers(root, reaping, logger, taken.handoff.Pids());   // early in serving
//     auto pid = leftover::WritePidFile(proc::Getenv("RUNNER_PID_FILE"));
//     if (!pid) log("pid file: " + pid.error().Message());
//     ...
//     (*pid)();                                      // when serving ends
//   }
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "platform/safego/safego.hpp"

namespace qvl::leftover {

// The keep-awake commands that are stopped when left over.
inline constexpr std::string_view kKeepAwakeCommands[] = {"caffeinate", "pmset", "systemd-inhibit"};
// The resident log is rolled at start when it is bigger than this.
inline constexpr int64_t kLogRollBytes = int64_t{16} << 20;

// A child process of this process.
struct ChildProc {
  int pid = 0;
  std::string comm;  // the command's name (last element of its path)
  friend bool operator==(const ChildProc&, const ChildProc&) = default;
};

// Writes one line of the runner logger.
using LineLogger = std::function<void(std::string_view line)>;

// Only when QVL_HANDOVER_STATE is set (this process was exec'd by a previous
// build): lists this process's children with `ps -A -o pid=,ppid=,comm=` and
// keeps them for ReapLeftovers. Call first thing in main(), before any
// child of this image exists. A failed ps records nothing, and so does one
// that has not finished within 10 s (it is ended then).
void ScanAtStart();

// The children of `own_pid` in the output of `ps -A -o pid=,ppid=,comm=`:
// lines whose parent is `own_pid` and whose pid is above 1. A command path
// with blanks keeps them in its last element.
[[nodiscard]] std::vector<ChildProc> ChildrenOf(std::string_view ps_output, int own_pid);

// Takes the children found by ScanAtStart (leaving none) and reaps them as
// ReapChildren does.
void ReapLeftovers(const Context& ctx, safego::Group& tasks, const LineLogger& log,
                   const std::set<int>& handed_over);

// Leaves out the children in `handed_over` (adopted shells); when any are
// left: sends SIGTERM to the keep-awake commands among them, logs
// "handover: <n> child(ren) of the previous build to reap, <m> stopped" and
// waits for all of them as the background task "handover/reap" of `tasks`
// (WaitPids, 2 s, one hour, ended early by `ctx`). Returns the pids it will
// wait for.
std::vector<int> ReapChildren(const Context& ctx, safego::Group& tasks, const LineLogger& log,
                              std::vector<ChildProc> children, const std::set<int>& handed_over);

// Collects the exit status of each pid without blocking, every `pause`,
// until all are gone (reaped, or not our child any more), `limit` passed or
// `ctx` ended.
void WaitPids(const Context& ctx, std::vector<int> pids, base::Duration pause, base::Duration limit);

// Sends descriptors 1 and 2 to the file at `path` (appending; created 0644,
// its folder 0755), after rolling it with RollBigLog at 16 MiB. The
// returned function puts them back. An empty path changes nothing.
[[nodiscard]] Result<std::function<void()>> RedirectOutput(const std::string& path);

// When `path` is a file bigger than `limit` bytes, renames it to
// "<path>.1" (replacing that one). Errors are ignored.
void RollBigLog(const std::string& path, int64_t limit);

// Writes this process's id and a line end to `path` (through "<path>.tmp",
// mode 0644; its folder 0755). The returned function removes the file
// while it still holds this process's id. An empty path writes nothing.
[[nodiscard]] Result<std::function<void()>> WritePidFile(const std::string& path);

// The pid written in the file, or 0 when it is unreadable or not a number.
[[nodiscard]] int DeclaredPid(const std::string& path);

}  // namespace qvl::leftover
