// Process-wide values of the runner: the leave hook, agent program lookup,
// the environment of children and the sweep of stale temporaries.
#include <mutex>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "runner/cmd/qvl-runner/runner.hpp"
#include "runner/internal/service/wipguard/wipguard.hpp"
#include "runner/internal/capacity/agentprobe/agentprobe.hpp"
#include "runner/internal/workspaces/drivers/drivers.hpp"
#include "runner/internal/core/handover/exe.hpp"
#include "platform/base/beneath.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/proc/childenv.hpp"
#include "platform/crash/crash.hpp"
#include "runner/internal/core/stopswitch/stopswitch.hpp"
#include "runner/internal/service/node/auth.hpp"
#include "runner/internal/models/localai/runtime.hpp"

namespace qvl::runner {

namespace {

std::mutex g_stop_mu;
std::function<void()> g_stop;

}  // namespace

void stopRunner() {
  std::function<void()> stop;
  {
    std::lock_guard lock(g_stop_mu);
    stop = g_stop;
  }
  if (stop) stop();
}

void setStopRunner(std::function<void()> stop) {
  std::lock_guard lock(g_stop_mu);
  g_stop = std::move(stop);
}

std::string resolveCodexBin(std::string_view setting) {
  return drivers::ResolveCodexBin(setting, handover::StartedFrom());
}

Agents resolveAgents() {
  return Agents{
      .claude = agentprobe::ResolveAgentBin(proc::Getenv("CLAUDE_BIN"), {"claude"}),
      .codex = resolveCodexBin(proc::Getenv("CODEX_BIN")),
      .antigravity = agentprobe::ResolveAgentBin(proc::Getenv("ANTIGRAVITY_BIN"), {"agy"}),
      .gemini = agentprobe::ResolveAgentBin(proc::Getenv("GEMINI_BIN"), {"gemini"}),
  };
}

// Every secret the runner reads for its own use is in the child-process
// layer's one table, which its default strips.
std::vector<std::string> childEnv() { return proc::ChildEnv(); }

std::vector<std::string> stateFolders(std::string_view home, std::string_view workspaces) {
  std::vector<std::string> out;
  if (!home.empty()) {
    out.push_back(base::Dir(stopswitch::Path(home)));
    out.push_back(homedir::Dir(home, "usage"));
    out.push_back(crash::Dir(home));
    out.push_back(homedir::ProductHome(home));
    out.push_back(base::Join(home, node::kSharedTokenDir));
    // The local model runtime's folder, where runtime.json is replaced.
    out.push_back(base::Dir(localai::RunnerConfig(homedir::ProductHome(home)).StatePath));
    // The local AI task records beside it.
    out.push_back(base::Join(base::Dir(localai::RunnerConfig(homedir::ProductHome(home)).StatePath), "runs"));
    // The unpushed-work report, always directly under the home folder.
    out.push_back(base::Dir(wipguard::DefaultStatePath(home)));
  }
  if (!workspaces.empty()) out.push_back(base::Join(workspaces, ".fleet-runs"));
  return out;
}

void removeStaleTemps(chassis::Service& svc) {
  auto h = base::UserHomeDir();
  const std::string home = h ? *h : std::string();
  // The workspaces root as serving chooses it.
  std::string workspaces = svc.Env("WORKSPACES_DIR", "");
  if (workspaces.empty() && !home.empty()) workspaces = homedir::Dir(home, "workspaces");
  int removed = 0;
  auto count = [&](const std::string& dir, const Result<int>& n) {
    if (!n) {
      svc.Logf("start: stale temporaries in {}: {}", dir, n.error().Message());
      return;
    }
    removed += *n;
  };
  for (const auto& dir : stateFolders(home, workspaces)) count(dir, base::RemoveStaleTemps(dir, kStaleTempSeconds));
  // The reservation journal's and the model ladder's temporaries in the
  // product home, and the assistant's cached answers', are named after
  // their files, not ".tmp-".
  if (!home.empty()) {
    const std::string product = homedir::ProductHome(home);
    count(product, base::RemoveStaleNamedTemps(product, kStaleTempSeconds, {".reservations-", ".ladder-"}));
    const std::string answers = homedir::Dir(home, "answers");
    count(answers, base::RemoveStaleNamedTemps(answers, kStaleTempSeconds, {".answer-"}));
    // The state files of the product home that are written to their name
    // and ".tmp" and then renamed (the pulses', the clones').
    count(product, base::RemoveStaleSuffixedTemps(product, kStaleTempSeconds, {".json.tmp"}));
  }
  // The terminal records ("<sid>.<random>.tmp") and the fleet's run history
  // (".<run id>.<random>.tmp"), whose folders hold no other ".tmp" file.
  std::string terminal = proc::Getenv("TERMINAL_TRANSCRIPT_DIR");
  if (terminal.empty() && !home.empty()) terminal = base::Join(home, ".quorvel", "terminal");
  if (!terminal.empty()) count(terminal, base::RemoveStaleSuffixedTemps(terminal, kStaleTempSeconds, {".tmp"}));
  if (!workspaces.empty()) {
    const std::string runs = base::Join(workspaces, ".fleet-runs");
    count(runs, base::RemoveStaleSuffixedTemps(runs, kStaleTempSeconds, {".tmp"}));
    // The checkpoint records being written ("state-<random>").
    const std::string checkpoints = base::Join(workspaces, ".checkpoints");
    count(checkpoints, base::RemoveStaleNamedTemps(checkpoints, kStaleTempSeconds, {"state-"}));
  }
  if (removed > 0) svc.Logf("start: removed {} stale temporary file(s) of interrupted writes", removed);
}

}  // namespace qvl::runner
