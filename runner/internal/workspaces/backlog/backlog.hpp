// The backlog: background tasks a person leaves for the machine to work
// through on its own. A sweep starts queued items one after another as
// fleet runs, each in a worktree of its own with the driver left to the
// fleet's automatic choice, under a ceiling the person can set, leaving
// room in the fleet's slots for other work. In memory only.
//
//   auto bl = std::make_shared<backlog::Backlog>(disp, /*max_parallel=*/1, /*reserve=*/1);
//   auto item = bl->Add("proj", {}, {}, "tidy the imports", "");   // {"id":"bl-1",...}
//   bl->Tick(ctx);                                                  // one sweep pass
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/runnerkit/feature.hpp"
#include "runner/internal/workspaces/workspace/dispatcher.hpp"

namespace qvl::backlog {

// The sweep's period.
inline constexpr base::Duration kInterval = std::chrono::seconds(15);

// One task of the backlog.
struct BacklogItem {
  std::string ID;
  std::string RepoID;
  workspace::Scope Scope;
  std::string TaskClass;
  std::string Status;  // "queued", "running", "succeeded", "failed", "cancelled"
  std::string RunID;
  std::string Hold;
  std::string Error;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};
[[nodiscard]] base::Json ToJSON(const BacklogItem& item);

// The backlog as served.
struct BacklogState {
  bool Paused = false;
  int MaxParallel = 1;
  int Reserve = 1;
  std::vector<BacklogItem> Items;
};
[[nodiscard]] base::Json ToJSON(const BacklogState& s);

// The queue of background tasks over the fleet's dispatcher.
class Backlog {
 public:
  // `max_parallel` is raised to 1, `reserve` to 0.
  Backlog(workspace::Dispatcher* disp, int max_parallel, int reserve);

  // Queues a task; refusals are the workspace's ErrBadInput.
  [[nodiscard]] Result<BacklogItem> Add(std::string_view repo, std::vector<std::string> block_ids,
                                        std::vector<std::string> paths, std::string_view instruction,
                                        std::string_view task_class);
  // Removes a queued item; one the sweep is starting is refused.
  [[nodiscard]] Result<> Remove(std::string_view id);
  void setPaused(bool paused);
  // A count below 1 is ignored.
  void SetMaxParallel(int n);
  [[nodiscard]] BacklogState State() const;
  // The items still queued.
  [[nodiscard]] int queuedCount() const;
  // Ticks every kInterval until `ctx` ends.
  void Sweep(const Context& ctx);
  // One pass: reconcile, then start items while one starts.
  void Tick(const Context& ctx);

 private:
  void reconcile();
  bool startNext(const Context& ctx);
  // Counts the queued items into `queued_` (`mu_` held), after every change
  // of `items_`.
  void recountLocked();

  mutable std::mutex mu_;
  workspace::Dispatcher* disp_;
  std::vector<BacklogItem> items_;
  // The item the sweep is handing to the fleet right now: still queued on
  // the list, but no longer the person's to remove.
  std::string starting_;
  // The queued items, as of the last change: read without `mu_`, since
  // /healthz asks for it on every probe from every thread.
  std::atomic<int> queued_{0};
  int64_t seq_ = 0;
  bool paused_ = false;
  int maxParallel_ = 1;
  int reserve_ = 1;
};

// Registers the companion's backlog routes; without a backlog each answers
// 503 "backlog_unavailable".
[[nodiscard]] Result<> RegisterRoutes(net::Mux& mux, const runnerkit::Guard& guard,
                                      std::shared_ptr<Backlog> backlog);

}  // namespace qvl::backlog
