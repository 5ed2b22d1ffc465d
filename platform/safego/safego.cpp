/*
 * Runs named steps so that an exception escaping one becomes an ordinary error, on the calling
 * thread, on a detached thread or as a counted task of a group. Both kinds of thread end in Run,
 * which labels the thread, catches, takes the stack noted at the throw, reports it and returns an
 * ErrPanic error. A group keeps its cap, count and first error in a State that its threads co-own.
 * A task is counted before its thread starts and uncounted last, and waiting relies on that order.
 */
#include "platform/safego/safego.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cxxabi.h>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/base/log.hpp"
#include "platform/crash/crash.hpp"
#include "platform/safego/throw_hook.hpp"

namespace qvl::safego {
namespace {

// An atomic shared pointer, so a line being written keeps its function alive while SetLogf swaps
// in another.
std::atomic<std::shared_ptr<const LineFunc>> g_logf;
thread_local std::string t_task;

void logLine(const std::string& line) {
  std::shared_ptr<const LineFunc> fn = g_logf.load();
  if (fn && *fn) {
    (*fn)(line);
  } else {
    base::LogLine(line);
  }
}

// Marks the calling thread as running step `name` for the step's duration.
class StepScope {
 public:
  // Takes over the outer label so that a Run inside a step can give it back at the end, and clears
  // any throw noted earlier so that its stack is not taken for this step's.
  explicit StepScope(std::string_view name) : saved_(std::move(t_task)) {
    t_task = std::string(name);
    internal::EnterStep();
    internal::ClearThrow();
  }
  ~StepScope() {
    internal::LeaveStep();
    t_task = std::move(saved_);
  }
  StepScope(const StepScope&) = delete;
  StepScope& operator=(const StepScope&) = delete;

 private:
  std::string saved_;
};

std::string threadHeaderState(std::string_view name) { return fmt::format("task {}", name); }

void report(const PanicError& p) {
  logLine(fmt::format("safego: task {} panicked and was stopped, the runner keeps going: {}\n{}", p.Name, p.Value,
                      p.Stack));
  auto id = crash::Recovered(p.Name, p.Value, p.Stack);
  if (!id) {
    logLine(fmt::format("safego: could not record the panic of {}: {}", p.Name, id.error()));
  } else if (!id->empty()) {
    logLine(fmt::format("safego: panic of {} recorded as crash report {}", p.Name, *id));
  }
}

}  // namespace

void LogResult(std::string_view name, const Result<>& r) {
  if (r) return;
  const Error& err = r.error();
  if (Is(err, ErrPanic) || Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded)) return;
  logLine(fmt::format("safego: {}: {}", name, err));
}

namespace {

// Names the OS thread after the task (the kernel keeps 15 bytes), so stack
// dumps and profilers attribute it.
void nameThread(std::string_view name) {
  // pthread_setname_np refuses a longer name outright, so it is cut: "workspace/script-run/run"
  // becomes "workspace/scrip".
  std::string short_name(name.substr(0, 15));
  (void)::pthread_setname_np(::pthread_self(), short_name.c_str());
}

}  // namespace

std::string PanicError::Message() const { return fmt::format("task {} panicked: {}", Name, Value); }

Error PanicError::AsError() const { return Error(Message(), ErrPanic); }

std::string_view CurrentTask() { return t_task; }

void SetLogf(LineFunc fn) {
  g_logf.store(fn ? std::make_shared<const LineFunc>(std::move(fn)) : nullptr);
}

std::string DescribeException(const std::exception_ptr& e) { return crash::DescribeException(e); }

std::string TrimStack(std::string_view stack) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = stack.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(stack.substr(start));
      break;
    }
    lines.push_back(stack.substr(start, nl - start));
    start = nl + 1;
  }
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].size() >= 6 && lines[i].starts_with("panic(")) {
      std::string out(lines[0]);
      for (size_t j = i + 2; j < lines.size(); ++j) {
        out += '\n';
        out += lines[j];
      }
      return out;
    }
  }
  return std::string(stack);
}

Result<> Run(const Context& ctx, std::string_view name, const Step& step, PanicError* caught) {
  // Stands outside the try so that the label is still set while the handler takes the stack and
  // reports.
  StepScope scope(name);
  try {
    if (!step) return Failf("safego: {}: no step to run", name);
    return step(ctx);
  } catch (abi::__forced_unwind&) {
    // Thread cancellation unwinds through here and must go on.
    throw;
  } catch (...) {
    PanicError p;
    p.Name = std::string(name);
    p.Raised = std::current_exception();
    p.Value = crash::DescribeException(p.Raised);
    std::string raw = internal::ThrowStack(threadHeaderState(name));
    if (raw.empty()) raw = crash::CaptureStack(0, threadHeaderState(name));
    p.Stack = TrimStack(raw);
    internal::ClearThrow();
    report(p);
    Error err = p.AsError();
    if (caught != nullptr) *caught = std::move(p);
    return Fail(std::move(err));
  }
}

void Go(const Context& ctx, std::string name, Step step) {
  std::jthread([ctx, name = std::move(name), step = std::move(step)] {
    crash::ArmThread();
    nameThread(name);
    Result<> r = Run(ctx, name, step);
    LogResult(name, r);
  }).detach();
}

// ---- Group ----

struct Group::State {
  std::mutex mu;
  std::condition_variable cv;
  size_t limit = 0;
  // Slots taken, each from before its thread is made until its step is destroyed; guarded by mu,
  // as is first.
  size_t running = 0;
  std::optional<Error> first;
};

// Each thread holds the State too, since it may still be unlocking the mutex when a waiter has
// returned and the Group is gone.
Group::Group(size_t limit) : state_(std::make_shared<State>()) { state_->limit = limit; }

Group::~Group() { (void)Wait(); }

bool Group::start(const Context& ctx, std::string name, Step step) {
  // The caller has counted the task in `running`. A thread the system will
  // not make is a task that failed: it is uncounted, or Wait would wait for
  // it for ever.
  std::string label = name;
  try {
    startThread(ctx, std::move(name), std::move(step));
    return true;
  } catch (const std::system_error& e) {
    std::lock_guard lock(state_->mu);
    if (!state_->first) state_->first = Errorf("safego: {}: the task could not start: {}", label, e.what());
    --state_->running;
    state_->cv.notify_all();
    return false;
  }
}

namespace {
std::atomic<size_t> g_fail_starts{0};
}  // namespace

void FailThreadStartsForTesting(size_t n) { g_fail_starts.store(n); }

void Group::startThread(const Context& ctx, std::string name, Step step) {
  // Each start takes one from the count, and a lost race reloads it and tries again: with 2 set,
  // two starts fail and the third gets its thread.
  for (size_t left = g_fail_starts.load(); left > 0;) {
    if (g_fail_starts.compare_exchange_weak(left, left - 1)) {
      throw std::system_error(EAGAIN, std::generic_category(), "thread start");
    }
  }
  std::jthread([state = state_, ctx, name = std::move(name), step = std::move(step)]() mutable {
    crash::ArmThread();
    nameThread(name);
    Result<> r = Run(ctx, name, step);
    // What the step holds goes before the task counts as ended, so an owner
    // that waits for the group may then destroy what the step pointed at.
    step = nullptr;
    std::lock_guard lock(state->mu);
    if (!r && !state->first) state->first = r.error();
    --state->running;
    // Callers at the cap and callers of Wait share this condition with different tests, so waking
    // just one could pick one that must go on waiting.
    state->cv.notify_all();
  }).detach();
}

bool Group::Go(const Context& ctx, std::string name, Step step) {
  {
    std::unique_lock lock(state_->mu);
    // The slot is taken under the same lock that saw it free, so concurrent callers cannot pass
    // the cap. The lock is dropped before start, whose failure path takes it again.
    state_->cv.wait(lock, [&] { return state_->limit == 0 || state_->running < state_->limit; });
    ++state_->running;
  }
  return start(ctx, std::move(name), std::move(step));
}

bool Group::TryGo(const Context& ctx, std::string name, Step step) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->limit != 0 && state_->running >= state_->limit) return false;
    ++state_->running;
  }
  (void)start(ctx, std::move(name), std::move(step));
  return true;
}

Result<> Group::Wait() {
  std::unique_lock lock(state_->mu);
  // A step must not wait for its own group: it counts in running until it returns, so the wait
  // would never end.
  state_->cv.wait(lock, [&] { return state_->running == 0; });
  if (state_->first) return Fail(*state_->first);
  return Ok();
}

}  // namespace qvl::safego
