// Tells the clients that follow a repository, without polling git, when
// something in it moved: HEAD, the index, branches, the index lock, an
// operation under way, the list of worktrees.
//
// One watcher per git directory, shared by every subscriber of that
// repository, made by the first subscription and dropped with the last. It
// watches a handful of git's own folders (one level each), turns file
// events into six coarse kinds, merges a burst within 150 ms into one flush
// and offers each subscriber at most one event per kind per flush, with a
// fingerprint of the repository's state. Folders watched at once are bounded
// by a process-wide budget of 4096 estimated descriptors, so a tree of any
// size cannot exhaust the kernel's limit.
//
//   auto sub = qvl::gitwatch::subscribeGitEvents(ctx, dir);
//   if (!sub) return answer409(sub.error());
//   while (auto ev = sub->queue->Pop(ctx, std::chrono::seconds(20))) send(*ev);
//   sub->cancel();                                  // idempotent
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::gitwatch {

// One event of a repository's stream: its kind ("head", "index", "refs",
// "lock", "op", "worktrees") and the git-directory fingerprint when sent.
struct GitEvent {
  std::string Type;
  std::string Rev;
};
[[nodiscard]] base::Json ToJSON(const GitEvent& e);

// A subscriber's queue, with room for 16 events; an event offered to a full
// queue is dropped. Never closed.
class EventQueue {
 public:
  static constexpr size_t kCapacity = 16;
  // Adds `e` unless the queue is full; never waits.
  bool TryPush(GitEvent e);
  // The next event, waiting at most `timeout` or until `ctx` ends.
  [[nodiscard]] std::optional<GitEvent> Pop(const Context& ctx, base::Duration timeout);
  // Wakes a waiting Pop (it returns nothing when the queue is empty).
  void Wake();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<GitEvent> items_;
  uint64_t wakes_ = 0;
};

// A subscription: the queue to read and the cancel operation (only its
// first call acts).
struct Subscription {
  std::shared_ptr<EventQueue> queue;
  std::function<void()> cancel;
};

// Subscribes to the events of `dir`'s repository. Fails with "<dir> is not a
// git repository", "cannot watch <git dir>: too many repositories are
// watched", or the platform's error.
[[nodiscard]] Result<Subscription> subscribeGitEvents(const Context& ctx, std::string_view dir);

// Queues `kind` on the watcher of `dir`'s repository, as if a file event of
// that kind had been seen; does nothing when nobody follows it.
void publishGitEvent(std::string_view dir, std::string_view kind);

// The kind of a changed path, or "" when it is of no interest.
[[nodiscard]] std::string classifyGitPath(std::string_view git_dir, std::string_view common_dir,
                                          std::string_view path);

// The path relative to `base`, when `path` lies strictly inside it (tried on
// the texts as given, then with links resolved).
[[nodiscard]] std::optional<std::string> relUnder(std::string_view base, std::string_view path);

// "h:<8 of HEAD's commit>|i:<index mtime>|r:<refs mtime>".
[[nodiscard]] std::string gitFingerprint(std::string_view git_dir, std::string_view common_dir);

// The descriptor budget: its limit (4096) and what is charged now.
inline constexpr int64_t kWatchBudget = 4096;
[[nodiscard]] int64_t watchBudgetUsed();
// The number of git directories watched now.
[[nodiscard]] size_t watchedRepos();
// Sets the budget's limit (tests only; the runner keeps 4096).
void setWatchBudgetLimit(int64_t limit);

}  // namespace qvl::gitwatch
