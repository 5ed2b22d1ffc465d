// Cancellation, deadlines and request-scoped values for blocking calls.
//
// A `Context` is a cheap, copyable handle passed first to every blocking
// call. It ends when it is cancelled, when its deadline passes or when its
// parent ends; a call that sees `Done()` stops and returns `Err()`. Contexts
// form a tree: a child made with WithCancel/WithTimeout/WithDeadline/
// WithValue ends when its parent ends, never the other way round. Every
// method is safe to call from any thread.
//
//   auto [ctx, cancel] = qvl::WithTimeout(parent, std::chrono::seconds(5));
//   auto reg = ctx.OnDone([&] { conn.Close(); });  // unblocks a read
//   while (!ctx.Done()) {
//     if (ctx.WaitFor(std::chrono::milliseconds(100))) break;
//     ...
//   }
//   if (auto err = ctx.Err()) return qvl::Fail(*err);  // context deadline exceeded
//   cancel();
//
// Values travel down the tree: WithValue(ctx, "request_id", std::string("r1"))
// and later `ctx.Value<std::string>("request_id")`. WithoutCancel keeps the
// values and drops the cancellation, for work that must outlive a request.
#pragma once

#include <any>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/time.hpp"

namespace qvl {

namespace context_internal {
struct Node;
struct CancelState;
}  // namespace context_internal

// Keeps an OnDone callback registered; destroying it (or calling Cancel)
// deregisters the callback. When the callback is already running on another
// thread, deregistering waits for it to finish, so the callback may safely
// use objects that outlive only the Registration. Move-only.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

  // Deregisters now. Returns true when the callback had not run and now
  // never will.
  bool Cancel();

 private:
  friend class Context;
  Registration(std::weak_ptr<context_internal::CancelState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  std::weak_ptr<context_internal::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The same as Background().
  Context();

  // The root context: never ends, has no deadline and no values.
  [[nodiscard]] static Context Background();

  // True once the context has ended (cancelled, past its deadline, or its
  // parent ended).
  [[nodiscard]] bool Done() const;
  // Why the context ended: ErrCanceled or ErrDeadlineExceeded; nullopt
  // while it has not ended.
  [[nodiscard]] std::optional<Error> Err() const;
  // The earliest deadline on the path to the root, if any.
  [[nodiscard]] std::optional<base::Time> Deadline() const;
  // Sleeps up to `d` or until the context ends, whichever is first. True
  // when the context has ended. A sleep of base::kQuietBeforeReturningMemory
  // or longer first gives back what the thread freed
  // (base::ReturnThreadFreedMemory).
  bool WaitFor(base::Duration d) const;
  // Runs `fn` once when the context ends, on the thread that ends it (or
  // at once, on this thread, when it has already ended). A context that can
  // never end never runs it. Keep the Registration for as long as `fn` may
  // run.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // The value stored under `key` by the nearest WithValue on the path to
  // the root, or null when there is none or it is not a T.
  template <class T>
  [[nodiscard]] const T* Value(std::string_view key) const {
    const std::any* v = FindValue(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

 private:
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, base::Time);
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend Context WithValue(const Context&, std::string, std::any);
  friend Context WithoutCancel(const Context&);
  friend Context SignalContext(std::vector<int>);

  explicit Context(std::shared_ptr<const context_internal::Node> node) : node_(std::move(node)) {}
  [[nodiscard]] const std::any* FindValue(std::string_view key) const;
  [[nodiscard]] context_internal::CancelState* State() const;

  std::shared_ptr<const context_internal::Node> node_;
};

// A child that ends when the returned function is called (any number of
// times, from any thread) or when `parent` ends. Call the function once the
// work is done, to release what the child holds in its parent.
[[nodiscard]] std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
// A child that also ends, with ErrDeadlineExceeded, at `deadline` (or at the
// parent's earlier deadline).
[[nodiscard]] std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, base::Time deadline);
// WithDeadline(parent, now + timeout).
[[nodiscard]] std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, base::Duration timeout);
// A child that carries `value` under `key` and ends with its parent.
[[nodiscard]] Context WithValue(const Context& parent, std::string key, std::any value);
// A child with the parent's values that never ends and has no deadline.
[[nodiscard]] Context WithoutCancel(const Context& parent);
// A context that ends (ErrCanceled) when the process receives one of
// `signals`. The signals stay caught for the rest of the process's life;
// handling is async-signal-safe (the handler only writes to a pipe that a
// watcher thread reads).
[[nodiscard]] Context SignalContext(std::vector<int> signals = {SIGINT, SIGTERM});

}  // namespace qvl
