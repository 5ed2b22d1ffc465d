/*
 * Holds a list of background tasks in memory, hands them to the fleet's dispatcher and serves the
 * list over HTTP. A task enters as queued; each `Tick` first takes over the results of ended runs,
 * then starts queued items, oldest first, until a limit, a pause or a refusal stops it. One mutex
 * guards the list and the settings but is released while the dispatcher starts a run, and
 * `starting_` protects the chosen item during that gap. The count of queued items is kept apart as
 * an atomic, so it has to be refreshed whenever an item is added, removed or changes status.
 */
#include "runner/internal/workspaces/backlog/backlog.hpp"

#include <fmt/format.h>

#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"

namespace qvl::backlog {

namespace {

using base::Json;

base::Time now() { return base::Time::Now().UTC(); }

}  // namespace

// `runId`, `hold` and `error` are left out while empty, so a freshly queued item shows none of
// them.
constexpr auto kItemFields = base::JsonFields(
    base::Key("id", &BacklogItem::ID), base::Key("repoId", &BacklogItem::RepoID),
    base::Key("scope", &BacklogItem::Scope), base::Key("taskClass", &BacklogItem::TaskClass),
    base::Key("status", &BacklogItem::Status), base::OmitEmpty("runId", &BacklogItem::RunID),
    base::OmitEmpty("hold", &BacklogItem::Hold), base::OmitEmpty("error", &BacklogItem::Error),
    base::Key("createdAt", &BacklogItem::CreatedAt), base::Key("updatedAt", &BacklogItem::UpdatedAt));
Json ToJSON(const BacklogItem& i) { return base::EncodeFields(i, kItemFields); }

constexpr auto kStateFields =
    base::JsonFields(base::Key("paused", &BacklogState::Paused), base::Key("maxParallel", &BacklogState::MaxParallel),
                     base::Key("reserve", &BacklogState::Reserve), base::Key("items", &BacklogState::Items));
Json ToJSON(const BacklogState& s) { return base::EncodeFields(s, kStateFields); }

// The bounds keep the ceiling in `startNext` sensible: a limit of 0 would start nothing, and a
// negative reserve would lift the ceiling above the fleet's slots.
Backlog::Backlog(workspace::Dispatcher* disp, int max_parallel, int reserve)
    : disp_(disp), maxParallel_(std::max(1, max_parallel)), reserve_(std::max(0, reserve)) {}

// Both checks come before the lock, so a refused task neither waits for the list nor uses up a
// number.
Result<BacklogItem> Backlog::Add(std::string_view repo, std::vector<std::string> block_ids,
                                 std::vector<std::string> paths, std::string_view instruction,
                                 std::string_view task_class) {
  if (base::TrimSpace(instruction).empty()) {
    return Fail(Error("scope.instruction is required", workspace::ErrBadInput));
  }
  if (!workspace::validID(repo)) {
    return Fail(Error(std::string(workspace::kBadIDMessage), workspace::ErrBadInput));
  }
  std::lock_guard lock(mu_);
  BacklogItem item;
  // The counter only goes up, so an id does not come back after a removal: with bl-2 removed, the
  // next item is bl-3. It begins again with a new `Backlog`.
  item.ID = fmt::format("bl-{}", ++seq_);
  item.RepoID = std::string(repo);
  item.Scope.BlockIDs = std::move(block_ids);
  item.Scope.Paths = std::move(paths);
  item.Scope.Instruction = std::string(instruction);
  // Blanks alone count as no class and become "cleanup"; any other text is stored as given,
  // untrimmed.
  item.TaskClass = base::TrimSpace(task_class).empty() ? "cleanup" : std::string(task_class);
  item.Status = "queued";
  item.CreatedAt = now();
  item.UpdatedAt = item.CreatedAt;
  // Copied, not moved, because the same item is returned below.
  items_.push_back(item);
  recountLocked();
  return item;
}

Result<> Backlog::Remove(std::string_view id) {
  std::lock_guard lock(mu_);
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->ID != id) continue;
    // Ended items are refused here as well as running ones, so they stay on the list.
    if (it->Status != "queued") {
      return Fail(Error("only queued items can be removed; cancel the run instead", workspace::ErrBadInput));
    }
    // Removed now, it would still run: its run is being started.
    if (it->ID == starting_) {
      return Fail(Error("this item is being started right now; cancel its run instead", workspace::ErrBadInput));
    }
    // Erasing makes `it` invalid, so the loop must not go on after this.
    items_.erase(it);
    recountLocked();
    return Ok();
  }
  return Fail(Error("backlog item not found", workspace::ErrBadInput));
}

// Holds back new starts only: runs already going, and one being started at this moment, carry on.
void Backlog::setPaused(bool paused) {
  std::lock_guard lock(mu_);
  paused_ = paused;
}

// Lowering the limit stops no run. With three running and a new limit of 1, nothing starts until
// all three have ended.
void Backlog::SetMaxParallel(int n) {
  if (n < 1) return;
  std::lock_guard lock(mu_);
  maxParallel_ = n;
}

// Gives a copy of the whole list, so the caller can encode it without holding the lock.
BacklogState Backlog::State() const {
  std::lock_guard lock(mu_);
  return BacklogState{.Paused = paused_, .MaxParallel = maxParallel_, .Reserve = reserve_, .Items = items_};
}

int Backlog::queuedCount() const { return queued_.load(std::memory_order_acquire); }

// Counts afresh instead of adding and subtracting, so the number cannot drift from the list.
void Backlog::recountLocked() {
  int n = 0;
  for (const auto& i : items_) n += i.Status == "queued" ? 1 : 0;
  queued_.store(n, std::memory_order_release);
}

void Backlog::Sweep(const Context& ctx) {
  while (!ctx.WaitFor(kInterval)) Tick(ctx);
}

// Reconciling first frees the places of ended runs: with a limit of 1, the next item can start in
// the same pass that sees the last one finish. Passes must not overlap, since an item stays queued
// while it is being started and a second pass would pick it again.
void Backlog::Tick(const Context& ctx) {
  reconcile();
  while (!ctx.Done() && startNext(ctx)) {
  }
}

void Backlog::reconcile() {
  std::lock_guard lock(mu_);
  if (disp_ == nullptr) return;
  for (auto& item : items_) {
    if (item.Status != "running" || item.RunID.empty()) continue;
    // The registry is asked with `mu_` held, and the mutex is not recursive, so nothing reached
    // from here may call back into the backlog.
    auto run = disp_->reg().get(item.RunID);
    if (!run) continue;
    // Failure is handled apart because the run's error text is copied too. A status other than the
    // three tested leaves the item as it is.
    if (run->Status == workspace::kFailed) {
      item.Status = "failed";
      item.Error = run->Error;
      item.UpdatedAt = now();
    } else if (run->Status == workspace::kSucceeded || run->Status == workspace::kCancelled) {
      item.Status = run->Status;
      item.UpdatedAt = now();
    }
  }
  recountLocked();
}

// Works in three steps: choose an item under the lock, start it without the lock, record the
// result under the lock. True means a run was started and another may follow; false ends the pass.
bool Backlog::startNext(const Context& ctx) {
  workspace::RunRequest req;
  std::string id;
  {
    std::lock_guard lock(mu_);
    if (paused_ || disp_ == nullptr) return false;
    int running = 0;
    for (const auto& i : items_) running += i.Status == "running" ? 1 : 0;
    // With 4 slots, a reserve of 1 and a limit of 2 this is min(2, 3) = 2. With 1 slot and a
    // reserve of 1 it is 0, and nothing starts.
    const int ceiling = std::min(maxParallel_, disp_->Slots() - reserve_);
    if (ceiling <= 0 || running >= ceiling) return false;
    // New items go to the end of the list, so the first queued one is the oldest.
    auto it = std::find_if(items_.begin(), items_.end(), [](const BacklogItem& i) { return i.Status == "queued"; });
    if (it == items_.end()) return false;
    id = it->ID;
    // Set before the lock is released, so that `Remove` refuses the item while its run is being
    // started.
    starting_ = id;
    req.RepoID = it->RepoID;
    req.Scope = it->Scope;
    req.Isolation = "worktree";
    req.Driver = "auto";
    req.Route = workspace::RouteSpec{.Mode = "auto", .Latency = "background", .ProviderAllowlist = {}, .Overage = ""};
  }
  // The lock is not held while the fleet starts the run.
  auto started = disp_->Start(ctx, std::move(req));
  std::lock_guard lock(mu_);
  // Cleared whether or not the start worked; otherwise an item that stayed queued could no longer
  // be removed.
  starting_.clear();
  // Looked up again by id, because an `Add` or `Remove` during the start may have moved the items
  // in memory.
  auto it = std::find_if(items_.begin(), items_.end(), [&](const BacklogItem& i) { return i.ID == id; });
  if (it == items_.end()) return false;
  it->UpdatedAt = now();
  // The item stays queued with the reason in `Hold`. Returning false ends the pass, so the start
  // is tried again at the next one and not in a tight loop.
  if (!started) {
    it->Hold = started.error().Message();
    return false;
  }
  it->Status = "running";
  it->RunID = started->ID;
  // Drops the reason left by an earlier refused start.
  it->Hold.clear();
  recountLocked();
  return true;
}

// ---- routes ----

Result<> RegisterRoutes(net::Mux& mux, const runnerkit::Guard& guard,
                        std::shared_ptr<Backlog> bl) {
  using W = net::ResponseWriter;
  using R = net::Request;
  // The routes are registered even without a backlog, so each handler tests the pointer first and
  // answers through this.
  const auto off = [](W& w) {
    (void)runnerkit::WriteErr(w, 503, "backlog_unavailable", "the backlog sweeper is not configured");
  };
  const auto mapErr = [](W& w, const Error& e) {
    runnerkit::RefuseError(w, e, {{workspace::ErrBadInput, 400, "bad_request"}}, 500, "backlog_failed");
  };
  // Pause and resume differ only in what they set.
  const auto pausing = [bl, off](bool paused) -> runnerkit::Methods {
    return {{"POST", [bl, off, paused](W& w, R&) {
               if (!bl) return off(w);
               bl->setPaused(paused);
               (void)runnerkit::WriteJSONValue(w, 200, Json{{"paused", paused}});
             }}};
  };
  // Each handler holds its own copy of the shared pointer, which keeps the backlog alive for as
  // long as the handler exists.
  const std::pair<std::string_view, runnerkit::Methods> table[] = {
      {"/companion/backlog",
       {{"GET",
         [bl, off](W& w, R&) {
           if (!bl) return off(w);
           (void)runnerkit::WriteJSONValue(w, 200, ToJSON(bl->State()));
         }},
        {"POST",
         [bl, off, mapErr](W& w, R& r) {
           if (!bl) return off(w);
           auto body = runnerkit::DecodeJSONValue(r);
           // Comes before the general check, so a body that is too large gets its own answer and
           // not "invalid JSON body".
           if (runnerkit::WriteTooLarge(w, body)) return;
           workspace::Scope scope;
           std::string repo, task_class;
           // The inner function runs only when the body is an object, so its lookups need no
           // further test.
           const bool ok = body && body->is_object() && [&] {
             const Json* s = body->find("scope");
             // A missing or null scope is let through empty; `Add` then refuses it for want of an
             // instruction.
             if (s != nullptr && !s->is_null() && !workspace::FromJSON(*s, scope)) return false;
             const Json* rid = body->find("repoId");
             const Json* tc = body->find("taskClass");
             // Null counts as absent for both fields, while another type, such as a number, gives
             // a 400.
             if ((rid != nullptr && !rid->is_string() && !rid->is_null()) ||
                 (tc != nullptr && !tc->is_string() && !tc->is_null())) {
               return false;
             }
             repo = rid != nullptr ? rid->as_string() : "";
             task_class = tc != nullptr ? tc->as_string() : "";
             return true;
           }();
           if (!ok) {
             (void)runnerkit::WriteErr(w, 400, "bad_request", "invalid JSON body");
             return;
           }
           auto item = bl->Add(repo, scope.BlockIDs, scope.Paths, scope.Instruction, task_class);
           if (!item) return mapErr(w, item.error());
           (void)runnerkit::WriteJSONValue(w, 201, ToJSON(*item));
         }}}},
      {"/companion/backlog/pause", pausing(true)},
      {"/companion/backlog/resume", pausing(false)},
      {"/companion/backlog/{id}",
       {{"DELETE",
         [bl, off, mapErr](W& w, R& r) {
           if (!bl) return off(w);
           if (auto rm = bl->Remove(r.PathValue("id")); !rm) return mapErr(w, rm.error());
           w.WriteHeader(204);
         }}}},
  };
  for (const auto& [pattern, methods] : table) {
    // The first pattern the mux refuses ends the registration with its error; patterns added
    // before it are not taken back here.
    if (auto r = mux.Handle(std::string(pattern), guard(methods)); !r) return r;
  }
  return Ok();
}

}  // namespace qvl::backlog
