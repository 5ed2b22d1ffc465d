// The run registry: every fleet run of the process in memory, with its
// event lines, its cancel function and the notification queues of the
// clients that follow it; and, for runs isolated in a worktree or a
// container, their on-disk history in `.fleet-runs`.
//
//   workspace::Registry reg;
//   if (auto r = reg.restoreHistory(base::Join(root, ".fleet-runs")); !r)
//     log("fleet history: ...");            // archived work is refused from now on
//   auto run = reg.add(workspace::Run{.RepoID = "proj", .Isolation = "worktree"});
//   auto [queue, unsubscribe] = reg.subscribe(run->ID);
//   reg.appendEvent(run->ID, "{\"type\":\"assistant\"}");
//   queue->Wait(ctx, 15s);                  // woken by the line
//
// The registry hands out copies, never its own records. One lock guards
// everything, history writes included, so checkpoints and event appends are
// written one at a time in the order of the changes.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/workspaces/workspace/run.hpp"

namespace qvl::workspace {

// The refusal of a restore after a run exists, or of a second one.
inline constexpr std::string_view kHistoryLateMessage = "fleet history must be restored before accepting runs";
// The error of a run that a restart cut off.
inline constexpr std::string_view kRestartedMessage =
    "Runner restarted; execution outcome is unknown. Review the worktree and any external effects before "
    "continuing.";
// The error of a run that was still waiting for a slot when the runner
// stopped: nothing of it ran, and its task may be started again.
inline constexpr std::string_view kNeverStartedMessage =
    "Runner restarted before this run began; nothing of it ran. Start it again.";
// The refusal of a review whose run changed since the person saw it.
inline constexpr std::string_view kReviewChangedMessage = "the interrupted run changed; review its current state";

// The most of one run's event lines kept in memory (the newest are kept;
// the text of the line counts, plus a small cost per line). Larger than the
// longest line an agent may print, so the newest line is always whole.
inline constexpr size_t kRunEventBudget = size_t{16} << 20;
// The most of all runs' event lines kept in memory together; past it the
// oldest lines of the run holding the most go first.
inline constexpr size_t kFleetEventBudget = size_t{128} << 20;

// The line that stands for a run's dropped lines at the front of a page.
[[nodiscard]] std::string droppedMarker(uint64_t lines, uint64_t bytes);

// A page of a run's event lines.
struct EventPage {
  // The lines from the asked position on, oldest first. When some of them
  // are no longer kept, the page starts with one droppedMarker line.
  std::vector<std::string> lines;
  // The position after the newest line (the number of lines the run has
  // had), to ask for the next page with.
  size_t next = 0;
};

// A follower's queue: holds at most one pending notification, since one
// already tells the follower to look again.
class Notifier {
 public:
  // Marks a notification pending; never waits.
  void Notify();
  // Waits until a notification is pending (and takes it), the queue is
  // closed, `ctx` ends or `timeout` passes. True when a notification was
  // taken.
  [[nodiscard]] bool Wait(const Context& ctx, base::Duration timeout);
  // True when a notification is pending (without taking it).
  [[nodiscard]] bool Pending() const;
  // True once the unsubscribe function closed the queue.
  [[nodiscard]] bool Closed() const;
  // Closes the queue; waiters return.
  void Close();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool closed_ = false;
};

// The registry of fleet runs.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Accepts `run`: gives it an id, status "queued" and both times, and
  // persists it. An archived run is refused with the history error when the
  // history is broken (also when this very save broke it; the id is spent).
  [[nodiscard]] Result<Run> add(Run run);
  // A copy of the run, with `HistoryError` filled for archived runs while
  // the history is broken; nothing when unknown.
  [[nodiscard]] std::optional<Run> get(std::string_view id) const;
  // Copies of every run, in no fixed order.
  [[nodiscard]] std::vector<Run> list() const;

  // Sets the status and error (empty clears it). A cancelled run stays
  // cancelled whatever comes later. Wakes the followers, also of an
  // unknown id.
  void setStatus(std::string_view id, std::string_view status, std::string_view error);
  // Set their fields, `UpdatedAt` and persist; unknown ids are ignored.
  void setMeta(std::string_view id, std::string_view branch, std::string_view worktree);
  void setBase(std::string_view id, std::string_view commit);
  void setChanges(std::string_view id, RunChanges changes);
  void setSandbox(std::string_view id, std::string_view state, std::vector<std::string> missing,
                  std::string_view reason);
  void setUsage(std::string_view id, std::string_view connection, std::string_view model,
                std::optional<int64_t> input, std::optional<int64_t> output, std::optional<int64_t> cached,
                int64_t duration_ms, std::string_view source);
  // Stores the driver's result without its "logs" key and persists.
  void setResult(std::string_view id, const base::Json& result);
  // Records that the run's driver returned, and persists.
  void markDriverExited(std::string_view id);
  // Records the process group of the run's agent program as it started,
  // and persists, so that a restart after a crash can end it.
  void setAgentGroup(std::string_view id, proc::GroupMark group);
  // Records that a person reviewed the interrupted run, whose `updatedAt`
  // they saw as `seen`; refuses (ErrBadInput, `kReviewChangedMessage`) when
  // the run is unknown, not interrupted or changed since.
  [[nodiscard]] Result<> reviewInterruption(std::string_view id, base::Time seen);

  // Appends one event line (kept in memory even for an unknown id; written
  // to the history for archived runs) and wakes the followers.
  void appendEvent(std::string_view id, std::string line);
  // A copy of the run's event lines, oldest first. For an archived run
  // restored from the history they are read from its saved file once.
  [[nodiscard]] std::vector<std::string> events(std::string_view id);
  // The run's lines from `from` on (an index into `events`).
  [[nodiscard]] std::vector<std::string> eventsFrom(std::string_view id, size_t from);
  // The run's lines from position `from` on, counting every line the run
  // ever had, also those no longer kept in memory (see EventPage).
  [[nodiscard]] EventPage eventPage(std::string_view id, size_t from);
  // The bytes of event lines kept in memory, for all runs.
  [[nodiscard]] size_t eventBytes() const;

  // A new notification queue for the run and its unsubscribe function,
  // which acts once however often it is called.
  [[nodiscard]] std::pair<std::shared_ptr<Notifier>, std::function<void()>> subscribe(std::string_view id);

  // Records the run's cancel function.
  void setCancel(std::string_view id, std::function<void()> cancel);
  // Calls the recorded cancel function outside the lock; false when none.
  [[nodiscard]] bool invokeCancel(std::string_view id);

  // Sets the history folder, loads every checkpoint and settles the runs
  // that a restart cut off; at most once and before the first run. A run
  // that had begun has its agent's processes ended first (its recorded
  // group, and whatever still carries its mark), then is marked
  // interrupted; a run that was still waiting for a slot never ran and
  // comes back "cancelled" with kNeverStartedMessage. A missing folder is
  // fine. Returns the history error, if any.
  [[nodiscard]] Result<> restoreHistory(const std::string& folder);
  // The history's failure, if any.
  [[nodiscard]] std::optional<Error> historyError() const;
  // The number of runs whose status is "queued" or "running".
  [[nodiscard]] int active() const;

 private:
  std::string runIDLocked();
  void persistLocked(const Run& run);
  void notifyLocked(std::string_view id);
  void joinErrLocked(const Error& err);
  Run copyLocked(const Run& run) const;
  Result<> readRunHistory(const std::string& path, std::string_view id);
  // Applies `f` to the run, sets `UpdatedAt` and persists; false when unknown.
  bool changeLocked(std::string_view id, const std::function<void(Run&)>& f);

  // One run's kept lines: the newest, within the budgets.
  struct EventLog {
    std::deque<std::string> lines;
    size_t bytes = 0;
    uint64_t dropped = 0;
    uint64_t dropped_bytes = 0;
  };
  EventLog* logLocked(std::string_view id);
  void pushLocked(const std::string& id, EventLog& log, std::string line);
  void popFrontLocked(const std::string& id, EventLog& log);

  // Counts the queued and running runs into `active_` (`mu_` held), after
  // every change of `runs_`.
  void recountLocked();

  mutable std::mutex mu_;
  std::map<std::string, Run, std::less<>> runs_;
  // The runs queued or running, as of the last change: read without `mu_`,
  // since /healthz asks for it on every probe from every thread.
  std::atomic<int> active_{0};
  std::map<std::string, EventLog, std::less<>> evs_;
  // (kept bytes, run id) of every log, to find the largest quickly.
  std::set<std::pair<size_t, std::string>> bySize_;
  size_t eventBytes_ = 0;
  std::map<std::string, std::function<void()>, std::less<>> cancel_;
  std::map<std::string, std::set<std::shared_ptr<Notifier>>, std::less<>> subs_;
  int64_t seq_ = 0;
  std::string historyDir_;
  std::optional<Error> historyErr_;
};

// ---- the history files ----

// Creates the history folder with its parents (0700) and sets its mode.
[[nodiscard]] Result<> historyDir(const std::string& folder);
// Nothing when `path` does not exist or is a regular file (not followed);
// else "not a regular history file" or the examination's error.
[[nodiscard]] Result<> regularHistoryFile(const std::string& path);
// Writes the run's checkpoint `<id>.json` durably: the events file is
// flushed first, then a temporary file is written, flushed and renamed over
// the checkpoint, and the folder flushed. The old checkpoint stays whole on
// any failure.
[[nodiscard]] Result<> saveRunHistory(const std::string& folder, const Run& run);
// Appends one event line to `<id>.jsonl` as a JSON string literal.
[[nodiscard]] Result<> appendRunEvent(const std::string& folder, std::string_view id, std::string_view line);
// The newest lines of `<id>.jsonl` within `budget` bytes, with the count
// and size of those before them.
struct RunEventsTail {
  std::vector<std::string> lines;
  std::optional<Error> err;
  uint64_t dropped = 0;
  uint64_t dropped_bytes = 0;
};
[[nodiscard]] RunEventsTail readRunEventsTail(const std::string& folder, std::string_view id, size_t budget);

// Reads the lines of an events file fed in pieces of any size, keeping the
// newest within `budget` bytes; what readRunEventsTail runs on the file.
class EventTailDecoder {
 public:
  // An encoded line is at most six bytes per byte of the longest line an
  // agent may print, and some room: anything longer is not one.
  static constexpr size_t kMaxEncodedLine = size_t{64} << 20;
  explicit EventTailDecoder(size_t budget) : budget_(budget) {}
  // False (and nothing more is read) once the input is not an events file.
  bool Feed(std::string_view chunk);
  // The lines kept, the count and size of those dropped, and the fault.
  [[nodiscard]] RunEventsTail Finish() &&;

 private:
  bool take(std::string_view encoded);
  size_t budget_;
  std::deque<std::string> kept_;
  size_t kept_bytes_ = 0;
  std::string pending_;
  bool failed_ = false;
  RunEventsTail out_;
};
// Reads `<id>.jsonl`: a missing file is no lines; a fault part way gives
// the lines before it together with the error.
[[nodiscard]] std::pair<std::vector<std::string>, std::optional<Error>> readRunEvents(const std::string& folder,
                                                                                      std::string_view id);
// The compact checkpoint encoding of a run (what `saveRunHistory` writes).
[[nodiscard]] std::string encodeCheckpoint(const Run& run);

}  // namespace qvl::workspace
