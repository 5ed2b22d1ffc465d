// The lane worker: pulls block tasks from an orchestrator, runs each task's
// payload with an agent executor and posts the result back.
//
//   auto orch = lanework::NewOrchClient(proc::LookupEnv);
//   auto exec = lanework::NewExecutor("claude-cli", {.Claude = bin}, workdir);
//   if (!exec) fatal(exec.error());     // unsupported AGENT_DRIVER "x" (want ...)
//   auto handled = lanework::Once(ctx, *orch, **exec, log);   // one task, or none
//
// The orchestrator is a service outside this machine; every request to it
// carries its token and organisation when they are set.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/workspaces/drivers/drivers.hpp"
#include "runner/internal/workspaces/workspace/dispatcher.hpp"

namespace qvl::lanework {

// One block task of the orchestrator.
struct Task {
  std::string id;
  std::string blockId;
  std::string side;
  base::Json payload = base::Json::object();
};

// Where tasks come from and results go.
class TaskSource {
 public:
  virtual ~TaskSource() = default;
  // The next task; nothing when the queue is idle.
  [[nodiscard]] virtual Result<std::optional<Task>> Next(const Context& ctx) = 0;
  // Posts the result object of task `task_id`.
  [[nodiscard]] virtual Result<> PostResult(const Context& ctx, std::string_view task_id,
                                            const base::Json& result) = 0;
};

// The orchestrator's HTTP client: "Authorization: Bearer <Token>" when a
// token is set and "X-QX-Org-Id" when an organisation is set.
class OrchClient : public TaskSource, public workspace::ResultPoster {
 public:
  std::string BaseURL;
  std::string Token;
  std::string Org;
  base::Duration Timeout{std::chrono::seconds(30)};

  // GET <base>/tasks/next: the task (200), nothing (204), else the error
  // "next: unexpected status %d: %s" with up to 512 bytes of the body.
  [[nodiscard]] Result<std::optional<Task>> Next(const Context& ctx) override;
  // POST <base>/tasks/<id>/result; any status but 200 is
  // "post result: unexpected status %d: %s".
  [[nodiscard]] Result<> PostResult(const Context& ctx, std::string_view task_id,
                                    const base::Json& result) override;
};

// Reads a variable of the environment; nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The client from ORCHESTRATOR_URL (trailing "/" removed; default
// "http://localhost:8081"), ORCHESTRATOR_TOKEN and QX_ORG_ID.
[[nodiscard]] std::shared_ptr<OrchClient> NewOrchClient(const EnvLookup& env);

// The agent programs an executor may run.
struct Programs {
  std::string Claude;
  std::string Codex;
};

// The executor `AGENT_DRIVER` names: "claude-cli" and "claude-p" give the
// Claude executor, "codex-cli" the Codex one (sandbox "workspace-write");
// anything else is "unsupported AGENT_DRIVER %q (want claude-cli, claude-p,
// or codex-cli)".
[[nodiscard]] Result<std::unique_ptr<drivers::Executor>> NewExecutor(std::string_view driver, const Programs& bins,
                                                                     const std::string& workdir);

using Logf = std::function<void(std::string_view)>;

// One pass: takes a task (none: false at once), logs "task %s (%s) picked
// up", runs its payload (an executor error becomes {"status":"failed",
// "error":..., "runner":"claude-code"}), posts the result and logs "task %s
// result posted". True when a task was handled.
[[nodiscard]] Result<bool> Once(const Context& ctx, TaskSource& src, drivers::Executor& exec, const Logf& log);

// Repeats passes until `ctx` ends: at once after a handled task, after
// `interval` after an idle or failed pass ("loop error: %v"). Returns the
// context's error.
[[nodiscard]] Result<> Run(const Context& ctx, TaskSource& src, drivers::Executor& exec, const Logf& log,
                           base::Duration interval);

}  // namespace qvl::lanework
