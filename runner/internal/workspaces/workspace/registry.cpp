/*
 * Keeps runs and their output lines in memory, and saves archived runs to a history folder from
 * which a restart restores them. Changes are made under `mu_`: the run is altered and saved, and a
 * new status or output line wakes the run's subscribers so that they can read again. Output is
 * bounded per run and over all runs, the oldest lines going first. Methods ending in Locked expect
 * `mu_` to be held, as does readRunHistory. Once a history error is recorded, saving stops.
 * restoreHistory has to come before the first run is added.
 */
#include "runner/internal/workspaces/workspace/registry.hpp"

#include <fmt/format.h>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/base/unmarshal_as.hpp"
#include "platform/proc/marked.hpp"
#include "runner/internal/workspaces/agentproc/agentproc.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"

namespace qvl::workspace {

namespace {

base::Time now() { return base::Time::Now().UTC(); }

// What one kept line costs: its text and the bookkeeping around it.
size_t lineCost(const std::string& line) { return line.size() + 32; }


}  // namespace

// ---- the notification queue ----

void Notifier::Notify() {
  {
    std::lock_guard lock(mu_);
    // A notification after Close is dropped; one that came before it stays pending and can still
    // be taken by Wait.
    if (closed_) return;
    pending_ = true;
  }
  cv_.notify_all();
}

// Takes the pending mark and clears it. Notifications between two waits merge into one, so true
// means that something changed, and the caller has to read all that is new, not one item. False
// stands for a timeout, the end of `ctx` or closing; Closed tells the last apart. A mark that is
// already pending wins over all three.
bool Notifier::Wait(const Context& ctx, base::Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  while (!pending_ && !closed_) {
    if (ctx.Done()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Short waits so that the end of `ctx` is seen promptly without a hook.
    const auto step = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50));
    // The last step is cut to the deadline: a timeout of 120 ms waits at most 50, 50 and 20. An
    // early wake does no harm, as the loop tests each condition again.
    cv_.wait_for(lock, step);
  }
  if (!pending_) return false;
  pending_ = false;
  return true;
}

bool Notifier::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

bool Notifier::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Notifier::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// ---- the registry ----

std::string Registry::runIDLocked() {
  // Without a history folder the ids need to differ only within this process, so a counter will
  // do. Saved runs outlive the process, so theirs are random and a restarted counter cannot repeat
  // them.
  if (historyDir_.empty()) return "run-" + std::to_string(++seq_);
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  const std::string raw = base::RandomBytes(26);
  std::string id = "run-";
  // The alphabet has 32 characters, so the low five bits pick each with equal chance: the byte 58
  // gives 58 & 31 = 26, the character '2'. The 26 bytes add up to 130 random bits.
  for (unsigned char b : raw) id.push_back(kAlphabet[b & 31]);
  return id;
}

void Registry::persistLocked(const Run& run) {
  // After the first failure nothing more is saved. The error then shows on archived runs through
  // copyLocked, and `add` refuses new ones.
  if (historyDir_.empty() || historyErr_ || !Archived(run.Isolation)) return;
  Run copy = run;
  // The error tells of this process's history folder, not of the run, so it is kept out of the
  // saved record.
  copy.HistoryError.clear();
  if (auto r = saveRunHistory(historyDir_, copy); !r) historyErr_ = r.error();
}

void Registry::notifyLocked(std::string_view id) {
  auto it = subs_.find(id);
  if (it == subs_.end()) return;
  // Each notifier's own lock is taken while `mu_` is held. The order never turns round, because a
  // Notifier does not call into the registry.
  for (const auto& q : it->second) q->Notify();
}

// Adds the message on a line of its own, so a restore that meets several bad files reports them
// all.
void Registry::joinErrLocked(const Error& err) {
  if (!historyErr_) {
    historyErr_ = err;
    return;
  }
  historyErr_ = Errorf("{}\n{}", historyErr_->Message(), err.Message());
}

Run Registry::copyLocked(const Run& run) const {
  Run copy = run;
  if (historyErr_ && Archived(run.Isolation)) copy.HistoryError = historyErr_->Message();
  return copy;
}

// The id, the status and both times are set here, whatever the caller filled in. The result is a
// copy, so later changes have to go through the setters.
Result<Run> Registry::add(Run run) {
  std::lock_guard lock(mu_);
  const bool archived = Archived(run.Isolation);
  if (archived && historyErr_) return Fail(*historyErr_);
  run.ID = runIDLocked();
  run.Status = std::string(kQueued);
  run.CreatedAt = now();
  run.UpdatedAt = run.CreatedAt;
  run.HistoryError.clear();
  persistLocked(run);
  // The save comes before the run enters `runs_`, so an archived run that could not be saved
  // leaves nothing behind in memory.
  if (archived && historyErr_) return Fail(*historyErr_);
  auto [it, _] = runs_.insert_or_assign(run.ID, std::move(run));
  recountLocked();
  return copyLocked(it->second);
}

std::optional<Run> Registry::get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return std::nullopt;
  return copyLocked(it->second);
}

std::vector<Run> Registry::list() const {
  std::lock_guard lock(mu_);
  std::vector<Run> out;
  out.reserve(runs_.size());
  for (const auto& [_, run] : runs_) out.push_back(copyLocked(run));
  return out;
}

// Applies `f` to a known run and then does what a change needs: the active count, the time stamp
// and the save. It wakes no subscriber; that is left to the caller. False means that the id is
// unknown and `f` was not called.
bool Registry::changeLocked(std::string_view id, const std::function<void(Run&)>& f) {
  auto it = runs_.find(id);
  if (it == runs_.end()) return false;
  // A queued or running run counts as 1, others as 0. Going from queued to running moves the sum
  // by 1 - 1 = 0, from running to failed by 0 - 1 = -1. A plain load and store will do because
  // writers hold `mu_`; the atomic serves active(), which reads without the lock.
  const auto counts = [](const Run& r) { return r.Status == kQueued || r.Status == kRunning ? 1 : 0; };
  const int before = counts(it->second);
  f(it->second);
  // One run changed: the count moves by what it did, not by a look at all.
  active_.store(active_.load(std::memory_order_relaxed) + counts(it->second) - before, std::memory_order_release);
  it->second.UpdatedAt = now();
  persistLocked(it->second);
  return true;
}

void Registry::setStatus(std::string_view id, std::string_view status, std::string_view error) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(id);
  // A cancelled run stays cancelled: a failure reported after the cancel changes neither status
  // nor error. Setting cancelled again is let through and may replace the error text.
  if (it != runs_.end() && !(it->second.Status == kCancelled && status != kCancelled)) {
    changeLocked(id, [&](Run& r) {
      r.Status = std::string(status);
      r.Error = std::string(error);
    });
  }
  // Sent even when the status was kept or the run is unknown; a subscriber then finds the same
  // state as before.
  notifyLocked(id);
}

void Registry::setMeta(std::string_view id, std::string_view branch, std::string_view worktree) {
  std::lock_guard lock(mu_);
  changeLocked(id, [&](Run& r) {
    r.Branch = std::string(branch);
    r.WorktreePath = std::string(worktree);
  });
}

void Registry::setBase(std::string_view id, std::string_view commit) {
  std::lock_guard lock(mu_);
  changeLocked(id, [&](Run& r) { r.BaseCommit = std::string(commit); });
}

void Registry::setChanges(std::string_view id, RunChanges changes) {
  std::lock_guard lock(mu_);
  changeLocked(id, [&](Run& r) { r.Changes = changes; });
}

void Registry::setSandbox(std::string_view id, std::string_view state, std::vector<std::string> missing,
                          std::string_view reason) {
  std::lock_guard lock(mu_);
  // `missing` can be moved out inside the callback because changeLocked calls it at most once.
  changeLocked(id, [&](Run& r) {
    r.Sandbox = SandboxNotice{.State = std::string(state), .Missing = std::move(missing),
                              .Reason = std::string(reason)};
  });
}

void Registry::setUsage(std::string_view id, std::string_view connection, std::string_view model,
                        std::optional<int64_t> input, std::optional<int64_t> output,
                        std::optional<int64_t> cached, int64_t duration_ms, std::string_view source) {
  std::lock_guard lock(mu_);
  changeLocked(id, [&](Run& r) {
    r.ConnectionID = std::string(connection);
    // An absent token count is stored as absent and does not turn into 0.
    r.Usage = UsageSummary{.Model = std::string(model),
                           .InputTokens = input,
                           .OutputTokens = output,
                           .CachedInputTokens = cached,
                           .DurationMs = duration_ms,
                           .Source = std::string(source)};
  });
}

// Copies everything but "logs", so that part reaches neither the run in memory nor the saved
// record. `result` has to be a JSON object. Like the two methods below, this leaves UpdatedAt
// alone, so a time stamp read earlier still matches in reviewInterruption.
void Registry::setResult(std::string_view id, const base::Json& result) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return;
  base::Json kept = base::Json::object();
  for (const auto& [k, v] : result.as_object()) {
    if (k != "logs") kept[k] = v;
  }
  it->second.Result = std::move(kept);
  persistLocked(it->second);
}

void Registry::markDriverExited(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return;
  // restoreHistory reads this flag: a cancelled run without it is taken as cut short by the
  // restart.
  it->second.DriverExited = true;
  persistLocked(it->second);
}

void Registry::setAgentGroup(std::string_view id, proc::GroupMark group) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return;
  // Saved with the run so that restoreHistory can end this group after a restart.
  it->second.AgentGroup = std::move(group);
  persistLocked(it->second);
}

// `seen` is the UpdatedAt the caller last read. If the run has changed since, the review is
// refused, so a state the caller has not seen is never marked as reviewed. An unknown run and one
// that was not interrupted get the same answer.
Result<> Registry::reviewInterruption(std::string_view id, base::Time seen) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end() || !it->second.Interrupted || it->second.UpdatedAt.UnixNano() != seen.UnixNano() ||
      it->second.UpdatedAt.Unix() != seen.Unix()) {
    return Fail(Error(std::string(kReviewChangedMessage), ErrBadInput));
  }
  if (historyErr_) return Fail(*historyErr_);
  const base::Time t = now();
  it->second.InterruptionReviewedAt = t;
  it->second.UpdatedAt = t;
  persistLocked(it->second);
  if (historyErr_) return Fail(*historyErr_);
  return Ok();
}

// Has the form of an output line itself, so eventPage can put it in the place of the lines that
// are gone. For 3 lines and 120 bytes the message begins "3 earlier lines (120 bytes)".
std::string droppedMarker(uint64_t lines, uint64_t bytes) {
  base::Json o = base::Json::object();
  o["type"] = "output_dropped";
  o["lines"] = lines;
  o["bytes"] = bytes;
  o["message"] = fmt::format("{} earlier lines ({} bytes) of this run's output are no longer kept in memory", lines,
                             bytes);
  return base::Marshal(o);
}

// Expects at least one line in the log. An entry of `bySize_` is keyed by the byte count, so it
// has to be taken out under the old count before that changes; afterwards it could no longer be
// found and would spoil the order.
void Registry::popFrontLocked(const std::string& id, EventLog& log) {
  const size_t cost = lineCost(log.lines.front());
  bySize_.erase({log.bytes, id});
  log.bytes -= cost;
  eventBytes_ -= cost;
  log.dropped += 1;
  // Counts the text alone, while `cost` includes the bookkeeping: dropping a line of 100 bytes
  // frees 132 but adds 100 here.
  log.dropped_bytes += log.lines.front().size();
  log.lines.pop_front();
  bySize_.insert({log.bytes, id});
}

void Registry::pushLocked(const std::string& id, EventLog& log, std::string line) {
  const size_t cost = lineCost(line);
  bySize_.erase({log.bytes, id});
  log.bytes += cost;
  eventBytes_ += cost;
  log.lines.push_back(std::move(line));
  bySize_.insert({log.bytes, id});
  // The run's own budget, then the fleet's: the oldest lines of the run
  // that holds the most go first. The newest line of a run always stays.
  while (log.bytes > kRunEventBudget && log.lines.size() > 1) popFrontLocked(id, log);
  while (eventBytes_ > kFleetEventBudget && !bySize_.empty()) {
    // A copy, because popFrontLocked erases the very entry that this id sits in.
    const std::string largest = bySize_.rbegin()->second;
    // The lookup cannot miss: an id enters `bySize_` only together with its log in `evs_`.
    EventLog& big = evs_.find(largest)->second;
    // The largest log is down to its newest line, which stays, so the loop has to end here or it
    // would turn forever.
    if (big.lines.size() <= 1) break;
    popFrontLocked(largest, big);
  }
}

// Finds the run's log in memory, or loads it for an archived run that has none yet. Null means
// there is nothing to read: the run is unknown, or it is kept only in memory and has written no
// line.
Registry::EventLog* Registry::logLocked(std::string_view id) {
  auto it = evs_.find(id);
  if (it != evs_.end()) return &it->second;
  auto run = runs_.find(id);
  if (historyDir_.empty() || run == runs_.end() || !Archived(run->second.Isolation)) return nullptr;
  // A restored run: its newest saved lines, read once.
  RunEventsTail tail = readRunEventsTail(historyDir_, id, kRunEventBudget);
  if (tail.err) joinErrLocked(Wrap(*tail.err, "read saved run output"));
  const std::string key(id);
  // Entered even when the read failed or brought no lines, so the saved output is read at most
  // once for a run.
  EventLog& log = evs_.emplace(key, EventLog{}).first->second;
  // Taking over the saved counts keeps the numbering running from the run's first line, which
  // eventPage builds on. Lines that pushLocked drops below are added to them.
  log.dropped = tail.dropped;
  log.dropped_bytes = tail.dropped_bytes;
  bySize_.insert({0, key});
  for (auto& l : tail.lines) pushLocked(key, log, std::move(l));
  return &log;
}

void Registry::appendEvent(std::string_view id, std::string line) {
  std::lock_guard lock(mu_);
  auto run = runs_.find(id);
  // The line goes to disk first. When that fails the error is recorded, but the line is still kept
  // in memory and the subscribers are woken.
  if (!historyDir_.empty() && !historyErr_ && run != runs_.end() && Archived(run->second.Isolation)) {
    if (auto r = appendRunEvent(historyDir_, id, line); !r) historyErr_ = r.error();
  }
  const std::string key(id);
  auto it = evs_.find(id);
  if (it == evs_.end()) {
    it = evs_.emplace(key, EventLog{}).first;
    bySize_.insert({0, key});
  }
  pushLocked(key, it->second, std::move(line));
  notifyLocked(id);
}

std::vector<std::string> Registry::events(std::string_view id) { return eventsFrom(id, 0); }

std::vector<std::string> Registry::eventsFrom(std::string_view id, size_t from) {
  std::lock_guard lock(mu_);
  EventLog* log = logLocked(id);
  // `from` counts the lines still held in memory, unlike in eventPage, where it counts from the
  // run's first line.
  if (log == nullptr || from >= log->lines.size()) return {};
  return std::vector<std::string>(log->lines.begin() + static_cast<std::ptrdiff_t>(from), log->lines.end());
}

EventPage Registry::eventPage(std::string_view id, size_t from) {
  std::lock_guard lock(mu_);
  EventPage page;
  EventLog* log = logLocked(id);
  if (log == nullptr) return page;
  // This is the number to pass as `from` next time. With 5 lines dropped and 10 held it is 15:
  // from 7 starts at index 2 and gives 8 lines, from 3 gives the marker and all 10, and from 15
  // gives none.
  page.next = static_cast<size_t>(log->dropped) + log->lines.size();
  if (from >= page.next) return page;
  size_t first = 0;
  if (from < log->dropped) {
    page.lines.push_back(droppedMarker(log->dropped, log->dropped_bytes));
  } else {
    first = from - static_cast<size_t>(log->dropped);
  }
  page.lines.insert(page.lines.end(), log->lines.begin() + static_cast<std::ptrdiff_t>(first), log->lines.end());
  return page;
}

size_t Registry::eventBytes() const {
  std::lock_guard lock(mu_);
  return eventBytes_;
}

// The returned function holds `this`, so it must not be called once the registry is gone. A second
// call does nothing; without a first one the notifier stays in `subs_` and goes on being marked.
std::pair<std::shared_ptr<Notifier>, std::function<void()>> Registry::subscribe(std::string_view id) {
  auto q = std::make_shared<Notifier>();
  {
    std::lock_guard lock(mu_);
    subs_[std::string(id)].insert(q);
  }
  auto once = std::make_shared<std::once_flag>();
  std::string key(id);
  std::function<void()> unsubscribe = [this, q, once, key] {
    std::call_once(*once, [&] {
      std::lock_guard lock(mu_);
      auto it = subs_.find(key);
      if (it != subs_.end()) {
        it->second.erase(q);
        // The last subscriber takes the run's entry along, so `subs_` does not keep an empty set
        // for each run that was ever watched.
        if (it->second.empty()) subs_.erase(it);
      }
      // Wakes a thread that is still in Wait, which would otherwise sit out its timeout.
      q->Close();
    });
  };
  return {q, unsubscribe};
}

void Registry::setCancel(std::string_view id, std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  cancel_[std::string(id)] = std::move(cancel);
}

bool Registry::invokeCancel(std::string_view id) {
  std::function<void()> f;
  {
    std::lock_guard lock(mu_);
    auto it = cancel_.find(id);
    if (it == cancel_.end() || !it->second) return false;
    // Copied here and called after the lock is released, so the callback may use the registry
    // itself and does not hold up other callers. It stays registered, so another call runs it
    // again.
    f = it->second;
  }
  f();
  return true;
}

std::optional<Error> Registry::historyError() const {
  std::lock_guard lock(mu_);
  return historyErr_;
}

int Registry::active() const { return active_.load(std::memory_order_acquire); }

// The full count, for `add` and the restore, where runs enter or change without changeLocked.
void Registry::recountLocked() {
  int n = 0;
  for (const auto& [_, run] : runs_) {
    if (run.Status == kQueued || run.Status == kRunning) ++n;
  }
  active_.store(n, std::memory_order_release);
}

// ---- restore ----

Result<> Registry::readRunHistory(const std::string& path, std::string_view id) {
  // Lstat looks at the entry itself, so a link in the history folder is refused and not followed.
  auto info = base::Lstat(path);
  if (!info) return Fail(info.error());
  if (!info->is_regular) return Failf("not a regular history file");
  // A checkpoint is one run record; anything far larger is not one.
  auto data = base::ReadFileLimit(path, size_t{64} << 20);
  if (!data) return Fail(data.error());
  auto parsed = base::UnmarshalAs<Run>(*data);
  if (!parsed) return Fail(parsed.error());
  Run& run = *parsed;
  // The record has to carry the id its file is named after; otherwise one file could replace the
  // run of another in `runs_`.
  if (run.ID != id || !Archived(run.Isolation)) return Failf("invalid history checkpoint");
  run.HistoryError.clear();
  runs_.insert_or_assign(run.ID, std::move(run));
  recountLocked();
  return Ok();
}

Result<> Registry::restoreHistory(const std::string& folder) {
  std::lock_guard lock(mu_);
  // Restored runs could overwrite runs already held, so this works once, on an empty registry.
  if (!runs_.empty() || !historyDir_.empty()) return Failf("{}", kHistoryLateMessage);
  // Set before the folder is read, so a first start, where the folder does not exist yet, still
  // turns saving on for the runs to come.
  historyDir_ = folder;
  auto entries = base::ReadDir(folder);
  if (!entries) {
    if (Is(entries.error(), ErrNotExist)) return Ok();
    historyErr_ = Wrap(entries.error(), "read fleet history");
    return Fail(*historyErr_);
  }
  for (const auto& e : *entries) {
    if (e.is_dir || !base::HasSuffix(e.name, ".json")) continue;
    const std::string stem = e.name.substr(0, e.name.size() - 5);
    if (!validID(stem) || stem.size() <= 3 || !base::HasPrefix(stem, "run-")) continue;
    // A bad file does not keep the others from being restored, but the call then ends with the
    // joined error.
    if (auto r = readRunHistory(base::Join(folder, e.name), stem); !r) {
      joinErrLocked(Wrapf(r.error(), "fleet history {}", e.name));
    }
  }
  for (auto& [_, run] : runs_) {
    // These are the states a restart cuts short. A cancelled run belongs to them while its driver
    // was not recorded as exited, since its processes may still be there.
    const bool cut = run.Status == kQueued || run.Status == kRunning ||
                     (run.Status == kCancelled && !run.DriverExited);
    if (!cut) continue;
    if (run.Status == kQueued) {
      // It never took a slot: no agent, no worktree of its own, no effects.
      run.Status = std::string(kCancelled);
      run.Error = std::string(kNeverStartedMessage);
      run.DriverExited = true;
      run.UpdatedAt = now();
      persistLocked(run);
      continue;
    }
    // What the crash left running of this run ends before the run is
    // settled, so nothing writes into its tree any more.
    const std::string mark = agentproc::RunMark(run.ID);
    // The recorded group is ended first, then whatever else carries the run's mark. The results
    // are ignored, so a failure here does not stop the restore.
    if (run.AgentGroup) (void)proc::EndRecordedGroup(*run.AgentGroup, mark);
    (void)proc::EndMarked(mark);
    run.Interrupted = true;
    // A cancelled run keeps its status and gains only the Interrupted flag, which
    // reviewInterruption asks for.
    if (run.Status != kCancelled) {
      run.Status = std::string(kFailed);
      run.Error = std::string(kRestartedMessage);
    }
    run.UpdatedAt = now();
    persistLocked(run);
  }
  // The loop above sets statuses directly and not through changeLocked, so the count is taken
  // anew.
  recountLocked();
  if (historyErr_) return Fail(*historyErr_);
  return Ok();
}

}  // namespace qvl::workspace
