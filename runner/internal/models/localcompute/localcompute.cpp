#include "runner/internal/models/localcompute/localcompute.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "platform/base/wake.hpp"

namespace qvl::localcompute {

// One waiting caller. `granted` and the wake-up are under the pool's mutex,
// which settles a hand-over racing with the caller giving up.
struct Pool::Waiter {
  bool foreground = false;
  bool granted = false;
  std::condition_variable ready;
};

base::Json ToJSON(const Snapshot& s) {
  return base::Json{{"limit", s.limit},
                    {"active", s.active},
                    {"queued", s.queued},
                    {"queueLimit", s.queueLimit},
                    {"backgroundQueued", s.backgroundQueued}};
}

Pool::Pool(int limit, int max_queue) : limit_(std::max(limit, 1)), maxQueue_(std::max(max_queue, 0)) {}

Lease Pool::lease() {
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [this, once] {
    if (!once->exchange(true)) release();
  };
}

void Pool::release() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) {
    --active_;
    return;
  }
  auto it = std::find_if(queue_.begin(), queue_.end(), [](const auto& w) { return w->foreground; });
  if (it == queue_.end()) it = queue_.begin();
  std::shared_ptr<Waiter> w = *it;
  queue_.erase(it);
  // The slot moves straight to the waiter: active stays as it is, so a
  // caller arriving now finds no free slot and queues behind.
  w->granted = true;
  w->ready.notify_all();
}

Result<Lease> Pool::Acquire(const Context& ctx, bool foreground) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto w = std::make_shared<Waiter>();
  w->foreground = foreground;
  {
    std::lock_guard lock(mu_);
    if (active_ < limit_) {
      ++active_;
      return lease();
    }
    if (static_cast<int>(queue_.size()) >= maxQueue_) return Fail(ErrQueueFull);
    queue_.push_back(w);
  }
  // Wakes the waiter when its context ends; registered with the mutex free,
  // since an ended context runs the callback at once on this thread.
  Registration wake = WakeOnDone(ctx, mu_, w->ready);
  bool granted = false;
  {
    std::unique_lock lock(mu_);
    w->ready.wait(lock, [&] { return w->granted || ctx.Done(); });
    granted = w->granted;
    if (!granted) std::erase(queue_, w);
  }
  wake.Cancel();
  if (granted) {
    Lease l = lease();
    // The slot came just as the context ended: it passes on.
    if (auto err = ctx.Err()) {
      l();
      return Fail(*err);
    }
    return l;
  }
  return Fail(ctx.Err().value_or(Error(ErrCanceled)));
}

Snapshot Pool::Snapshot() const {
  std::lock_guard lock(mu_);
  localcompute::Snapshot s;
  s.limit = limit_;
  s.active = active_;
  s.queued = static_cast<int>(queue_.size());
  s.queueLimit = maxQueue_;
  s.backgroundQueued =
      static_cast<int>(std::count_if(queue_.begin(), queue_.end(), [](const auto& w) { return !w->foreground; }));
  return s;
}

Pool& SharedPool() {
  static Pool pool(1, 8);
  return pool;
}

}  // namespace qvl::localcompute
