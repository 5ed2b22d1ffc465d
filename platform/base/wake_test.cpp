#include "platform/base/wake.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qvl {
namespace {

// A waiter that only the context's end can release: without the wake-up it
// would wait for the whole minute. The ender can take the mutex only once
// the waiter has released it by starting to wait, so the context ends
// while the wait is on.
TEST(WakeOnDone, TheContextsEndReleasesAWaiter) {
  std::mutex mu;
  std::condition_variable cv;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto reg = WakeOnDone(ctx, mu, cv);
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock lock(mu);
  std::thread ender([&mu, cancel = cancel] {
    { std::lock_guard waiting(mu); }
    cancel();
  });
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::minutes(1), [&] { return ctx.Done(); }));
  lock.unlock();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ender.join();
}

// A context that has already ended wakes at once; a live one keeps the
// wake-up registered until the registration goes.
TEST(WakeOnDone, AnEndedContextWakesAtOnceAndALiveOneWaits) {
  std::mutex mu;
  std::condition_variable cv;
  auto [ended, end] = WithCancel(Context::Background());
  end();
  auto now = WakeOnDone(ended, mu, cv);
  EXPECT_FALSE(now.Cancel());  // it has run already

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto later = WakeOnDone(ctx, mu, cv);
  EXPECT_TRUE(later.Cancel());  // still waiting to run
  cancel();
}

}  // namespace
}  // namespace qvl
