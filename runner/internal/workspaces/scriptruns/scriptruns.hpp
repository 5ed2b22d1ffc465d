// Script runs: one shell command line started in a folder of a workspace,
// run in the background and kept in memory with its output, so that clients
// can list it, read it, follow it live, cancel it and remove it. And the
// runnables of a workspace: the commands a person is likely to start there.
//
//   auto reg = std::make_shared<scriptruns::Registry>();
//   auto run = reg->Start(folder, "tests", "make test", "", base::Json::object(), 0);
//   if (!run) return WriteErr(w, run.error());          // 400 bad_request ...
//   reg->Follow(ctx, run->ID, [&](const std::vector<std::string>& lines) { ... });
//
// A run's shell gets the runner's environment without the runner's own
// credentials, plus only the secrets the request names, with the variables
// of the task world its folder lies in laid over them. Each run keeps its
// newest 5000 lines within 4 MiB, each cut at 1 MiB; a follower that comes
// after lines were dropped first gets one line saying how many. The
// registry keeps the newest 40 finished runs, and every run that still runs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/runnerkit/reply.hpp"
#include "platform/safego/safego.hpp"

namespace qvl::scriptruns {

// Lines kept per run.
inline constexpr size_t kKeptLines = 5000;
// Bytes of output kept per run (the newest lines; each line also costs a
// little bookkeeping): 5000 lines of a megabyte each would otherwise be
// gigabytes over the kept runs.
inline constexpr size_t kKeptBytes = size_t{4} << 20;
// Finished runs kept by the registry.
inline constexpr size_t kKeptRuns = 40;
// The longest line kept; the rest of a longer line is dropped.
inline constexpr size_t kMaxLine = size_t{1} << 20;
// The default time limit.
inline constexpr base::Duration kDefaultLimit = std::chrono::minutes(10);

// An error with the HTTP answer it stands for.
using runnerkit::DoorError;

// One run as served.
struct ScriptRun {
  std::string ID;
  std::string Name;
  std::string Cmd;
  std::string Cwd;
  std::string Status;  // "running", "succeeded", "failed", "cancelled"
  int ExitCode = -1;
  int64_t StartedAt = 0;  // Unix milliseconds
  int64_t EndedAt = 0;
  int64_t Lines = 0;
  // The workspace folder the run was started in; not served, it tells
  // which workspace's routes may see the run.
  std::string Folder;
};
[[nodiscard]] base::Json ToJSON(const ScriptRun& r);

// The runs of the process.
class Registry {
 public:
  Registry() = default;
  // Stops every run and waits for their tasks.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Starts `cmd` in `folder` (or its checked sub-folder `cwd`) with the
  // secrets (an object of names to texts) added to the environment.
  // `limit`: 0 the default of 10 minutes, negative none. Refusals are 400
  // "bad_request".
  [[nodiscard]] std::variant<ScriptRun, DoorError> Start(const std::string& folder, std::string_view name,
                                                         std::string_view cmd, std::string_view cwd,
                                                         const base::Json& secrets, int64_t limit_ms);
  // Every run, newest first.
  [[nodiscard]] std::vector<ScriptRun> List() const;
  // How many of them are "running", without copying them or taking the
  // registry's lock: /healthz counts them on every probe.
  [[nodiscard]] int Running() const { return running_->load(std::memory_order_acquire); }
  // A run whose child is alive, with its process group.
  struct LiveProc {
    ScriptRun run;
    int pgid = 0;
  };
  // The runs not done whose child has started, each with its process
  // group; in no fixed order.
  [[nodiscard]] std::vector<LiveProc> LiveProcs() const;
  // One run; 404 "not_found" "no such run".
  [[nodiscard]] std::variant<ScriptRun, DoorError> Get(std::string_view id) const;
  // Asks the run to stop (SIGTERM to its group, then the shell killed) and
  // returns its record; 404 when unknown.
  [[nodiscard]] std::variant<ScriptRun, DoorError> Cancel(std::string_view id);
  // Forgets an ended run; 409 "conflict" while it runs, 404 when unknown.
  [[nodiscard]] std::optional<DoorError> Remove(std::string_view id);
  // Hands the run's lines to `on_lines` from the first kept one on, as they
  // come, until it ends (its final status and true) or `ctx` ends ("" and
  // false, also for an unknown id).
  std::pair<std::string, bool> Follow(const Context& ctx, std::string_view id,
                                      const std::function<void(const std::vector<std::string>&)>& on_lines);
  // Stops every run that has no time limit.
  void StopUnbounded();
  // Stops every run still going, whatever its limit: the person pressed
  // stop. Each is "cancelled" and ends with the line `why`; nothing it
  // prints once the stop reached it is kept. Returns how many it stopped.
  int StopAll(std::string_view why);

  // Gives a run's environment for the folder it runs in: the server lays
  // the variables of the task world that holds the folder over it.
  using EnvOverlay = std::function<std::vector<std::string>(const std::string& folder, std::vector<std::string> env)>;
  // Installs the overlay every later Start applies; none leaves the
  // environment as it is.
  void SetWorldEnv(EnvOverlay overlay);

  struct State;

 private:
  void run(std::shared_ptr<State> st, std::string dir, std::vector<std::string> env);
  std::shared_ptr<State> find(std::string_view id) const;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<State>, std::less<>> runs_;
  // The runs of `runs_` whose status is "running": a run counts from its
  // entry and leaves the count as it leaves that status (it is removed only
  // after). Shared with the runs, which may outlive the registry.
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
  std::vector<std::string> order_;
  EnvOverlay worldEnv_;
  safego::Group tasks_;
};

// ---- runnables ----

// A command a person is likely to start in a workspace.
struct Runnable {
  std::string Name;
  std::string Cmd;
  std::string Cwd;   // relative folder; empty for the root
  std::string From;  // "pnpm", "yarn", "npm", "make", "go", "py"
};
[[nodiscard]] base::Json ToJSON(const Runnable& r);

// The runnables of the workspace `folder`: package.json scripts, Makefile
// targets, Go modules and Python projects, two folder levels deep, the
// root's first and then by folder, at most `most` (200 for a listing; a
// caller that decides which module a file belongs to asks for them all).
inline constexpr size_t kMaxRunnables = 200;
[[nodiscard]] std::vector<Runnable> discoverRunnables(const std::string& folder, size_t most = kMaxRunnables);
// The script names of a package.json, in file order.
[[nodiscard]] std::vector<std::string> packageScripts(std::string_view data);
// The targets of a Makefile, each once, in file order.
[[nodiscard]] std::vector<std::string> makeTargets(std::string_view data);

}  // namespace qvl::scriptruns
