// The pieces of the runner executable that its entry (main.cpp) wires
// together: the process-wide values, the lane worker and its orchestrator
// client, serving the local runner, and the process chores around them
// (output redirect, pid file, the environment of children).
//
//   qvl::runner::Agents agents = qvl::runner::resolveAgents();
//   if (!addr.empty()) svc.Fatal(qvl::runner::serveTerminal(root, svc, addr, agents, workdir));
//   else qvl::runner::laneWorker(root, svc, agents, workdir);
//
// Its routes, settings and limits, for the person who runs it: docs/security.md.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/internal/core/release/manifest.hpp"
#include "chassis/chassis.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/workspaces/lanework/lanework.hpp"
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
inline constexpr std::string_view kNodeDownloadBase = release::kDefaultNodeBase;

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

// The Codex program: the setting when not blank, else the newest of the
// Codex programs found (search path, tool folders, beside this executable,
// inside the ChatGPT desktop app), else "codex".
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
// How many entries the start-up sweep of temporaries looks at in one
// working tree (a tree of 20,000 files is swept whole; a home folder with
// millions stops there).
inline constexpr size_t kWorkspaceSweepEntries = 200000;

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

// ---- the lane worker ----

// The orchestrator client from ORCHESTRATOR_URL, ORCHESTRATOR_TOKEN and
// QX_ORG_ID; also the dispatcher's result poster.
[[nodiscard]] std::shared_ptr<lanework::OrchClient> newOrchClient();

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
