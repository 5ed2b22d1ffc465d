/*
 * Turns file changes in a repository's git folders into events for subscribers. subscribeGitEvents
 * finds or starts the one gitWatcher of a git folder in the registry; its loop sorts changed paths
 * into kinds, gathers them for a short delay, then pushes one event per kind, with a fingerprint
 * of the repository, to each subscriber's queue. publishGitEvent feeds a kind into the same path
 * by hand. The registry lock is the outer one, with a watcher's mu_ or the budget's lock taken
 * inside it; the loop never takes the registry lock.
 */
#include "runner/internal/git/gitwatch/gitwatch.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/git/gitrepo/repo.hpp"
#include "runner/internal/git/gitrepo/table.hpp"
#include "runner/internal/git/gitwatch/fswatch.hpp"

namespace qvl::gitwatch {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counted from the first queued kind and not pushed back by later ones: kinds queued at 0, 60 and
// 140 ms leave together at about 150 ms.
constexpr base::Duration kFlushDelay = 150ms;
constexpr size_t kMaxOptionalEntries = 256;
// Also the order of the events within one flush. flush walks this list and not the pending set, so
// a kind that is not listed here is queued and then dropped.
constexpr std::string_view kKindOrder[] = {"head", "index", "refs", "lock", "op", "worktrees"};

// The descriptor budget.
struct Budget {
  std::mutex mu;
  int64_t used = 0;
  int64_t limit = kWatchBudget;
};
Budget& budget() {
  static Budget b;
  return b;
}

class gitWatcher {
 public:
  gitWatcher(std::string key, gitrepo::gitDirs gd, std::unique_ptr<FsWatcher> fw)
      : key_(std::move(key)), gd_(std::move(gd)), fw_(std::move(fw)) {}
  // A watcher still registered when the process exits ends its loop too.
  ~gitWatcher() { close(); }
  gitWatcher(const gitWatcher&) = delete;
  gitWatcher& operator=(const gitWatcher&) = delete;

  const gitrepo::gitDirs& dirs() const { return gd_; }

  // Watches `dir`'s own entries, charging the budget; false when it cannot
  // or may not be watched.
  bool watch(const std::string& dir, bool forced) {
    auto entries = base::ReadDir(dir);
    if (!entries) return false;
    if (!forced && entries->size() > kMaxOptionalEntries) return false;
    const int64_t cost = static_cast<int64_t>(entries->size()) + 1;
    {
      std::lock_guard lock(budget().mu);
      if (budget().used + cost > budget().limit) return false;
      budget().used += cost;
    }
    if (!fw_->Add(dir)) {
      std::lock_guard lock(budget().mu);
      budget().used -= cost;
      return false;
    }
    fds_ += cost;
    return true;
  }

  // Gives the watcher's whole charge back to the budget.
  void release() {
    std::lock_guard lock(budget().mu);
    budget().used -= fds_;
    fds_ = 0;
  }

  void start() {
    loop_.Go(Context::Background(), "git/watcher", [this](const Context&) -> Result<> {
      loop();
      return Ok();
    });
  }

  // Ends the loop and waits for it.
  void close() {
    fw_->Close();
    (void)loop_.Wait();
  }

  void addSub(std::shared_ptr<EventQueue> q) {
    std::lock_guard lock(mu_);
    subs_.insert(std::move(q));
  }
  size_t removeSub(const std::shared_ptr<EventQueue>& q) {
    std::lock_guard lock(mu_);
    subs_.erase(q);
    return subs_.size();
  }

  void queue(std::string_view kind) {
    bool schedule = false;
    {
      std::lock_guard lock(mu_);
      pending_.insert(std::string(kind));
      if (!timer_) {
        timer_ = Clock::now() + kFlushDelay;
        schedule = true;
      }
    }
    // Only the kind that sets the timer wakes the loop, which may be waiting with no limit; later
    // kinds find the deadline already set.
    if (schedule) fw_->Wake();
  }

 private:
  void loop() {
    std::vector<FsEvent> events;
    while (true) {
      base::Duration timeout(-1);
      {
        std::lock_guard lock(mu_);
        // Next takes a negative timeout as no limit, so an overdue deadline is raised to 0.
        if (timer_) timeout = std::max(base::Duration(0), base::Duration(*timer_ - Clock::now()));
      }
      events.clear();
      if (fw_->Next(timeout, events) == WaitResult::kClosed) return;
      for (const auto& ev : events) {
        if (ev.lost) {
          // What changed is not known: every kind may have.
          for (std::string_view k : kKindOrder) queue(k);
          continue;
        }
        std::string kind = classifyGitPath(gd_.git, gd_.common, ev.path);
        if (!kind.empty()) queue(kind);
      }
      bool due = false;
      {
        std::lock_guard lock(mu_);
        // Checked after each wait, whatever ended it, so a steady stream of events cannot hold
        // back a flush that is due.
        due = timer_ && Clock::now() >= *timer_;
      }
      if (due) flush();
    }
  }

  void flush() {
    std::set<std::string> kinds;
    std::vector<std::shared_ptr<EventQueue>> subs;
    {
      // Taken in one step and then worked on without the lock: a kind queued while the fingerprint
      // is read sets the timer again and goes out with the next flush.
      std::lock_guard lock(mu_);
      kinds.swap(pending_);
      timer_.reset();
      subs.assign(subs_.begin(), subs_.end());
    }
    const std::string rev = gitFingerprint(gd_.git, gd_.common);
    for (std::string_view k : kKindOrder) {
      if (!kinds.contains(std::string(k))) continue;
      // A full queue loses this event for its own subscriber only; the loop does not wait for a
      // slow reader.
      for (const auto& q : subs) (void)q->TryPush(GitEvent{.Type = std::string(k), .Rev = rev});
    }
  }

  std::string key_;
  gitrepo::gitDirs gd_;
  std::unique_ptr<FsWatcher> fw_;
  std::mutex mu_;
  std::set<std::shared_ptr<EventQueue>> subs_;
  std::set<std::string> pending_;
  std::optional<Clock::time_point> timer_;
  int64_t fds_ = 0;  // touched only under the registry lock
  safego::Group loop_;
};

gitrepo::LockedTable<std::shared_ptr<gitWatcher>>& registry() {
  static gitrepo::LockedTable<std::shared_ptr<gitWatcher>> r;
  return r;
}

Result<std::shared_ptr<gitWatcher>> startGitWatcher(const std::string& key, const gitrepo::gitDirs& gd) {
  auto fw = FsWatcher::New();
  if (!fw) return Fail(fw.error());
  auto w = std::make_shared<gitWatcher>(key, gd, std::move(*fw));
  if (!w->watch(gd.git, true)) {
    w->release();
    return Failf("cannot watch {}: too many repositories are watched", gd.git);
  }
  (void)w->watch(base::Join(gd.git, "logs"), false);
  // In a linked worktree the common folder is a different one. Where both are the same, a second
  // watch would charge the budget twice for one folder.
  if (gitrepo::realPath(gd.common) != gitrepo::realPath(gd.git)) (void)w->watch(gd.common, false);
  for (std::string_view sub : {"refs", "refs/heads", "worktrees"}) (void)w->watch(base::Join(gd.common, sub), false);
  w->start();
  return w;
}

std::string readTrimmed(const std::string& path) {
  auto c = base::ReadFileLimit(path, 4096);
  return c ? base::TrimSpace(*c) : std::string();
}

// Whether `ref` has the form of a branch or other ref git keeps as a file:
// "refs/" and then segments that are not empty, start with no dot and hold
// none of the bytes git refuses in a ref name.
bool isRefName(std::string_view ref) {
  if (!base::HasPrefix(ref, "refs/") || ref.size() == 5) return false;
  for (const std::string& seg : base::Split(ref.substr(5), "/")) {
    if (seg.empty() || seg.front() == '.' || base::HasSuffix(seg, ".lock")) return false;
    for (const char ch : seg) {
      // char may be signed: without the cast, the bytes of a UTF-8 name could be negative, fall
      // below 0x20 and be refused.
      const auto u = static_cast<unsigned char>(ch);
      if (u < 0x20 || u == 0x7f || std::string_view(" ~^:?*[\\").find(ch) != std::string_view::npos) return false;
    }
  }
  return ref.find("..") == std::string_view::npos && ref.find("@{") == std::string_view::npos;
}

int64_t mtimeSec(const std::string& path) {
  auto st = base::Stat(path);
  return st ? st->mtime.Unix() : 0;
}

}  // namespace

constexpr auto kGitEventFields = base::JsonFields(base::Key("type", &GitEvent::Type), base::Key("rev", &GitEvent::Rev));
base::Json ToJSON(const GitEvent& e) { return base::EncodeFields(e, kGitEventFields); }

bool EventQueue::TryPush(GitEvent e) {
  {
    std::lock_guard lock(mu_);
    if (items_.size() >= kCapacity) return false;
    items_.push_back(std::move(e));
  }
  cv_.notify_one();
  return true;
}

std::optional<GitEvent> EventQueue::Pop(const Context& ctx, base::Duration timeout) {
  auto reg = ctx.OnDone([this] { Wake(); });
  std::unique_lock lock(mu_);
  // Only a Wake after this point ends the wait, not one from before the call. The queue is looked
  // at first afterwards, so a waiting event is returned even when ctx is done.
  const uint64_t wakes = wakes_;
  cv_.wait_for(lock, timeout, [&] { return !items_.empty() || wakes_ != wakes || ctx.Done(); });
  if (items_.empty()) return std::nullopt;
  GitEvent e = std::move(items_.front());
  items_.pop_front();
  return e;
}

void EventQueue::Wake() {
  {
    std::lock_guard lock(mu_);
    ++wakes_;
  }
  cv_.notify_all();
}

// The path relative to base_dir, or nothing for base_dir itself and for what lies outside it. The
// paths are compared as written first; their real paths are worked out only when that fails, as
// when one of them goes through a link.
std::optional<std::string> relUnder(std::string_view base_dir, std::string_view path) {
  auto inside = [](std::string_view b, std::string_view p) -> std::optional<std::string> {
    auto rel = base::Rel(b, p);
    if (!rel || *rel == "." || base::HasPrefix(*rel, "..")) return std::nullopt;
    return *rel;
  };
  if (auto r = inside(base_dir, path)) return r;
  return inside(gitrepo::realPath(base_dir), gitrepo::realPath(path));
}

std::string classifyGitPath(std::string_view git_dir, std::string_view common_dir, std::string_view path) {
  if (auto rel = relUnder(git_dir, path)) {
    const std::string& r = *rel;
    if (r == "HEAD") return "head";
    if (r == "index") return "index";
    if (r == "ORIG_HEAD" || r == "logs/HEAD" || r == "FETCH_HEAD") return "refs";
    if (r == "MERGE_HEAD" || r == "REVERT_HEAD" || r == "CHERRY_PICK_HEAD" || r == "rebase-apply" ||
        r == "rebase-merge") {
      return "op";
    }
    // Has to come before the common folder's rules, which drop .lock names: in a plain repository
    // both folders are the same.
    if (r == "index.lock") return "lock";
  }
  if (auto rel = relUnder(common_dir, path)) {
    const std::string& r = *rel;
    if (r.size() >= 5 && base::HasSuffix(r, ".lock")) return "";
    if (r == "packed-refs") return "refs";
    if (base::HasPrefix(r, "refs/")) return "refs";
    if (r == "worktrees") return "worktrees";
    // 10 is the length of "worktrees/": worktrees/a passes, worktrees/a/HEAD does not.
    if (base::HasPrefix(r, "worktrees/") && r.find('/', 10) == std::string::npos) return "worktrees";
  }
  return "";
}

// Put together from a few small file reads without running git, for example
// h:1a2b3c4d|i:1700000000|r:1700000100. A file that cannot be looked up counts as time 0.
std::string gitFingerprint(std::string_view git_dir, std::string_view common_dir) {
  const std::string g(git_dir);
  const std::string c(common_dir);
  std::string head = readTrimmed(base::Join(g, "HEAD"));
  if (base::HasPrefix(head, "ref: ")) {
    const std::string ref = base::TrimSpace(std::string_view(head).substr(5));
    // HEAD is whatever the last program to touch the repository wrote: its
    // ref is read only as a loose ref beneath the refs folder, a link
    // followed only while it stays there, so no other file's bytes ever
    // reach an event.
    std::optional<std::string> content;
    if (isRefName(ref)) {
      if (auto got = base::ReadFileBeneath(base::Join(c, "refs"), ref.substr(5), 4096)) content = std::move(*got);
    }
    head = content ? base::TrimSpace(*content) : ref;
  }
  if (head.size() > 8) head.resize(8);
  const int64_t i = mtimeSec(base::Join(g, "index"));
  // Renaming a new ref file straight into refs/heads changes that folder's time, and packing refs
  // rewrites packed-refs; the newer of the two stands for both.
  const int64_t r = std::max(mtimeSec(base::Join(c, "packed-refs")), mtimeSec(base::Join(c, "refs/heads")));
  return fmt::format("h:{}|i:{}|r:{}", head, i, r);
}

Result<Subscription> subscribeGitEvents(const Context& ctx, std::string_view dir) {
  static std::once_flag hooked;
  std::call_once(hooked, [] { gitrepo::setGitEventPublisher(publishGitEvent); });

  auto gd = gitrepo::gitDirsOf(ctx, dir);
  if (!gd) return Failf("{} is not a git repository", dir);
  const std::string key = gitrepo::realPath(gd->git);
  auto q = std::make_shared<EventQueue>();
  std::shared_ptr<gitWatcher> w;
  {
    // Held from the lookup to addSub: two first subscribers cannot start two watchers for one
    // repository, and a cancel cannot close the watcher before q is in it.
    std::lock_guard lock(registry().mu);
    auto it = registry().entries.find(key);
    if (it == registry().entries.end()) {
      auto started = startGitWatcher(key, *gd);
      if (!started) return Fail(started.error());
      it = registry().entries.emplace(key, std::move(*started)).first;
    }
    w = it->second;
    w->addSub(q);
  }
  auto once = std::make_shared<std::once_flag>();
  std::weak_ptr<gitWatcher> weak = w;
  auto cancel = [once, weak, q, key] {
    std::call_once(*once, [&] {
      std::lock_guard lock(registry().mu);
      auto w = weak.lock();
      if (!w) return;
      const size_t left = w->removeSub(q);
      auto it = registry().entries.find(key);
      // The last subscriber to leave ends the watcher, and the next one to come starts a new one.
      // close waits for the loop with the registry lock held, which would deadlock if the loop
      // ever took that lock.
      if (left == 0 && it != registry().entries.end() && it->second == w) {
        registry().entries.erase(it);
        w->close();
        w->release();
      }
    });
  };
  return Subscription{.queue = std::move(q), .cancel = std::move(cancel)};
}

// The kind joins the same pending set as the watched changes, so a notification of the same kind
// within the delay adds no second event. Does nothing for a repository without subscribers.
void publishGitEvent(std::string_view dir, std::string_view kind) {
  auto gd = gitrepo::gitDirsOf(Context::Background(), dir);
  if (!gd) return;
  const std::string key = gitrepo::realPath(gd->git);
  std::shared_ptr<gitWatcher> w;
  {
    std::lock_guard lock(registry().mu);
    auto it = registry().entries.find(key);
    if (it == registry().entries.end()) return;
    w = it->second;
  }
  w->queue(kind);
}

int64_t watchBudgetUsed() {
  std::lock_guard lock(budget().mu);
  return budget().used;
}

size_t watchedRepos() {
  std::lock_guard lock(registry().mu);
  return registry().entries.size();
}

// Counts for later watch calls only: what is already charged stays, even above the new limit.
void setWatchBudgetLimit(int64_t limit) {
  std::lock_guard lock(budget().mu);
  budget().limit = limit;
}

}  // namespace qvl::gitwatch
