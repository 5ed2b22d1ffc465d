// The pieces of the runner executable that its entry (main.cpp) wires
// together: the process-wide values, the lane worker and its orchestrator
// client, serving the local runner, and the process chores around them
// (output redirect, pid file, the environment of children).
//
//   qvl::runner::Agents agents = qvl::runner::resolveAgents();
//   if (!addr.empty()) svc.Fatal(qvl::runner::serveTerminal(root, svc, addr, agents, workdir));
//   else qvl::runner::laneWorker(root, svc, agents, workdir);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chassis/chassis.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/workspaces/workspace/dispatcher.hpp"

namespace qvl::runner {

// The runner's version: printed by the version words, handed to the
// transcript store, the self-update and the use tally.
// The platform names of this build, as release artifacts and manifests name
// them.
#if defined(__APPLE__)
inline constexpr std::string_view kBuildOS = "darwin";
#elif defined(_WIN32)
inline constexpr std::string_view kBuildOS = "windows";
#else
inline constexpr std::string_view kBuildOS = "linux";
#endif
#if defined(__aarch64__) || defined(__arm64__)
inline constexpr std::string_view kBuildArch = "arm64";
#else
inline constexpr std::string_view kBuildArch = "amd64";
#endif
// Where node builds are downloaded from unless QUORVEL_NODE_BASE_URL says.
inline constexpr std::string_view kNodeDownloadBase = "https://downloads.quorvel.dev/node";

// The leave hook: ends the root context once the entry has set it; does
// nothing before. Safe from any thread.
void stopRunner();
// Sets the leave hook (the entry, once, before any mode runs).
void setStopRunner(std::function<void()> stop);

// The four agent programs the entry resolves, in their fixed order.
struct Agents {
  std::string claude;
  std::string codex;
  std::string antigravity;
  std::string gemini;
};

// The Codex program: the setting when not blank, else "codex" on the search
// path, else a "codex" beside this executable, else the copy inside the
// ChatGPT desktop app, else "codex".
[[nodiscard]] std::string resolveCodexBin(std::string_view setting);
// Resolves CLAUDE_BIN, CODEX_BIN, ANTIGRAVITY_BIN and GEMINI_BIN.
[[nodiscard]] Agents resolveAgents();

// The environment of every child the runner starts (shells, agents, git,
// engines): the runner's own process environment with its credentials and
// the enclosing agent session's markers removed. The runner's own re-exec
// on upgrade is the one child that keeps its environment.
[[nodiscard]] std::vector<std::string> childEnv();

// ---- temporaries of killed writes ----

// How old a temporary must be before the start-up sweep removes it: far
// longer than any write of a state file takes, so a write in progress in
// another process (qvl-stop, the qvl command, another runner) is left alone.
inline constexpr int64_t kStaleTempSeconds = 10 * 60;

// The folders where the runner, and the programs beside it, write state
// files through a temporary and a rename: the stop state, the use tally,
// crash reports, the dispatcher's run history under the workspaces root
// `workspaces`, the product home (profile, zones, learn) and the desktop
// app's folder of the shared token. Only the run history when `home` is "".
[[nodiscard]] std::vector<std::string> stateFolders(std::string_view home, std::string_view workspaces);

// Removes from every state folder the temporaries that a write killed
// half-way left behind, older than kStaleTempSeconds; logs one line with
// the count when any was removed, and each folder that could not be read.
void removeStaleTemps(chassis::Service& svc);

// ---- the orchestrator client and the work loop ----

// One block task of the orchestrator.
struct Task {
  std::string id;
  std::string blockId;
  std::string side;
  base::Json payload = base::Json::object();
};

// The orchestrator's HTTP client: every call carries "Authorization:
// Bearer <Token>" when a token is set and "X-QX-Org-Id" when an
// organisation is set.
class OrchClient : public workspace::ResultPoster {
 public:
  std::string BaseURL;
  std::string Token;
  std::string Org;
  base::Duration Timeout{std::chrono::seconds(30)};

  // GET <base>/tasks/next: the task (200), nothing (204), or the error
  // "next: unexpected status %d: %s" with the first 512 bytes of the body.
  [[nodiscard]] Result<std::optional<Task>> Next(const Context& ctx) const;
  // POST <base>/tasks/<id>/result with the JSON object; any status but 200
  // is "post result: unexpected status %d: %s".
  [[nodiscard]] Result<> PostResult(const Context& ctx, std::string_view task_id,
                                    const base::Json& result) override;
};

// The client from ORCHESTRATOR_URL (trailing "/" removed; default
// "http://localhost:8081"), ORCHESTRATOR_TOKEN and QX_ORG_ID.
[[nodiscard]] std::shared_ptr<OrchClient> newOrchClient();

// Runs one task payload with an agent program and returns its result.
class Executor {
 public:
  virtual ~Executor() = default;
  [[nodiscard]] virtual Result<base::Json> Execute(const Context& ctx, const base::Json& task) = 0;
};

// A one-shot Claude Code executor: `Bin` [Args] -p <prompt> in `WorkDir`.
struct ClaudeExecutor : Executor {
  std::string Bin;
  std::string WorkDir;
  std::vector<std::string> Args;
  // The child's whole environment; `childEnv()` when empty.
  std::vector<std::string> Env;
  [[nodiscard]] Result<base::Json> Execute(const Context& ctx, const base::Json& task) override;
};

// A one-shot Codex executor: `Bin` exec --json --ephemeral --sandbox <mode>
// [Args] <prompt> in `WorkDir`.
struct CodexExecutor : Executor {
  std::string Bin;
  std::string WorkDir;
  std::string Sandbox = "workspace-write";
  std::vector<std::string> Args;
  std::vector<std::string> Env;
  [[nodiscard]] Result<base::Json> Execute(const Context& ctx, const base::Json& task) override;
};

// The prompt an executor gives the agent for one block task.
[[nodiscard]] std::string buildPrompt(const base::Json& task);

// The task source and result sink of the loop.
using Puller = std::function<Result<std::optional<Task>>(const Context&)>;
using Poster = std::function<Result<>(const Context&, std::string_view, const base::Json&)>;
using Logf = std::function<void(std::string_view)>;

// One pass: pulls a task, runs its payload, posts the result (or, when the
// executor failed, {"status":"failed","error":...,"runner":"claude-code"}).
// True when a task was handled.
[[nodiscard]] Result<bool> loopOnce(const Context& ctx, const Puller& pull, const Poster& post, Executor& exec,
                                    const Logf& log);
// Repeats passes until `ctx` ends: at once after a handled task, after the
// poll interval after an empty or failed pass ("loop error: %v"). Returns
// the context's error.
[[nodiscard]] Result<> loopRun(const Context& ctx, const Puller& pull, const Poster& post, Executor& exec,
                               const Logf& log, base::Duration interval);

// The lane worker mode: polls the orchestrator until the root context ends
// (or once with RUN_ONCE). Fatal errors end the process through `svc`.
void laneWorker(const Context& root, chassis::Service& svc, const Agents& agents, const std::string& workdir);

// ---- serving the local runner ----

// Serves the local runner on `addr` until the root context ends, then runs
// the clean-ups in reverse order. Returns the error serving ended with.
[[nodiscard]] Result<> serveTerminal(const Context& root, chassis::Service& svc, const std::string& addr,
                                     const Agents& agents, const std::string& workdir);

// The resident log and the pid file are the leftover package's
// (RedirectOutput, WritePidFile).

}  // namespace qvl::runner
