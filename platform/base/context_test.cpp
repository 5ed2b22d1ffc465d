#include "platform/base/context.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testutil/exiting.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
  int runs = 0;
  auto reg = bg.OnDone([&] { ++runs; });
  EXPECT_EQ(runs, 0);
}

TEST(Context, CancelPropagatesDownNotUp) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(WithValue(child, "k", 1));
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(Is(*child.Err(), ErrCanceled));
  EXPECT_EQ(child.Err()->Message(), "context canceled");

  cancel_parent();
  cancel_parent();  // calling again is harmless
  EXPECT_TRUE(sibling.Done());
  EXPECT_TRUE(Is(*sibling.Err(), ErrCanceled));
  cancel_grandchild();
  cancel_sibling();
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(*child.Err(), ErrCanceled));
  cancel_child();
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  std::atomic<int> fired{0};
  auto reg = ctx.OnDone([&] { fired++; });
  // The timer ends the context even though nobody polls it.
  EXPECT_TRUE(ctx.WaitFor(2s));
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  for (int i = 0; i < 200 && fired.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(fired.load(), 1);
  cancel();  // cancelling after the deadline keeps the first reason
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
}

// Holds the one deadline timer thread in a callback of a deadline of its
// own (at `at` from now) until Release, so that it cannot end a later
// deadline meanwhile.
class TimerHeld {
 public:
  explicit TimerHeld(base::Duration at) : released_(release_.get_future().share()) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), at);
    ctx_ = ctx;
    cancel_ = cancel;
    std::promise<void> entered;
    std::future<void> in = entered.get_future();
    reg_ = ctx_.OnDone([entered = std::make_shared<std::promise<void>>(std::move(entered)), r = released_] {
      entered->set_value();
      r.wait();
    });
    in_ = std::move(in);
  }
  ~TimerHeld() {
    Release();
    cancel_();
  }
  // Waits until the timer thread is in the callback.
  void Wait() { in_.wait(); }
  void Release() {
    if (!let_go_) release_.set_value();
    let_go_ = true;
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_;
  bool let_go_ = false;
  Context ctx_;
  std::function<void()> cancel_;
  Registration reg_;
  std::future<void> in_;
};

// Sleeps until the deadline of `ctx` has passed.
void SleepPast(const Context& ctx) {
  std::this_thread::sleep_until(std::chrono::system_clock::now() + ctx.Deadline()->Sub(base::Time::Now()) + 5ms);
}

// A wait on a condition variable checks Done under the lock that the
// callback waking it takes (WakeOnDone): a check that ran the callbacks
// itself, for a deadline the timer had not got to yet, took that lock again
// on the same thread and hung every later user of it.
TEST(Context, APassedDeadlineSeenBeforeTheTimerRunsNoCallbackInTheCheck) {
  TimerHeld timer(200ms);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 250ms);
  std::promise<std::thread::id> ran;
  auto reg = ctx.OnDone([&ran] { ran.set_value(std::this_thread::get_id()); });
  std::future<std::thread::id> ran_on = ran.get_future();
  timer.Wait();
  SleepPast(ctx);

  EXPECT_TRUE(ctx.Done());
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ran_on.wait_for(0s), std::future_status::timeout) << "Done ran the context's callbacks";
  // The timer, once free, ends the context and runs them.
  timer.Release();
  EXPECT_NE(ran_on.get(), std::this_thread::get_id());
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
  cancel();
}

TEST(Context, ACancelAfterAPassedDeadlineKeepsTheDeadlineAsTheReason) {
  TimerHeld timer(200ms);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 250ms);
  timer.Wait();
  SleepPast(ctx);
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
  // Cancelled before the timer got to it: Err already gave the deadline.
  cancel();
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
}

TEST(Context, DeadlineIsInheritedAndTightened) {
  auto deadline = base::Time::Now().Add(1h);
  auto [parent, cancel_parent] = WithDeadline(Context::Background(), deadline);
  auto [later, cancel_later] = WithTimeout(parent, 2h);
  EXPECT_EQ(*later.Deadline(), deadline);  // the parent's earlier deadline wins
  auto [sooner, cancel_sooner] = WithTimeout(parent, 1min);
  EXPECT_LT(*sooner.Deadline(), deadline);
  EXPECT_EQ(*WithValue(parent, "k", 1).Deadline(), deadline);

  auto [past, cancel_past] = WithDeadline(Context::Background(), base::Time::Now().Add(-1s));
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(Is(*past.Err(), ErrDeadlineExceeded));

  // A child ended by its parent's deadline reports the deadline.
  auto [short_parent, cancel_short] = WithTimeout(Context::Background(), 10ms);
  auto [kid, cancel_kid] = WithCancel(short_parent);
  EXPECT_TRUE(kid.WaitFor(2s));
  EXPECT_TRUE(Is(*kid.Err(), ErrDeadlineExceeded));
  for (auto* f : {&cancel_parent, &cancel_later, &cancel_sooner, &cancel_past, &cancel_short, &cancel_kid}) (*f)();
}

// How often the process's other threads went to sleep of their own accord.
long OtherThreadsSwitches() {
  rusage all{};
  rusage self{};
  getrusage(RUSAGE_SELF, &all);
  getrusage(RUSAGE_THREAD, &self);
  return all.ru_nvcsw - self.ru_nvcsw;
}

TEST(Context, ALaterDeadlineDoesNotWakeTheTimer) {
  // Nearly every request sets a time limit far off; waking the one timer
  // thread for each would cost a wake-up of another core every time.
  // The first deadline wakes the timer once, which the bound below allows.
  auto [first, cancel_first] = WithTimeout(Context::Background(), 5h);
  const long before = OtherThreadsSwitches();
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10h);
    cancel();
    // Time for a woken timer to go back to sleep, without this thread
    // sleeping itself.
    const auto until = std::chrono::steady_clock::now() + 100us;
    while (std::chrono::steady_clock::now() < until) {
    }
  }
  EXPECT_LT(OtherThreadsSwitches() - before, 50);
  // An earlier deadline still wakes it, and fires.
  auto [soon, cancel_soon] = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(soon.WaitFor(5s));
  EXPECT_TRUE(Is(*soon.Err(), ErrDeadlineExceeded));
  cancel_soon();
  cancel_first();
}

TEST(Context, WaitForWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Context, WaitForReturnsFalseOnTimeout) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(5ms));
  cancel();
  EXPECT_TRUE(ctx.WaitFor(5ms));
}

// A wait or a timeout as long as a duration can hold (a setting of
// "2562047h") is a long one: the end past the clock's range must neither
// wrap into the past nor end the context at once.
TEST(Context, TheLongestWaitsAndTimeoutsDoNotWrapIntoThePast) {
  const base::Duration longest = base::Duration::max();
  auto [soon, cancel_soon] = WithTimeout(Context::Background(), 50ms);
  ASSERT_TRUE(soon.WaitFor(longest));
  EXPECT_TRUE(Is(*soon.Err(), ErrDeadlineExceeded));
  cancel_soon();

  auto [far, cancel_far] = WithTimeout(Context::Background(), longest);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(far.WaitFor(100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_FALSE(far.Done());
  cancel_far();
  ASSERT_TRUE(far.WaitFor(longest));
  EXPECT_TRUE(Is(*far.Err(), ErrCanceled));
}

TEST(Context, OnDoneRunsOnceAndDeregisters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int a = 0;
  int b = 0;
  auto reg_a = ctx.OnDone([&] { ++a; });
  {
    auto reg_b = ctx.OnDone([&] { ++b; });
  }  // deregistered here
  auto reg_c = ctx.OnDone([&] { ++b; });
  EXPECT_TRUE(reg_c.Cancel());
  cancel();
  cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_FALSE(reg_a.Cancel());  // already ran

  int late = 0;
  auto reg_late = ctx.OnDone([&] { ++late; });  // already ended: runs at once
  EXPECT_EQ(late, 1);
}

TEST(Context, DeregisteringWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  auto reg = std::make_unique<Registration>(ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  std::jthread t([cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  reg.reset();  // must not return while the callback still runs
  EXPECT_TRUE(finished.load());
}

TEST(Context, ValuesAndWithoutCancel) {
  auto [ctx, cancel] = WithCancel(WithValue(Context::Background(), "request_id", std::string("r1")));
  Context inner = WithValue(ctx, "n", 7);
  Context shadow = WithValue(inner, "n", 8);
  ASSERT_NE(inner.Value<std::string>("request_id"), nullptr);
  EXPECT_EQ(*inner.Value<std::string>("request_id"), "r1");
  EXPECT_EQ(*inner.Value<int>("n"), 7);
  EXPECT_EQ(*shadow.Value<int>("n"), 8);
  EXPECT_EQ(inner.Value<std::string>("n"), nullptr);  // wrong type
  EXPECT_EQ(inner.Value<int>("missing"), nullptr);

  Context detached = WithoutCancel(inner);
  cancel();
  EXPECT_TRUE(inner.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Err().has_value());
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_EQ(*detached.Value<std::string>("request_id"), "r1");

  auto [timed, cancel_timed] = WithTimeout(Context::Background(), 1h);
  EXPECT_FALSE(WithoutCancel(timed).Deadline().has_value());
  cancel_timed();
}

TEST(Context, ConcurrentCancelRunsCallbackOnce) {
  for (int round = 0; round < 10; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> runs{0};
    auto reg = ctx.OnDone([&] { runs++; });
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < 4; ++i) threads.emplace_back([cancel = cancel] { cancel(); });
    }
    EXPECT_EQ(runs.load(), 1);
  }
}

TEST(Context, SignalContextEndsOnSignal) {
  Context ctx = SignalContext({SIGUSR1});
  Context other = SignalContext({SIGUSR2});
  EXPECT_FALSE(ctx.Done());
  ASSERT_EQ(raise(SIGUSR1), 0);
  EXPECT_TRUE(ctx.WaitFor(2s));
  EXPECT_TRUE(Is(*ctx.Err(), ErrCanceled));
  EXPECT_FALSE(other.Done());
  ASSERT_EQ(raise(SIGUSR2), 0);
  EXPECT_TRUE(other.WaitFor(2s));
}

// A deadline set by an exit handler still fires, though the process made
// its first deadline only after that handler was registered.
void DeadlineFromExitHandler() {
  static std::atomic<bool> fired{false};
  std::atexit([] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
    auto reg = ctx.OnDone([] { fired = true; });
    for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(10ms);
    const bool by_deadline = fired;  // cancel() would run the callback itself
    cancel();
    std::_Exit(by_deadline ? 0 : 3);
  });
  auto [first, cancel] = WithTimeout(Context::Background(), 1h);
  cancel();
  std::exit(0);
}

TEST(Context, DeadlinesStillFireInExitHandlers) {
  // A fresh process: the handler must be registered before any deadline.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(DeadlineFromExitHandler(), ::testing::ExitedWithCode(0), "");
}

// A thread of its own (a background job the process leaves running as it
// ends) may still make contexts while the exit handlers run: the handler
// registered here runs after everything built later is torn down, and
// holds the exit open while the thread goes on.
void ContextsMadeWhileExiting() {
  testutil::ExitWhileRunning([] {
    const Context plain;
    auto [child, cancel] = WithCancel(Context::Background());
    cancel();
    if (plain.Done() || !child.Done()) std::_Exit(3);
  });
}

TEST(Context, ContextsCanStillBeMadeWhileTheProcessExits) {
  // A fresh process: the handler must be registered before any context.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ContextsMadeWhileExiting(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qvl
