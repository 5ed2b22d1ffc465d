// A wait on a condition variable that stops with a context: the context's
// end wakes every waiter, which then sees `ctx.Done()`.
//
//   auto reg = qvl::WakeOnDone(ctx, mu_, cv_);
//   std::unique_lock lock(mu_);
//   cv_.wait(lock, [&] { return ready_ || ctx.Done(); });
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/base/context.hpp"

namespace qvl {

// Notifies every waiter on `cv` once `ctx` ends. It takes `mu` first, so a
// waiter that has checked the context and not yet started waiting does not
// miss the wake-up. Call it with `mu` free: a context that has already
// ended runs the callback at once, on this thread. Keep the registration for
// as long as the wait lasts.
[[nodiscard]] inline Registration WakeOnDone(const Context& ctx, std::mutex& mu, std::condition_variable& cv) {
  return ctx.OnDone([&mu, &cv] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
}

}  // namespace qvl
