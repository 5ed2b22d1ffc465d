// Capacity breakers and the connection router.
//
// A connection is one way of reaching a provider: "claude-cli", "codex-cli",
// "google-cli", "grok-cli", "opencode-local", and for a stored account with a
// home folder of its own the program's connection, ":" and the account id.
// `Capacity` keeps one breaker per connection: a failure whose text reads
// like a quota signal cools the connection down (5 minutes, doubled per
// earlier strike, at most an hour); the next success closes it. `Router`
// picks the connection that answers an automatic run from the current
// snapshots, explains every candidate it turned away, and counts the runs in
// flight per connection.
//
//   broker::Capacity capacity;
//   broker::Router router;
//   std::vector<broker::ProviderSnapshot> snaps = ...;      // decorated by capacity
//   auto d = router.Decide({.Latency = "background"}, snaps, lookup);
//   if (!d) ...   // "no eligible provider connection: claude-cli — cooldown until 14:05: 429"
//   router.Reserve(conn);  ...  router.Release(conn);
//   capacity.ReportFailure(conn, "429 Too Many Requests");  // true: cooling down
//
// Both guard their state with one mutex; everything lives in memory only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::broker {

// One pool of a provider's quota.
struct QuotaPool {
  std::string ID;
  std::string BucketID;                      // `bucketId`, left out when empty
  std::string Label;                         // left out when empty
  std::optional<int> WindowDurationMins;     // `windowDurationMins`
  std::string Kind;
  std::string Unit;                          // "percent" for pools read from providers
  std::optional<double> Limit;
  std::optional<double> Remaining;
  std::optional<base::Time> ResetsAt;        // `resetsAt`
  std::string State;                         // "ready", "low", "exhausted", "unknown"
  std::string Source;
  double Confidence = 0;
  base::Time ObservedAt;                     // `observedAt`
};

// Credits a provider reported.
struct ProviderQuotaCredits {
  bool HasCredits = false;
  bool Unlimited = false;
  std::string Balance;
};

// A spend limit a provider reported.
struct ProviderQuotaSpendLimit {
  std::string Limit;
  std::string Used;
  double RemainingPercent = 0;
  std::optional<base::Time> ResetsAt;
};

// Extra account facts a provider reported; carried for clients.
struct ProviderQuotaInfo {
  std::string PlanType;
  std::optional<bool> OrdinaryUsageAllowed;
  std::optional<bool> SpendControlReached;
  std::string RateLimitReachedType;
  std::optional<int> ResetCreditsAvailable;
  std::optional<ProviderQuotaCredits> Credits;
  std::optional<ProviderQuotaSpendLimit> IndividualLimit;
};

// The state of one connection at one moment.
struct ProviderSnapshot {
  std::string ConnectionID;
  std::string AccountID;  // left out when empty
  std::string Account;    // left out when empty
  std::string Provider;
  std::string Adapter;
  std::string AuthMode;   // "subscription", "api_key" or "unknown"
  bool Installed = false;
  bool Authenticated = false;
  std::string Version;    // left out when empty
  std::string Health;     // "ready", "needs_login", "unavailable", "cooldown"
  std::optional<base::Time> CooldownUntil;
  std::string CooldownWhy;
  std::vector<QuotaPool> Pools;
  std::optional<ProviderQuotaInfo> QuotaInfo;
  std::string QuotaWhy;
  std::optional<base::Time> QuotaRetryAt;
  std::string Source;
  double Confidence = 0;
  base::Time ObservedAt;
};

// The JSON forms, keys in field order, optional keys left out.
[[nodiscard]] base::Json ToJSON(const QuotaPool& p);
[[nodiscard]] base::Json ToJSON(const ProviderQuotaInfo& i);
[[nodiscard]] base::Json ToJSON(const ProviderSnapshot& s);

// True when `text`, lower-cased, holds "429", "rate limit", "rate_limit",
// "too many requests", "quota", "usage limit", "resource exhausted" or
// "overloaded".
[[nodiscard]] bool IsQuotaSignal(std::string_view text);

// The per-connection breakers.
class Capacity {
 public:
  using Clock = std::function<base::Time()>;
  // The first cool-down; each earlier strike since the last success doubles it.
  static constexpr base::Duration kBaseCooldown = std::chrono::minutes(5);
  // The longest cool-down.
  static constexpr base::Duration kMaxCooldown = std::chrono::minutes(60);
  // The longest reason kept.
  static constexpr size_t kMaxWhy = 200;

  explicit Capacity(Clock clock = base::Time::Now) : clock_(std::move(clock)) {}

  // Opens the connection's breaker when `text` is a quota signal and says
  // so; any other text changes nothing. The reason kept is `text` masked,
  // its controls made visible, cut to kMaxWhy bytes on a whole character.
  bool ReportFailure(std::string_view connection, std::string_view text);
  // Forgets the connection's breaker, strikes and all.
  void ReportSuccess(std::string_view connection);
  // `s`, marked "cooldown" with the breaker's end and reason when its
  // connection's breaker is open and its health is exactly "ready".
  [[nodiscard]] ProviderSnapshot Decorate(ProviderSnapshot s) const;

 private:
  struct Breaker {
    int strikes = 0;
    base::Time until;
    std::string why;
  };
  mutable std::mutex mu_;
  Clock clock_;
  std::map<std::string, Breaker, std::less<>> breakers_;
};

// What a caller wants of a route.
struct WorkIntent {
  std::string Latency;                         // recorded; does not change the choice
  std::vector<std::string> ProviderAllowlist;  // connection ids; empty admits all
  std::string Overage;                         // "never" when empty; "allowed" admits api_key
};

// One connection the router considered.
struct Candidate {
  std::string ConnectionID;
  std::string Driver;  // left out when empty
  double Score = 0;
  bool Selected = false;
  bool Rejected = false;
  std::string Reason;
};

// One routing decision, kept under its id.
struct RouteDecision {
  std::string ID;  // "route-%d"
  std::string Mode = "auto";
  WorkIntent Intent;
  std::vector<Candidate> Candidates;
  std::string Selected;  // the chosen candidate's driver; left out when none
  base::Time DecidedAt;
};

[[nodiscard]] base::Json ToJSON(const WorkIntent& i);
[[nodiscard]] base::Json ToJSON(const RouteDecision& d);

// The router of automatic runs.
class Router {
 public:
  // A connection id to the driver that serves it and whether there is one.
  using DriverLookup = std::function<std::pair<std::string, bool>(std::string_view connection)>;
  using Clock = std::function<base::Time()>;
  // Decisions kept for later lookup.
  static constexpr size_t kKeep = 200;

  explicit Router(Clock clock = base::Time::Now) : clock_(std::move(clock)) {}

  // Scores the snapshots in order (100, minus 10 per place, minus 25 per
  // run in flight) among the eligible ones and picks the best, the earlier
  // on a tie. The decision is kept and handed back even with the error
  // "no eligible provider connection: %s". `lookup` runs under the
  // router's lock and must not call back into it.
  [[nodiscard]] std::pair<RouteDecision, std::optional<Error>> Decide(const WorkIntent& intent,
                                                                      const std::vector<ProviderSnapshot>& snaps,
                                                                      const DriverLookup& lookup);
  // One run more in flight on the connection.
  void Reserve(std::string_view connection);
  // One run fewer, never below zero.
  void Release(std::string_view connection);
  // The runs in flight on the connection.
  [[nodiscard]] int InFlight(std::string_view connection) const;
  // A kept decision.
  [[nodiscard]] std::optional<RouteDecision> Decision(std::string_view id) const;

 private:
  mutable std::mutex mu_;
  Clock clock_;
  int64_t counter_ = 0;
  std::deque<std::string> order_;
  std::map<std::string, RouteDecision, std::less<>> decisions_;
  std::map<std::string, int, std::less<>> inflight_;
};

}  // namespace qvl::broker
