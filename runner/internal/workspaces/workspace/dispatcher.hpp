// The `Dispatcher`: the pool of background agent runs with its slots, its
// drivers and its run history.
//
//   auto disp = workspace::NewDispatcher(manager, poster, bins.Claude, bins.Codex, slots,
//                                        {bins.GoogleAI, bins.Gemini, bins.Grok});
//   if (auto r = disp->RestoreHistory(base::Join(manager.Root, ".fleet-runs")); !r)
//     log("fleet history: ...");   // archived work stays blocked; serving goes on
//
// This build has the slots, the program table and the history restore; no
// run driver is built yet, so the dispatcher starts no run.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"
#include "runner/internal/workspaces/workspace/registry.hpp"

namespace qvl::workspace {

// Where a finished run's result goes when its task came from the
// orchestrator.
class ResultPoster {
 public:
  virtual ~ResultPoster() = default;
  // Posts `result` as the result of the orchestrator's task `task_id`.
  [[nodiscard]] virtual Result<> PostResult(const Context& ctx, std::string_view task_id,
                                            const base::Json& result) = 0;
};

// The pool of background agent runs.
class Dispatcher {
 public:
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // The number of runs that may run at once.
  [[nodiscard]] int Slots() const { return slots_; }
  // The agent programs by driver family: Claude, Codex, then Antigravity,
  // Gemini and Grok.
  [[nodiscard]] const std::vector<std::string>& Programs() const { return programs_; }

  // Loads the run history from `folder` (`.fleet-runs` under the workspaces
  // root), at most once and before the first run. A missing folder is no
  // error. Each `run-*.json` checkpoint whose id matches its name and whose
  // isolation is "worktree" or "container" is taken; a run that was queued or
  // running when the runner stopped is marked interrupted and failed, and its
  // checkpoint rewritten. Failures are collected (one per line) and returned;
  // once the history failed it stays failed for the life of the process.
  [[nodiscard]] Result<> RestoreHistory(const std::string& folder);

  // Every run as its JSON record, by id.
  [[nodiscard]] std::vector<base::Json> Runs() const;
  // The run registry.
  [[nodiscard]] Registry& reg() { return reg_; }
  [[nodiscard]] const Registry& reg() const { return reg_; }
  // The history's failure, if any.
  [[nodiscard]] std::optional<Error> HistoryErr() const;
  // The number of runs whose status is "queued" or "running".
  [[nodiscard]] int activeRuns() const;

 private:
  friend std::unique_ptr<Dispatcher> NewDispatcher(Manager m, std::shared_ptr<ResultPoster> poster,
                                                   std::string claude, std::string codex, int slots,
                                                   std::vector<std::string> more);
  Dispatcher() = default;

  Manager m_;
  std::shared_ptr<ResultPoster> poster_;
  std::vector<std::string> programs_;
  int slots_ = 3;

  Registry reg_;
};

// Builds the dispatcher over the workspace manager with the result poster
// (may be null), the Claude and Codex programs, `slots` runs at once (3 when
// below 1) and up to three further programs (Antigravity, Gemini, Grok;
// "agy", "gemini" and "grok" where missing or empty).
[[nodiscard]] std::unique_ptr<Dispatcher> NewDispatcher(Manager m, std::shared_ptr<ResultPoster> poster,
                                                        std::string claude, std::string codex, int slots,
                                                        std::vector<std::string> more);

}  // namespace qvl::workspace
