/*
 * Holds back request starts so that each limiter lets through a bounded number in a sliding
 * minute. ClientFor turns a provider's environment variable into a limit, LimitedClient finds or
 * makes the shared limiter for a key, and Client::Do waits on it before sending. In the limiter,
 * the turn is a flag guarded by mu_ and not the mutex itself, so its holder can sleep while queued
 * callers still notice that their contexts ended.
 */
#include "runner/internal/models/ratelimit/ratelimit.hpp"

#include <cctype>
#include <cstdlib>
#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "platform/base/text.hpp"
#include "platform/base/wake.hpp"

namespace qvl::ratelimit {

namespace {

struct VarRow {
  std::string_view provider;
  std::string_view var;
};
constexpr VarRow kRateLimitVars[] = {
    {"anthropic", "ANTHROPIC_RPM"},     {"openai", "OPENAI_RPM"},         {"xai", "XAI_RPM"},
    {"deepseek", "DEEPSEEK_RPM"},       {"openrouter", "OPENROUTER_RPM"}, {"compatible", "OPENAI_COMPAT_RPM"},
    {"local", "LOCAL_LLM_RPM"},
};

// Held across both lookup and replacement in LimitedClient, so two threads asking for a new key
// get the same limiter.
std::mutex g_registry_mu;
std::map<std::string, std::shared_ptr<Limiter>, std::less<>>& Registry() {
  static auto* m = new std::map<std::string, std::shared_ptr<Limiter>, std::less<>>();  // lives for the process
  return *m;
}

// Go's form of the method in client errors: "Post".
std::string GoMethod(std::string_view m) {
  std::string out;
  for (size_t i = 0; i < m.size(); ++i) {
    // toupper and tolower are undefined for negative values, which a plain char can hold.
    auto c = static_cast<unsigned char>(m[i]);
    out.push_back(static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c)));
  }
  return out;
}

}  // namespace

std::string_view RateLimitVar(std::string_view provider) {
  for (const auto& row : kRateLimitVars) {
    if (row.provider == provider) return row.var;
  }
  return {};
}

// At least 1 is required by Wait: with 0 it would find no room in an empty window and then read
// the front of an empty deque.
Limiter::Limiter(int per_minute, NowFunc now, SleepFunc sleep)
    : per_minute_(per_minute < 1 ? 1 : per_minute), now_(std::move(now)), sleep_(std::move(sleep)) {
  if (!now_) now_ = [] { return Clock::now(); };
  if (!sleep_) {
    // WaitFor is true when the context ended, while SleepFunc is true when the full time passed,
    // hence the negation.
    sleep_ = [](const Context& ctx, Clock::duration d) {
      return !ctx.WaitFor(std::chrono::duration_cast<base::Duration>(d));
    };
  }
}

bool Limiter::TakeTurn(const Context& ctx) {
  // Registered before the lock is taken: a context already ended runs the
  // callback at once, on this thread.
  auto reg = WakeOnDone(ctx, mu_, turned_);
  std::unique_lock lock(mu_);
  turned_.wait(lock, [&] { return !busy_ || ctx.Done(); });
  // Checked even when the turn is free, so an ended context does not take it.
  if (ctx.Done()) return false;
  busy_ = true;
  return true;
}

void Limiter::GiveTurn() {
  std::lock_guard lock(mu_);
  busy_ = false;
  // Waking just one waiter could pick one whose context has ended; it would leave without the turn
  // and the others would sleep on.
  turned_.notify_all();
}

bool Limiter::Wait(const Context& ctx) {
  if (!TakeTurn(ctx)) return false;
  // Gives the turn back on every return below, a cancelled sleep included.
  struct Release {
    Limiter* l;
    ~Release() { l->GiveTurn(); }
  } release{this};
  while (!ctx.Done()) {
    const auto now = now_();
    // A start exactly one window old no longer counts.
    while (!starts_.empty() && starts_.front() <= now - window_) starts_.pop_front();
    if (static_cast<int>(starts_.size()) < per_minute_) {
      starts_.push_back(now);
      return true;
    }
    // Sleeps until the oldest start leaves the window: with limit 2, starts at 0 and 1 and now at
    // 2, that is 0 + 60 - 2 = 58 seconds. The loop then reads the clock again and drops the start
    // at 0.
    if (!sleep_(ctx, starts_.front() + window_ - now)) return false;
  }
  return false;
}

Result<net::ClientResponse> Client::Do(const Context& ctx, net::ClientRequest req) const {
  if (req.timeout.count() <= 0) req.timeout = kExchangeLimit;
  // Just `ctx` bounds this wait; the request's timeout is handed on to the HTTP client afterwards.
  if (limiter_ && !limiter_->Wait(ctx)) {
    std::string_view url = req.url;
    url = url.substr(0, url.find_first_of("?#"));  // a query may carry a token
    Error why = ctx.Err().value_or(Error(ErrCanceled));
    std::string msg = fmt::format("{} \"{}\": {}", GoMethod(req.method.empty() ? "GET" : req.method), url, why.Message());
    // The new error keeps its kind, so callers can still tell a passed deadline from a
    // cancellation with Is.
    return Fail(Is(why, ErrDeadlineExceeded) ? Error(msg, ErrDeadlineExceeded) : Error(msg, ErrCanceled));
  }
  return http_.Do(ctx, req);
}

Client LimitedClient(std::string_view road_key, int per_minute) {
  std::lock_guard lock(g_registry_mu);
  auto& reg = Registry();
  auto it = reg.find(road_key);
  if (it == reg.end() || it->second->PerMinute() != per_minute) {
    auto limiter = std::make_shared<Limiter>(per_minute);
    if (it == reg.end()) {
      reg.emplace(std::string(road_key), limiter);
    } else {
      it->second = limiter;
    }
    return Client(std::move(limiter));
  }
  return Client(it->second);
}

Result<Client> ClientFor(std::string_view provider) {
  std::string_view var = RateLimitVar(provider);
  if (var.empty()) return Client();
  const char* raw = std::getenv(std::string(var).c_str());
  std::string value = raw == nullptr ? std::string() : base::TrimSpace(raw);
  if (value.empty()) return Client();
  // Parsed as 64 bits so that a value too big for int, such as 3000000000, is accepted and capped
  // at 2147483647 below instead of wrapping.
  auto n = base::ParseInt(value, 10, 64);
  if (!n || *n <= 0) {
    return Failf("{} must be a whole number of requests per minute, got {}", var, base::Quote(raw == nullptr ? "" : raw));
  }
  // A limit past what a minute can hold is no limit in practice.
  return LimitedClient(provider, static_cast<int>(std::min<int64_t>(*n, std::numeric_limits<int>::max())));
}

}  // namespace qvl::ratelimit
