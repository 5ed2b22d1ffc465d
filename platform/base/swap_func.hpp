// The setter of a process-wide function that tests replace (where a file
// lives, what the machine's profile is): the new function goes in under the
// slot's lock, and the caller gets back what to put back afterwards.
//
//   PathFunc SetPathFunc(PathFunc fn) { return base::SwapFunc(g_mu, g_path_fn, std::move(fn), PathFunc(DefaultPath)); }
#pragma once

#include <mutex>
#include <utility>

namespace qvl::base {

// Puts `fn` in `slot` under `mu` and returns what it replaced: the slot's
// function, or `fallback` (what an empty slot stands for) when it held none.
template <class F>
[[nodiscard]] F SwapFunc(std::mutex& mu, F& slot, F fn, F fallback) {
  std::lock_guard lock(mu);
  F old = slot ? std::move(slot) : std::move(fallback);
  slot = std::move(fn);
  return old;
}

}  // namespace qvl::base
