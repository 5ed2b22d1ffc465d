#include "runner/internal/models/localcompute/localcompute.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::localcompute {
namespace {

using testutil::Eventually;

// Callers that wait on a pool in threads of their own and record the order
// in which they got the slot; each gives the slot back only when told.
struct Callers {
  explicit Callers(Pool& p) : pool(p) {}
  Pool& pool;
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<std::string> errors;
  std::vector<std::jthread> threads;

  // Starts a caller and waits until it stands in the queue.
  void Queue(const std::string& name, bool foreground, const Context& ctx = Context::Background()) {
    const int before = pool.Snapshot().queued;
    threads.emplace_back([this, name, foreground, ctx] {
      auto lease = pool.Acquire(ctx, foreground);
      std::lock_guard lock(mu);
      if (!lease) {
        errors.push_back(name + ": " + lease.error().Message());
        return;
      }
      order.push_back(name);
      // Handing the slot on at once keeps the order the pool chose.
      (*lease)();
    });
    EXPECT_TRUE(Eventually([&] { return pool.Snapshot().queued == before + 1 || Count() > 0; }));
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return order.size() + errors.size();
  }
  void Join() { threads.clear(); }
};

TEST(Pool, FullQueueIsRefusedAtOnceAndTheFiguresSayWhy) {
  Pool pool(1, 8);
  auto held = pool.Acquire(Context::Background(), true);
  ASSERT_TRUE(held);
  Callers callers(pool);
  for (int i = 0; i < 8; ++i) callers.Queue("w" + std::to_string(i), i % 2 == 0);

  auto refused = pool.Acquire(Context::Background(), true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrQueueFull));
  EXPECT_EQ(refused.error().Message(), "local inference queue is full; retry after current work finishes");
  EXPECT_EQ(base::Marshal(ToJSON(pool.Snapshot())),
            R"({"limit":1,"active":1,"queued":8,"queueLimit":8,"backgroundQueued":4})");

  (*held)();
  callers.Join();
  EXPECT_EQ(callers.order.size(), 8u);
  EXPECT_TRUE(callers.errors.empty());
  // Every slot came back: nothing active, nothing waiting.
  EXPECT_EQ(base::Marshal(ToJSON(pool.Snapshot())),
            R"({"limit":1,"active":0,"queued":0,"queueLimit":8,"backgroundQueued":0})");
}

TEST(Pool, ForegroundGoesFirstThenBackgroundInArrivalOrder) {
  Pool pool(1, 8);
  auto held = pool.Acquire(Context::Background(), false);
  ASSERT_TRUE(held);
  Callers callers(pool);
  callers.Queue("bg1", false);
  callers.Queue("bg2", false);
  callers.Queue("bg3", false);
  callers.Queue("fg1", true);
  callers.Queue("fg2", true);
  (*held)();
  callers.Join();
  EXPECT_EQ(callers.order, (std::vector<std::string>{"fg1", "fg2", "bg1", "bg2", "bg3"}));
}

TEST(Pool, LeaseReleasesOnceAndAFreeSlotIsTakenWithoutWaiting) {
  Pool pool(1, 8);
  auto first = pool.Acquire(Context::Background(), true);
  ASSERT_TRUE(first);
  EXPECT_EQ(pool.Snapshot().active, 1);
  (*first)();
  (*first)();  // a second call must not free a slot someone else holds
  EXPECT_EQ(pool.Snapshot().active, 0);
  auto second = pool.Acquire(Context::Background(), false);
  ASSERT_TRUE(second);
  auto copy = *first;  // copies of a lease share its once
  copy();
  EXPECT_EQ(pool.Snapshot().active, 1);
  // With the slot held and no room to queue, the pool refuses.
  Pool tight(1, 0);
  auto only = tight.Acquire(Context::Background(), true);
  ASSERT_TRUE(only);
  EXPECT_TRUE(Is(tight.Acquire(Context::Background(), true).error(), ErrQueueFull));
  (*only)();
  (*second)();
}

TEST(Pool, EndedContextNeverQueues) {
  Pool pool(1, 8);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = pool.Acquire(ctx, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_EQ(pool.Snapshot().active, 0);  // not even a free slot is taken
  EXPECT_EQ(pool.Snapshot().queued, 0);
}

TEST(Pool, CancelledWaiterLeavesTheQueueAndTheOthersKeepTheirOrder) {
  Pool pool(1, 8);
  auto held = pool.Acquire(Context::Background(), true);
  ASSERT_TRUE(held);
  Callers callers(pool);
  auto [ctx, cancel] = WithCancel(Context::Background());
  callers.Queue("a", true);
  callers.Queue("gives-up", true, ctx);
  callers.Queue("b", true);
  cancel();
  ASSERT_TRUE(Eventually([&] { return pool.Snapshot().queued == 2; }));
  (*held)();
  callers.Join();
  EXPECT_EQ(callers.order, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(callers.errors.size(), 1u);
  EXPECT_EQ(callers.errors[0], "gives-up: context canceled");
  EXPECT_EQ(pool.Snapshot().active, 0);
}

TEST(Pool, WaitWithDeadlineEndsWithItsError) {
  Pool pool(1, 8);
  auto held = pool.Acquire(Context::Background(), true);
  ASSERT_TRUE(held);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  auto r = pool.Acquire(ctx, true);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  EXPECT_EQ(pool.Snapshot().queued, 0);
  (*held)();
}

// Hand-overs racing with cancellations: whatever wins each race, no slot
// is lost or doubled, so in the end nothing is active and the pool still
// serves.
TEST(Pool, HandOverRacingWithCancellationLosesNoSlot) {
  Pool pool(1, 8);
  for (int round = 0; round < 200; ++round) {
    auto held = pool.Acquire(Context::Background(), true);
    ASSERT_TRUE(held);
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> got{0};
    std::jthread waiter([&, c = ctx] {
      auto lease = pool.Acquire(c, round % 2 == 0);
      if (lease) {
        got = 1;
        (*lease)();
      }
    });
    ASSERT_TRUE(Eventually([&] { return pool.Snapshot().queued == 1; }));
    std::jthread canceller([&] { cancel(); });
    (*held)();
    canceller.join();
    waiter.join();
    const auto s = pool.Snapshot();
    ASSERT_EQ(s.active, 0) << "round " << round << " got " << got.load();
    ASSERT_EQ(s.queued, 0);
  }
  auto again = pool.Acquire(Context::Background(), true);
  ASSERT_TRUE(again);
  (*again)();
}

TEST(Pool, SharedPoolIsOneSlotAndEightWaiting) {
  const auto s = SharedPool().Snapshot();
  EXPECT_EQ(s.limit, 1);
  EXPECT_EQ(s.queueLimit, 8);
  EXPECT_EQ(&SharedPool(), &SharedPool());
}

}  // namespace
}  // namespace qvl::localcompute
