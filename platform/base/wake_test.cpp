#include "platform/base/wake.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qvl {
namespace {

// A waiter that only the context's end can release: without the wake-up it
// would wait for the whole minute.
TEST(WakeOnDone, TheContextsEndReleasesAWaiter) {
  std::mutex mu;
  std::condition_variable cv;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto reg = WakeOnDone(ctx, mu, cv);
  std::thread ender([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::minutes(1), [&] { return ctx.Done(); }));
  }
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
