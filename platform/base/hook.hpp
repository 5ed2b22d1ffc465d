// A process-wide function or setting a test may put in place of the real
// one (a clock, a command runner, a finder, a set of timings): read and
// swapped under a lock of its own, so a swap on one thread never tears a
// call starting on another. It is constant-initialised, so a file-scope one
// is in place before any start-up code of another file can reach it.
//
//   constinit base::Hook<ClockFn> g_clock;
//   ClockFn now = g_clock.Get();           // empty: use the real clock
//   ClockFn was = g_clock.Set(fakeClock);  // the one it replaced
//   ClockFn was = g_clock.Set(fakeClock, ClockFn(RealClock));  // or the real one
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace qvl::base {

template <class F>
class Hook {
 public:
  constexpr Hook() = default;
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;

  // The function in place; empty when none was set.
  [[nodiscard]] F Get() const {
    std::lock_guard lock(mu_);
    return f_ ? *f_ : F{};
  }
  // Puts `f` in place (empty removes it) and answers the one it replaced.
  F Set(F f) {
    std::lock_guard lock(mu_);
    F was = f_ ? std::move(*f_) : F{};
    f_ = std::move(f);
    return was;
  }
  // The same, answering `fallback` (what an empty hook stands for) when
  // none was set, so that a caller may always put back what it got.
  F Set(F f, F fallback) {
    F was = Set(std::move(f));
    return was ? was : fallback;
  }

 private:
  mutable std::mutex mu_;
  // An optional, because a std::function cannot be made at compile time.
  std::optional<F> f_;
};

}  // namespace qvl::base
