/*
 * Checks the pacing, the reading of the environment and the sharing of limiters. The sliding
 * window runs on FakeTime, where a sleep moves the clock forward at once, so a minute costs no
 * real time and start times are exact. Cancellation uses real threads and the real clock, because
 * there the waiting itself is under test. The registry of limiters lasts for the whole process, so
 * these tests use keys of their own.
 */
#include "runner/internal/models/ratelimit/ratelimit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/testutil/testutil.hpp"

namespace qvl::ratelimit {
namespace {

using namespace std::chrono_literals;
using Clock = Limiter::Clock;

// A clock that only moves when a waiter sleeps, so a test reads the start
// times exactly.
struct FakeTime {
  Clock::time_point t0 = Clock::time_point() + 1000h;
  Clock::time_point now = t0;
  // Both functions capture `this`, so a FakeTime must outlive the limiter that uses them and must
  // not be moved.
  Limiter::NowFunc Now() {
    return [this] { return now; };
  }
  Limiter::SleepFunc Sleep() {
    return [this](const Context&, Clock::duration d) {
      now += d;
      return true;
    };
  }
  [[nodiscard]] auto At() const { return std::chrono::duration_cast<std::chrono::seconds>(now - t0).count(); }
};

// In the first case the request at 2 finds starts at 0 and 1, sleeps 58 seconds and starts at 60.
// In the last, the fourth request sleeps until 60, when all three starts at 0 expire together, so
// the fifth starts at 60 as well.
TEST(Limiter, PacesStartsInASlidingMinute) {
  struct Case {
    int limit;
    std::vector<int> asks;    // seconds at which requests arrive
    std::vector<int> starts;  // seconds at which they start
  };
  const Case cases[] = {
      {2, {0, 1, 2}, {0, 1, 60}},
      {1, {0, 59}, {0, 60}},
      {1, {0, 60}, {0, 60}},  // a start exactly a minute old no longer counts
      {3, {0, 0, 0, 0, 10}, {0, 0, 0, 60, 60}},
  };
  for (const auto& c : cases) {
    FakeTime ft;
    Limiter l(c.limit, ft.Now(), ft.Sleep());
    std::vector<int> got;
    for (int ask : c.asks) {
      // The clock just moves forward: a request due at 10 while an earlier one slept until 60 is
      // asked at 60.
      if (ft.At() < ask) ft.now = ft.t0 + std::chrono::seconds(ask);
      ASSERT_TRUE(l.Wait(Context::Background()));
      got.push_back(static_cast<int>(ft.At()));
    }
    EXPECT_EQ(got, c.starts) << "limit " << c.limit;
  }
}

TEST(Limiter, CancelledWaiterLeavesAtOnceAndTakesNoSlot) {
  Limiter l(1);
  ASSERT_TRUE(l.Wait(Context::Background()));  // the minute's only slot

  // A second request sleeps in the limiter, holding the turn.
  auto [sleeper_ctx, stop_sleeper] = WithCancel(Context::Background());
  // Starts as true so that the false checked at the end must have come from Wait.
  std::atomic<bool> sleeper_result{true};
  std::jthread sleeper([&, ctx = sleeper_ctx] { sleeper_result = l.Wait(ctx); });
  // Gives the sleeper time to take the turn first, so that the third request queues behind it and
  // does not become the sleeper itself.
  std::this_thread::sleep_for(50ms);

  // A third queues for the turn; cancelling it lets it go at once.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> third_done{false};
  std::atomic<bool> third_result{true};
  std::jthread third([&, c = ctx] {
    third_result = l.Wait(c);
    third_done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(third_done);
  auto t = Clock::now();
  cancel();
  third.join();
  EXPECT_FALSE(third_result);
  // The slot stays taken for about a minute, so a return within 5 seconds comes from the
  // cancellation and not from a free slot.
  EXPECT_LT(Clock::now() - t, 5s);

  // Without this, the join would last until the first start leaves the window, and the sleeper
  // would then get a slot and return true.
  stop_sleeper();
  sleeper.join();
  EXPECT_FALSE(sleeper_result);
}

TEST(ClientFor, ReadsTheProvidersVariable) {
  testutil::ScopedEnv env;
  struct Case {
    const char* provider;
    const char* var;
    std::optional<std::string> value;
    int limit;          // 0: no limiter
    const char* error;  // nullptr: no error
  };
  const Case cases[] = {
      {"openai", "OPENAI_RPM", std::nullopt, 0, nullptr},
      {"openai", "OPENAI_RPM", "  ", 0, nullptr},
      {"openai", "OPENAI_RPM", " 30 ", 30, nullptr},
      {"openai", "OPENAI_RPM", "0", 0, R"(OPENAI_RPM must be a whole number of requests per minute, got "0")"},
      {"xai", "XAI_RPM", "-3", 0, R"(XAI_RPM must be a whole number of requests per minute, got "-3")"},
      {"local", "LOCAL_LLM_RPM", "fast", 0, R"(LOCAL_LLM_RPM must be a whole number of requests per minute, got "fast")"},
      {"compatible", "OPENAI_COMPAT_RPM", "2.5", 0,
       R"(OPENAI_COMPAT_RPM must be a whole number of requests per minute, got "2.5")"},
      {"claude", "ANTHROPIC_RPM", "5", 0, nullptr},  // the Claude Code road has no variable
  };
  for (const auto& c : cases) {
    // nullopt stands for an unset variable. The last case sets ANTHROPIC_RPM, yet provider
    // "claude" has no row in the table, so the value is not read and the client stays unlimited.
    env.Set(c.var, c.value);
    auto client = ClientFor(c.provider);
    if (c.error != nullptr) {
      ASSERT_FALSE(client) << c.provider;
      EXPECT_EQ(client.error().Message(), c.error);
    } else {
      ASSERT_TRUE(client) << client.error().Message();
      EXPECT_EQ(client->limiter() ? client->limiter()->PerMinute() : 0, c.limit) << c.provider << " " << c.var;
    }
    // Cleared after each case so that no value carries over into the next one.
    env.Set(c.var, std::nullopt);
  }
}

TEST(LimitedClient, SharesPerKeyUntilTheLimitChanges) {
  auto a = LimitedClient("test-key", 5);
  auto b = LimitedClient("test-key", 5);
  EXPECT_EQ(a.limiter(), b.limiter());
  auto c = LimitedClient("test-key", 6);
  // The registry now holds a new limiter for the key, while `a` keeps the old one alive through
  // its shared pointer.
  EXPECT_NE(c.limiter(), a.limiter());
  EXPECT_EQ(a.limiter()->PerMinute(), 5);  // the older road keeps its own
  EXPECT_EQ(LimitedClient("test-key", 6).limiter(), c.limiter());
  // An equal limit is not enough to share a limiter; the key must match too.
  EXPECT_NE(LimitedClient("bought:acc1", 6).limiter(), c.limiter());
}

TEST(Client, CancelledWaitIsNotSent) {
  auto client = LimitedClient("test-cancel", 1);
  // Uses up the minute's only slot, so a request with a live context would have to wait.
  ASSERT_TRUE(client.limiter()->Wait(Context::Background()));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  net::ClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:1/api/llm/stream?token=secret";
  auto resp = client.Do(ctx, req);
  ASSERT_FALSE(resp);
  // The expected text has the method in Go's spelling and the URL without its query string.
  EXPECT_EQ(resp.error().Message(), R"(Post "http://127.0.0.1:1/api/llm/stream": context canceled)");
  EXPECT_TRUE(Is(resp.error(), ErrCanceled));
}

}  // namespace
}  // namespace qvl::ratelimit
