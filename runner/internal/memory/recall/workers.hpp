// The few threads the recall index builds with: a count fitted to the
// machine and the work, and a run of one function on each that returns
// when all have ended.
//
//   const size_t n = qvl::recall::Workers(0, items.size(), 64);
//   qvl::recall::OnWorkers(n, [&](size_t w) { for (size_t i = w; i < items.size(); i += n) work(items[i]); });
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace qvl::recall {

// The threads for work of `items` parts: as asked (0: as the machine has,
// at most four), never more than one per `per` parts, at least one.
[[nodiscard]] inline size_t Workers(size_t asked, size_t items, size_t per) {
  size_t n = asked;
  if (n == 0) n = std::min<size_t>(4, std::max(1u, std::thread::hardware_concurrency()));
  if (per == 0) per = 1;
  return std::max<size_t>(1, std::min(n, (items + per - 1) / per));
}

// Runs fn(0) .. fn(n - 1) at once, fn(0) on this thread, and returns when
// all have ended; an exception of one is thrown again here. When the
// system gives no more threads, the parts left run on this one.
template <class F>
void OnWorkers(size_t n, const F& fn) {
  if (n == 0) return;
  std::vector<std::exception_ptr> errs(n);
  auto run = [&](size_t w) {
    try {
      fn(w);
    } catch (...) {
      errs[w] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> helpers;
    size_t started = 1;
    try {
      helpers.reserve(n - 1);
      for (; started < n; ++started) helpers.emplace_back(run, started);
    } catch (const std::system_error&) {
    }
    run(0);
    for (size_t w = started; w < n; ++w) run(w);
  }  // joins the helpers
  for (auto& e : errs)
    if (e) std::rethrow_exception(e);
}

}  // namespace qvl::recall
