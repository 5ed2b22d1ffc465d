// The `Dispatcher`: the runner's one pool of background agent runs. `Start`
// checks a `RunRequest`, records the run as "queued" and returns at once;
// the run's execution then waits for one of the slots, works in a git
// worktree of its own (or in place, or in a container over a worktree),
// drives its agent program, commits what the agent changed and stores the
// result.
//
//   auto disp = workspace::NewDispatcher(manager, poster, bins.Claude, bins.Codex, slots,
//                                        {bins.GoogleAI, bins.Gemini, bins.Grok});
//   if (auto r = disp->RestoreHistory(base::Join(manager.Root, ".fleet-runs")); !r)
//     log("fleet history: ...");   // archived work stays blocked; serving goes on
//   disp->SetBroker({.ledger = ledger, .capacity = capacity, .router = router, .snapshots = snaps});
//   auto run = disp->Start(ctx, req);          // {"id":"run-...","status":"queued",...}
//   disp->Cancel(run->ID);                     // ends the agent's whole process group
//
// With a router and a snapshot source, a run whose driver is "auto" goes to
// the connection the router scores best; every run counts in flight on its
// connection while it executes, and at its end its usage goes to the
// ledger and its success or quota failure to the capacity breakers and to
// the provider account that paid for it.
//
// Drivers built here: "claude-cli", "claude-cli-ro", "claude-chat",
// "claude-resume", "claude-p", "codex-cli", "codex-chat", "google-cli",
// "google-chat", "grok-cli", "grok-chat", "opencode-local",
// "opencode-local-chat", "api-byok" and "api-sdk"; any other name is
// refused as an unknown driver. A "claude-chat" or "codex-chat" run may
// offer its window's tools (`clientTools`): they are served to the agent
// over the loopback bridge for the run's lifetime, and the window's
// answers come back through `tools().Resolve`. A "claude-cli" run in a
// worktree of its own runs in Claude Code's sandbox when this machine can
// give it one, and its record says whether it did.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/capacity/accounts/runaccount.hpp"
#include "runner/internal/capacity/broker/capacity.hpp"
#include "runner/internal/capacity/broker/reserve.hpp"
#include "runner/internal/capacity/broker/usage.hpp"
#include "runner/internal/core/runwatch/runwatch.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/workspaces/clichat/clichat.hpp"
#include "runner/internal/workspaces/drivers/drivers.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"
#include "runner/internal/workspaces/workspace/registry.hpp"
#include "runner/internal/workspaces/workspace/sandbox.hpp"
#include "runner/internal/service/wake/keeper.hpp"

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

// The current state of every provider connection.
using SnapshotFunc = std::function<std::vector<broker::ProviderSnapshot>(const Context&)>;

// The capacity broker's services a dispatcher uses; each may be absent.
struct Broker {
  // Where each finished run's usage event is appended.
  std::shared_ptr<broker::Ledger> ledger;
  // The per-connection breakers fed with each run's outcome.
  std::shared_ptr<broker::Capacity> capacity;
  // Chooses the driver of "auto" runs and counts runs in flight.
  std::shared_ptr<broker::Router> router;
  // The provider snapshots the router and the reserve read.
  SnapshotFunc snapshots;
};

// The refusal of a run whose workspace has no folder (ErrNotExist).
inline constexpr std::string_view kWorkspaceNotFound = "workspace not found";
// The error of a run the person cancelled.
inline constexpr std::string_view kCancelledByUser = "cancelled by user";
// The error of a run that the person's stop ended.
inline constexpr std::string_view kEndedByStop = "ended by the person's stop";
// The refusal of a start while the person's stop is on.
inline constexpr std::string_view kRefusedByStop = "the person pressed stop: no agent run starts until they resume";
// The folder under the workspaces root that holds run worktrees.
inline constexpr std::string_view kWorktreesDir = ".worktrees";
// The mail domain of the agents' commit identities.
inline constexpr std::string_view kAgentMailDomain = "agents.quorvel.invalid";

// The commit author of an agent: a display name ("Claude", "Codex",
// "Gemini", or the driver's name capitalised) with the model family in
// brackets when the model names one, and an address at kAgentMailDomain.
struct AgentAuthor {
  std::string Name;
  std::string Email;
};
[[nodiscard]] AgentAuthor agentAuthorOf(std::string_view driver, std::string_view model);

// The docker arguments of a container run: run --rm -i -v <folder>:/w -w /w,
// "-e NAME" for each name, the image, then the command.
[[nodiscard]] std::vector<std::string> boxRunArgvEnv(const std::string& folder, const std::string& image,
                                                     const std::vector<std::string>& names,
                                                     const std::vector<std::string>& command);

// Slots taken in the order the runs began to wait.
class FifoSlots {
 public:
  explicit FifoSlots(int n) : free_(n) {}
  // A place in the queue; slots go to places in the order they were taken.
  [[nodiscard]] uint64_t Enqueue();
  // Waits with the place `ticket` for a slot; false (holding none, the
  // place given up) when `ctx` ended first.
  [[nodiscard]] bool Acquire(const Context& ctx, uint64_t ticket);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
  std::deque<uint64_t> queue_;
  uint64_t next_ = 0;
};

// The pool of background agent runs.
class Dispatcher {
 public:
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  // Ends every run still executing and waits for them (see Shutdown).
  ~Dispatcher();

  // The runner stops: every run still queued or executing is ended and
  // waited for, and its record is left as it stood when the stop came, so
  // that the next start finds it cut off, as after a crash or an upgrade
  // (interrupted, its outcome unknown; a run that never took a slot, never
  // started). A run whose agent finished before the stop reached it is
  // recorded as usual. Later calls do nothing; no run starts afterwards.
  void Shutdown();

  // The number of runs that may run at once.
  [[nodiscard]] int Slots() const { return slots_; }
  // The agent programs by driver family: Claude, Codex, then Antigravity,
  // Gemini, Grok and OpenCode.
  [[nodiscard]] const std::vector<std::string>& Programs() const { return programs_; }
  // True when the driver table has `name`.
  [[nodiscard]] bool hasDriver(std::string_view name) const { return drivers_.contains(name); }
  // This computer's id for account-bound runs.
  [[nodiscard]] std::string accountMachineID() const { return machineID_(); }
  // Replaces the function that gives this computer's id (the node's device
  // id once paired).
  void SetAccountMachineID(accounts::MachineIDFunc f) { machineID_ = std::move(f); }
  // The workspace manager.
  [[nodiscard]] const Manager& manager() const { return m_; }
  // Hands the dispatcher the broker's services; call before the first run.
  void SetBroker(Broker b) { broker_ = std::move(b); }
  // The window reserve asked before each start; call before the first run.
  void SetReserve(std::shared_ptr<broker::WindowReserve> reserve) { reserve_ = std::move(reserve); }
  // Hands the dispatcher the watch that ends what its runs left running
  // should the runner die; call before the first run. May be null.
  void SetRunWatch(std::shared_ptr<runwatch::Watch> watch) { watch_ = std::move(watch); }
  // Whether the person's stop is on: no run starts then, whoever asks (the
  // backlog's sweep and the flows start runs of their own, past the route
  // guard). Absent: never.
  void SetStopped(std::function<bool()> stopped);
  // The broker's services as set.
  [[nodiscard]] const Broker& broker() const { return broker_; }
  // The client-tool bridges of the runs that have one.
  [[nodiscard]] clichat::Registry& tools() { return tools_; }
  // One answer of a chat driver, without a run: the trimmed `output`, or
  // "no chat driver %q on this machine", "%s said nothing", "%s answered
  // with status %q".
  [[nodiscard]] Result<std::string> AskChat(const Context& ctx, std::string_view driver, const std::string& dir,
                                            const std::string& prompt) const;

  // Loads the run history from `folder` (`.fleet-runs` under the workspaces
  // root), at most once and before the first run; see Registry.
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

  // Checks the request, records the run as "queued" and starts its
  // execution in the background. Refusals are ErrBadInput; a broken history
  // is "record run before start: %w"; a workspace without a folder is
  // ErrNotExist kWorkspaceNotFound. The same task already queued or
  // running under the same account returns that run.
  [[nodiscard]] Result<Run> Start(const Context& ctx, RunRequest req);
  // Cancels a run that is queued or executing: its agent's process group is
  // ended and it is "cancelled by user". False when the run is unknown or
  // its execution has ended.
  [[nodiscard]] bool Cancel(std::string_view id);
  // Cancels every run that is queued or executing, as Cancel does, with
  // `why` as its error: the person pressed stop. Returns how many.
  int CancelAll(std::string_view why);
  // Removes the run's worktree with force; a run without one needs nothing.
  // A run still queued or executing is cancelled first, and its tree is
  // removed only once its execution has ended (its agent gone, its work
  // committed on its branch). An unknown id is ErrBadInput "run not found".
  [[nodiscard]] Result<> Prune(const Context& ctx, std::string_view id);

 private:
  friend std::unique_ptr<Dispatcher> NewDispatcher(Manager m, std::shared_ptr<ResultPoster> poster,
                                                   std::string claude, std::string codex, int slots,
                                                   std::vector<std::string> more);
  Dispatcher(int slots) : slots_(slots), free_slots_(slots) {}

  Result<std::optional<Run>> taskStart(RunRequest& req);
  bool cancelWith(std::string_view id, std::string_view why);
  void execute(const Context& ctx, const std::string& id, uint64_t ticket, RunRequest req);
  Result<> bindRunAccount(RunRequest& req) const;
  Result<> checkRunAccount(const RunRequest& req) const;
  Result<std::vector<std::string>> driverEnv(const Context& ctx, const RunRequest& req) const;
  void recordUsage(const std::string& id, base::Time start, base::Time end, std::string_view outcome,
                   const RunRequest& req);
  void reportCapacity(std::string_view outcome, const base::Json& result, const std::optional<Error>& err,
                      const RunRequest& req);
  void countChanges(const Context& ctx, const std::string& id, const std::string& dir);

  Manager m_;
  std::shared_ptr<ResultPoster> poster_;
  std::vector<std::string> programs_;
  int slots_ = 3;
  std::map<std::string, drivers::Driver, std::less<>> drivers_;
  accounts::MachineIDFunc machineID_;
  Broker broker_;
  std::shared_ptr<broker::WindowReserve> reserve_;
  std::shared_ptr<runwatch::Watch> watch_;
  Registry reg_;
  clichat::Registry tools_;
  std::unique_ptr<SandboxCache> sandbox_ = std::make_unique<SandboxCache>(detectSandbox);
  FifoSlots free_slots_;
  // Holds sleep off while any run holds a slot; the dispatcher's own,
  // apart from the stay-awake keeper's.
  wake::Awake awake_;

  std::mutex startMu_;
  std::mutex stoppedMu_;
  std::function<bool()> stopped_;
  // Guards the hand-over between a run's execution and `Cancel`.
  std::mutex cancelMu_;
  // The cancel functions of runs that wait for a slot.
  std::map<std::string, std::function<void()>, std::less<>> waiting_;
  // The runs whose execution task has not returned yet; `ended_` is
  // signalled (under cancelMu_) as each leaves.
  std::set<std::string, std::less<>> executing_;
  std::condition_variable ended_;
  // Set once the runner stops: what the stop cuts short is not recorded.
  std::atomic<bool> stopping_{false};
  Context life_ = Context::Background();
  std::function<void()> endLife_;
  safego::Group tasks_;
};

// Builds the dispatcher over the workspace manager with the result poster
// (may be null), the Claude and Codex programs, `slots` runs at once (3 when
// below 1) and up to four further programs (Antigravity, Gemini, Grok,
// OpenCode; "agy", "gemini", "grok" and the "opencode" found on the tool
// path where missing or empty).
[[nodiscard]] std::unique_ptr<Dispatcher> NewDispatcher(Manager m, std::shared_ptr<ResultPoster> poster,
                                                        std::string claude, std::string codex, int slots,
                                                        std::vector<std::string> more);

}  // namespace qvl::workspace
