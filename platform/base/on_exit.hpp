// Runs a function once on every way out of a scope (return, error or
// throw); an empty one is skipped, so a guard may be made first and armed
// later by setting `fn`.
//
//   base::OnExit release{[&] { lock.Release(); }};
//   base::OnExit restore;  // armed below, once there is something to restore
//   restore.fn = [old] { Put(old); };
#pragma once

#include <functional>
#include <utility>

namespace qvl::base {

struct OnExit {
  OnExit() = default;
  explicit OnExit(std::function<void()> f) : fn(std::move(f)) {}
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  ~OnExit() {
    if (fn) fn();
  }

  std::function<void()> fn;
};

}  // namespace qvl::base
