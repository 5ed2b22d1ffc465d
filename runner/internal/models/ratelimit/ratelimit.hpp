// Request rate limits of the model roads, and the HTTP client every road
// sends through.
//
// Providers and sellers limit how many requests a key may start a minute.
// Rather than be refused, a road holds its requests back: when the
// provider's limit variable (ANTHROPIC_RPM, OPENAI_RPM, ...) holds a whole
// number, every request start waits until it fits in a sliding window of 60
// seconds. One limiter per road key serves the whole process, so every road
// of one provider shares it.
//
//   auto client = qvl::ratelimit::ClientFor("openai");   // OPENAI_RPM=30
//   if (!client) return qvl::Fail(client.error());       // "OPENAI_RPM must be a whole number ..."
//   auto resp = client->Do(ctx, request);                // waits for a slot first
//
// Only starts are paced: requests that got their slot run side by side.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/net/client.hpp"

namespace qvl::ratelimit {

// The limit of one exchange of a road, the streamed answer included.
inline constexpr std::chrono::seconds kExchangeLimit{600};

// The variable that holds a provider's requests-per-minute limit, or "" for
// a provider without one (the Claude Code road sends no HTTP of its own).
[[nodiscard]] std::string_view RateLimitVar(std::string_view provider);

// Paces request starts: at most `PerMinute()` within any 60 seconds.
class Limiter {
 public:
  using Clock = std::chrono::steady_clock;
  // Gives the current time.
  using NowFunc = std::function<Clock::time_point()>;
  // Waits `d` unless `ctx` ends first; true when the whole of `d` passed.
  using SleepFunc = std::function<bool(const Context& ctx, Clock::duration d)>;

  // A limiter of `per_minute` (at least 1) starts a minute on the steady
  // clock; `now` and `sleep` replace the clock and the wait in tests.
  explicit Limiter(int per_minute, NowFunc now = nullptr, SleepFunc sleep = nullptr);

  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Holds the caller until its request may start, and counts the start.
  // False, with nothing counted, when `ctx` ends first. One caller at a
  // time decides (and, when the window is full, sleeps); the others queue
  // for their turn and leave the queue when their context ends.
  [[nodiscard]] bool Wait(const Context& ctx);

  [[nodiscard]] int PerMinute() const { return per_minute_; }

 private:
  bool TakeTurn(const Context& ctx);
  void GiveTurn();

  const int per_minute_;
  const Clock::duration window_ = std::chrono::seconds(60);
  NowFunc now_;
  SleepFunc sleep_;

  std::mutex mu_;
  std::condition_variable turned_;
  bool busy_ = false;                // the turn is held
  std::deque<Clock::time_point> starts_;  // read and changed only by the turn's holder
};

// The HTTP client of a road: the platform's client with the exchange limit
// of kExchangeLimit and, for a limited road, a wait for a start first.
// Copies share the limiter.
class Client {
 public:
  // A client without a limit.
  Client() = default;
  // A client whose requests go through `limiter` (null: none).
  explicit Client(std::shared_ptr<Limiter> limiter) : limiter_(std::move(limiter)) {}

  // Waits for a start (a context that ends first fails the request, unsent,
  // with `Post "<url>": context canceled`), then sends. A request without a
  // timeout of its own gets kExchangeLimit.
  [[nodiscard]] Result<net::ClientResponse> Do(const Context& ctx, net::ClientRequest req) const;

  // The limiter, or null.
  [[nodiscard]] const std::shared_ptr<Limiter>& limiter() const { return limiter_; }

 private:
  net::Client http_;
  std::shared_ptr<Limiter> limiter_;
};

// The client for `provider`: limited when its variable holds a whole number
// above 0 (blanks around it allowed), plain when it has no variable or the
// value is empty. Any other value is refused with "%s must be a whole
// number of requests per minute, got %q".
[[nodiscard]] Result<Client> ClientFor(std::string_view provider);

// A client whose requests go through the process's limiter for `road_key`
// (a provider, or "bought:" and an access id). The limiter is made on first
// use, and made anew, with an empty history, when `per_minute` differs from
// the one held; clients made before keep the old one.
[[nodiscard]] Client LimitedClient(std::string_view road_key, int per_minute);

}  // namespace qvl::ratelimit
