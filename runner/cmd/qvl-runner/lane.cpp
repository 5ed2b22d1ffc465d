// The lane worker mode: the orchestrator client, the executor that
// AGENT_DRIVER names and the work loop, all from the lane work package.
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "runner/cmd/qvl-runner/runner.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/workspaces/lanework/lanework.hpp"

namespace qvl::runner {

using namespace std::chrono_literals;

std::shared_ptr<lanework::OrchClient> newOrchClient() {
  return lanework::NewOrchClient([](std::string_view k) { return proc::LookupEnv(k); });
}

void laneWorker(const Context& root, chassis::Service& svc, const Agents& agents, const std::string& workdir) {
  auto orch = newOrchClient();
  const std::string driver = svc.Env("AGENT_DRIVER", "claude-cli");
  auto exec = lanework::NewExecutor(driver, {.Claude = agents.claude, .Codex = agents.codex}, workdir);
  if (!exec) {
    svc.Fatal(exec.error());
    return;
  }
  const base::Duration interval = svc.EnvInterval("POLL_INTERVAL", 2s);
  // The address may carry a login; its password stays out of the log.
  svc.Logf("lane mode; orchestrator={} org={} driver={} workdir={}", secretmask::Mask(orch->BaseURL).text,
           base::Quote(orch->Org), driver, base::Quote(workdir));
  lanework::Logf log = [&svc](std::string_view line) { svc.LogLine(line); };

  if (!svc.Env("RUN_ONCE", "").empty()) {
    auto handled = lanework::Once(root, *orch, **exec, log);
    if (!handled) svc.Fatal(Wrap(handled.error(), "run-once"));
    if (!*handled) svc.LogLine("run-once: queue idle, nothing to do");
    return;
  }
  auto ended = lanework::Run(root, *orch, **exec, log, interval);
  if (!ended && !Is(ended.error(), ErrCanceled) && !Is(ended.error(), ErrDeadlineExceeded)) {
    svc.Logf("stopped: {}", ended.error().Message());
  }
}

}  // namespace qvl::runner
