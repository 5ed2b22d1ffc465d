#include "runner/internal/foundation/oneshot/oneshot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace qvl::oneshot {
namespace {

TEST(Signal, FiringWakesEveryWaiterOfEveryCopy) {
  const Signal sig;
  EXPECT_FALSE(sig.Fired());
  std::atomic<int> woke{0};
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([copy = sig, &woke] {
        if (copy.Wait(Context::Background())) ++woke;
      });
    }
    const Signal other = sig;  // a copy fires the same signal
    other.Fire();
  }
  EXPECT_EQ(woke.load(), 3);
  EXPECT_TRUE(sig.Fired());
  // Once fired it stays fired: a later wait returns at once.
  EXPECT_TRUE(sig.Wait(Context::Background()));
  // A new signal is a new one.
  EXPECT_FALSE(Signal().Fired());
}

TEST(Signal, AWaiterGivesUpWhenItsContextEnds) {
  const Signal sig;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  EXPECT_FALSE(sig.Wait(ctx));
  EXPECT_FALSE(sig.Fired());

  auto [gone, stop] = WithCancel(Context::Background());
  stop();
  EXPECT_FALSE(sig.Wait(gone));
  // A fired signal wins over an ended context.
  sig.Fire();
  EXPECT_TRUE(sig.Wait(gone));
  cancel();
}

}  // namespace
}  // namespace qvl::oneshot
