#include "platform/base/context.hpp"

#include "platform/base/allocator.hpp"
#include "platform/base/saturate.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <queue>
#include <stop_token>
#include <thread>

namespace qvl {
namespace context_internal {

// The cancellable part of a context: shared by every Context handle made
// from one WithCancel/WithDeadline call (and their WithValue children).
struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  const Sentinel* reason = nullptr;
  std::optional<base::Time> deadline;
  std::chrono::steady_clock::time_point steady_deadline{};
  // What runs when this ends: a function, or a child context to end (held
  // as itself rather than in a function, which would cost an allocation
  // for every child; a server makes one per request).
  struct Callback {
    std::function<void()> fn;
    std::weak_ptr<CancelState> child;
  };
  std::map<uint64_t, Callback> callbacks;
  uint64_t next_id = 1;
  // The callback now running, and on which thread, so that deregistering it
  // from elsewhere can wait for it.
  uint64_t running_id = 0;
  std::thread::id running_thread;
  // Our registration in the parent's callbacks (0 when none).
  std::weak_ptr<CancelState> parent;
  uint64_t parent_id = 0;

  ~CancelState() { DetachFromParent(); }

  void DetachFromParent() {
    std::shared_ptr<CancelState> p = parent.lock();
    uint64_t id = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      id = parent_id;
      parent_id = 0;
      parent.reset();
    }
    if (p && id != 0) p->Remove(id, false);
  }

  // Deregisters callback `id`; true when it had not run. With `wait`, a
  // callback running on another thread is waited for.
  bool Remove(uint64_t id, bool wait) {
    std::unique_lock<std::mutex> lock(mu);
    if (callbacks.erase(id) > 0) return true;
    if (wait) {
      cv.wait(lock, [&] { return running_id != id || running_thread == std::this_thread::get_id(); });
    }
    return false;
  }

  // Adds `cb`; returns 0 (and does not add it) when already done.
  uint64_t Add(Callback cb) {
    std::lock_guard<std::mutex> lock(mu);
    if (done) return 0;
    const uint64_t id = next_id++;
    callbacks.emplace(id, std::move(cb));
    return id;
  }

  void Cancel(const Sentinel* why) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (done) return;
      done = true;
      // A context past its deadline has answered Done for that reason
      // already, though the timer had not ended it yet.
      reason = pastDeadline() ? &ErrDeadlineExceeded : why;
    }
    cv.notify_all();
    // Callbacks stay in the map until their turn, so one deregistered
    // meanwhile never runs.
    while (true) {
      Callback cb;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (callbacks.empty()) break;
        auto it = callbacks.begin();
        running_id = it->first;
        running_thread = std::this_thread::get_id();
        cb = std::move(it->second);
        callbacks.erase(it);
      }
      if (cb.fn) {
        cb.fn();
      } else if (auto child = cb.child.lock()) {
        // A child ends for the reason this one did.
        child->Cancel(why != nullptr ? why : &ErrCanceled);
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        running_id = 0;
        running_thread = {};
      }
      cv.notify_all();
    }
    DetachFromParent();
  }

  // Done, also once the deadline has passed when the timer thread has not
  // got to it yet. The timer ends the context then: a check of Done never
  // runs callbacks itself, since its caller may hold a lock that one of them
  // takes (a wait on a condition variable checks Done under the lock that
  // the callback waking it takes).
  bool IsDone() {
    std::lock_guard<std::mutex> lock(mu);
    return done || pastDeadline();
  }

  // Why it ended; null while it has not.
  const Sentinel* Reason() {
    std::lock_guard<std::mutex> lock(mu);
    if (done) return reason;
    return pastDeadline() ? &ErrDeadlineExceeded : nullptr;
  }

  // Call with `mu` held.
  bool pastDeadline() const { return deadline && std::chrono::steady_clock::now() >= steady_deadline; }
};

struct Node {
  std::shared_ptr<const Node> parent;  // for values
  std::shared_ptr<CancelState> cancel;  // null: never ends
  bool has_value = false;
  std::string key;
  std::any value;
};

namespace {

// One thread for every deadline in the process.
class Timer {
 public:
  // Never destroyed: deadlines are also set from exit handlers (a
  // language server is asked to shut down, with a time limit, as the
  // process ends), and those may run after the destructors of statics
  // made later than they were registered. The process's exit ends the
  // thread.
  static Timer& Get() {
    static Timer* const timer = new Timer;
    return *timer;
  }

  void Schedule(std::chrono::steady_clock::time_point at, std::weak_ptr<CancelState> state) {
    bool earliest = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      earliest = queue_.empty() || at < queue_.top().at;
      queue_.push(Entry{at, std::move(state)});
    }
    // The thread sleeps until the earliest deadline, which a later one
    // does not change: waking it for that would cost a wake-up of another
    // core on every request that sets a time limit.
    if (earliest) cv_.notify_one();
  }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point at;
    std::weak_ptr<CancelState> state;
    bool operator>(const Entry& o) const { return at > o.at; }
  };

  Timer() : thread_([this](std::stop_token stop) { Run(stop); }) {}

  void Run(const std::stop_token& stop) {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock, stop, [&] { return !queue_.empty(); });
        continue;
      }
      const auto at = queue_.top().at;
      if (std::chrono::steady_clock::now() < at) {
        cv_.wait_until(lock, stop, at, [&] { return !queue_.empty() && queue_.top().at < at; });
        continue;
      }
      std::weak_ptr<CancelState> weak = queue_.top().state;
      queue_.pop();
      lock.unlock();
      if (auto s = weak.lock()) s->Cancel(&ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  std::jthread thread_;  // last: started after the members it uses
};

// A new cancellable child of `parent`, registered to end with it.
// A null `parent` is the background.
std::pair<std::shared_ptr<Node>, std::shared_ptr<CancelState>> NewCancelChild(const std::shared_ptr<const Node>& parent) {
  auto state = std::make_shared<CancelState>();
  auto node = std::make_shared<Node>();
  node->parent = parent;
  node->cancel = state;
  if (const auto& pstate = parent ? parent->cancel : nullptr) {
    {
      std::lock_guard<std::mutex> lock(pstate->mu);
      state->deadline = pstate->deadline;
      state->steady_deadline = pstate->steady_deadline;
    }
    const uint64_t id = pstate->Add({.fn = {}, .child = state});
    if (id == 0) {
      // The parent has already ended.
      const Sentinel* why = &ErrCanceled;
      {
        std::lock_guard<std::mutex> lock(pstate->mu);
        if (pstate->reason != nullptr) why = pstate->reason;
      }
      state->Cancel(why);
    } else {
      std::lock_guard<std::mutex> lock(state->mu);
      state->parent = pstate;
      state->parent_id = id;
    }
  }
  return {node, state};
}

std::function<void()> CancelFunc(const std::shared_ptr<CancelState>& state) {
  std::weak_ptr<CancelState> weak = state;
  return [weak] {
    if (auto s = weak.lock()) s->Cancel(&ErrCanceled);
  };
}

// Signals: the handler writes the signal number to a pipe; a watcher thread
// reads it and ends the contexts that wait for that signal.
class SignalHub {
 public:
  static SignalHub& Get() {
    static SignalHub hub;
    return hub;
  }

  void Watch(const std::vector<int>& signals, const std::shared_ptr<CancelState>& state) {
    std::lock_guard<std::mutex> lock(mu_);
    for (int sig : signals) {
      if (sig <= 0 || sig >= NSIG) continue;
      watchers_.emplace_back(sig, state);
      if (!installed_[static_cast<size_t>(sig)]) {
        struct sigaction sa {};
        sa.sa_handler = &SignalHub::Handler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        if (sigaction(sig, &sa, nullptr) == 0) installed_[static_cast<size_t>(sig)] = true;
      }
    }
  }

 private:
  SignalHub() {
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      std::perror("signal pipe");
      std::abort();
    }
    read_fd_ = fds[0];
    write_fd_.store(fds[1]);
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }

  ~SignalHub() {
    if (thread_.joinable()) {
      thread_.request_stop();
      Wake(0);
      thread_.join();
    }
  }

  static void Wake(int sig) {
    const int fd = write_fd_.load();
    if (fd < 0) return;
    const auto b = static_cast<unsigned char>(sig);
    ssize_t n = 0;
    do {
      n = write(fd, &b, 1);
    } while (n < 0 && errno == EINTR);
  }

  static void Handler(int sig) {
    const int saved = errno;
    Wake(sig);
    errno = saved;
  }

  void Run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      struct pollfd p {
        read_fd_, POLLIN, 0
      };
      if (poll(&p, 1, -1) < 0) continue;
      unsigned char buf[64];
      const ssize_t n = read(read_fd_, buf, sizeof buf);
      if (n <= 0) continue;
      for (ssize_t i = 0; i < n; ++i) Deliver(buf[i]);
    }
  }

  void Deliver(int sig) {
    if (sig == 0) return;
    std::vector<std::shared_ptr<CancelState>> fire;
    {
      std::lock_guard<std::mutex> lock(mu_);
      std::vector<std::pair<int, std::weak_ptr<CancelState>>> keep;
      for (auto& [s, weak] : watchers_) {
        auto state = weak.lock();
        if (!state) continue;
        if (s == sig) {
          fire.push_back(state);
        } else {
          keep.emplace_back(s, weak);
        }
      }
      watchers_.swap(keep);
    }
    for (auto& state : fire) state->Cancel(&ErrCanceled);
  }

  std::mutex mu_;
  std::vector<std::pair<int, std::weak_ptr<CancelState>>> watchers_;
  std::vector<bool> installed_ = std::vector<bool>(NSIG, false);
  int read_fd_ = -1;
  static inline std::atomic<int> write_fd_{-1};
  std::jthread thread_;
};

}  // namespace
}  // namespace context_internal

using context_internal::CancelState;
using context_internal::Node;

Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Cancel();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Registration::~Registration() { Cancel(); }

bool Registration::Cancel() {
  const uint64_t id = std::exchange(id_, 0);
  auto state = state_.lock();
  state_.reset();
  if (id == 0 || !state) return false;
  return state->Remove(id, true);
}

// The background is no node at all (a null node_): the contexts made and dropped on every
// request (a request's own before it gets one) then share no reference
// count across threads, and none is left to tear down as the process ends.
Context::Context() = default;

Context Context::Background() { return Context(); }

CancelState* Context::State() const { return node_ ? node_->cancel.get() : nullptr; }

bool Context::Done() const {
  CancelState* s = State();
  return s != nullptr && s->IsDone();
}

std::optional<Error> Context::Err() const {
  CancelState* s = State();
  const Sentinel* why = s != nullptr ? s->Reason() : nullptr;
  if (why == nullptr) return std::nullopt;
  return Error(*why);
}

std::optional<base::Time> Context::Deadline() const {
  CancelState* s = State();
  if (s == nullptr) return std::nullopt;
  std::lock_guard<std::mutex> lock(s->mu);
  return s->deadline;
}

bool Context::WaitFor(base::Duration d) const {
  CancelState* s = State();
  // A thread that sleeps a while between rounds of work (most of the
  // process's background loops) gives back what the last round freed.
  const bool long_sleep = d >= base::kQuietBeforeReturningMemory;
  if (s == nullptr) {
    if (long_sleep) base::ReturnThreadFreedMemory();
    if (d.count() > 0) std::this_thread::sleep_for(d);
    return false;
  }
  if (s->IsDone()) return true;
  if (long_sleep) base::ReturnThreadFreedMemory();
  {
    std::unique_lock<std::mutex> lock(s->mu);
    auto until = base::SteadyAfter(std::chrono::steady_clock::now(), d);
    if (s->deadline && s->steady_deadline < until) until = s->steady_deadline;
    s->cv.wait_until(lock, until, [&] { return s->done; });
  }
  return s->IsDone();
}

Registration Context::OnDone(std::function<void()> fn) const {
  if (!node_ || !node_->cancel) return {};
  const std::shared_ptr<CancelState>& s = node_->cancel;
  if (!s->IsDone()) {
    const uint64_t id = s->Add({.fn = fn, .child = {}});
    if (id != 0) return Registration(s, id);
  }
  fn();
  return {};
}

const std::any* Context::FindValue(std::string_view key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->has_value && n->key == key) return &n->value;
  }
  return nullptr;
}

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  auto [node, state] = context_internal::NewCancelChild(parent.node_);
  return {Context(node), context_internal::CancelFunc(state)};
}

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, base::Time deadline) {
  auto [node, state] = context_internal::NewCancelChild(parent.node_);
  const auto now_wall = base::Time::Now();
  const auto at = base::SteadyAfter(std::chrono::steady_clock::now(), deadline.Sub(now_wall));
  bool schedule = false;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    if (!state->deadline || deadline < *state->deadline) {
      state->deadline = deadline;
      state->steady_deadline = at;
      schedule = !state->done;
    }
  }
  if (schedule) {
    if (deadline <= now_wall) {
      state->Cancel(&ErrDeadlineExceeded);
    } else {
      context_internal::Timer::Get().Schedule(at, state);
    }
  }
  return {Context(node), context_internal::CancelFunc(state)};
}

std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, base::Duration timeout) {
  return WithDeadline(parent, base::Time::Now().Add(timeout));
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto node = std::make_shared<Node>();
  node->parent = parent.node_;
  if (parent.node_) node->cancel = parent.node_->cancel;
  node->has_value = true;
  node->key = std::move(key);
  node->value = std::move(value);
  return Context(node);
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<Node>();
  node->parent = parent.node_;
  return Context(node);
}

Context SignalContext(std::vector<int> signals) {
  auto [node, state] = context_internal::NewCancelChild(nullptr);
  context_internal::SignalHub::Get().Watch(signals, state);
  return Context(node);
}

}  // namespace qvl
