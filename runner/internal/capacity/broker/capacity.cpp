/*
 * Holds the quota breakers, the choice of a connection for a run, and the JSON forms of both
 * sides. A reported failure opens a breaker, Decorate copies an open breaker onto a snapshot as
 * its health, and Decide turns such a snapshot away. The router does not ask Capacity itself, so
 * snapshots must be decorated before they are routed. Decide also does not count the run it
 * places: the caller reserves the connection and releases it afterwards, and those counts lower
 * the connection's score in later decisions.
 */
#include "runner/internal/capacity/broker/capacity.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::broker {

namespace {

using base::Json;

std::string rfc(const base::Time& t) { return base::FormatRFC3339Nano(t.UTC()); }

// An empty string leaves the key out altogether, so readers must treat a missing key as empty.
void putStr(Json& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

}  // namespace

// The list order is the key order. Key entries are written even when empty; OmitEmpty entries
// vanish.
constexpr auto kPoolFields = base::JsonFields(
    base::Key("id", &QuotaPool::ID), base::OmitEmpty("bucketId", &QuotaPool::BucketID),
    base::OmitEmpty("label", &QuotaPool::Label),
    base::OmitEmpty("windowDurationMins", &QuotaPool::WindowDurationMins), base::Key("kind", &QuotaPool::Kind),
    base::Key("unit", &QuotaPool::Unit), base::OmitEmpty("limit", &QuotaPool::Limit),
    base::OmitEmpty("remaining", &QuotaPool::Remaining), base::OmitEmpty("resetsAt", &QuotaPool::ResetsAt).InUTC(),
    base::Key("state", &QuotaPool::State), base::Key("source", &QuotaPool::Source),
    base::Key("confidence", &QuotaPool::Confidence), base::Key("observedAt", &QuotaPool::ObservedAt).InUTC());

Json ToJSON(const QuotaPool& p) { return base::EncodeFields(p, kPoolFields); }

Json ToJSON(const ProviderQuotaInfo& i) {
  Json o = Json::object();
  putStr(o, "planType", i.PlanType);
  // Tests whether a value was reported, not what it is: a reported false is written, while an
  // unreported one leaves no key.
  if (i.OrdinaryUsageAllowed) o["ordinaryUsageAllowed"] = *i.OrdinaryUsageAllowed;
  if (i.SpendControlReached) o["spendControlReached"] = *i.SpendControlReached;
  putStr(o, "rateLimitReachedType", i.RateLimitReachedType);
  if (i.ResetCreditsAvailable) o["resetCreditsAvailable"] = *i.ResetCreditsAvailable;
  if (i.Credits) {
    Json c = Json::object();
    c["hasCredits"] = i.Credits->HasCredits;
    c["unlimited"] = i.Credits->Unlimited;
    putStr(c, "balance", i.Credits->Balance);
    o["credits"] = std::move(c);
  }
  if (i.IndividualLimit) {
    Json l = Json::object();
    putStr(l, "limit", i.IndividualLimit->Limit);
    putStr(l, "used", i.IndividualLimit->Used);
    // Written whenever a limit was reported, so 0 percent left stays visible.
    l["remainingPercent"] = i.IndividualLimit->RemainingPercent;
    if (i.IndividualLimit->ResetsAt) l["resetsAt"] = rfc(*i.IndividualLimit->ResetsAt);
    o["individualLimit"] = std::move(l);
  }
  return o;
}

// The pools key stays even with no pools, whereas the cooldown keys appear only on a snapshot that
// carries a cooldown.
constexpr auto kSnapshotFields = base::JsonFields(
    base::Key("connectionId", &ProviderSnapshot::ConnectionID),
    base::OmitEmpty("accountId", &ProviderSnapshot::AccountID),
    base::OmitEmpty("account", &ProviderSnapshot::Account), base::Key("provider", &ProviderSnapshot::Provider),
    base::Key("adapter", &ProviderSnapshot::Adapter), base::Key("authMode", &ProviderSnapshot::AuthMode),
    base::Key("installed", &ProviderSnapshot::Installed),
    base::Key("authenticated", &ProviderSnapshot::Authenticated),
    base::OmitEmpty("version", &ProviderSnapshot::Version), base::Key("health", &ProviderSnapshot::Health),
    base::OmitEmpty("cooldownUntil", &ProviderSnapshot::CooldownUntil).InUTC(),
    base::OmitEmpty("cooldownWhy", &ProviderSnapshot::CooldownWhy), base::Key("pools", &ProviderSnapshot::Pools),
    base::OmitEmpty("quotaInfo", &ProviderSnapshot::QuotaInfo),
    base::OmitEmpty("quotaWhy", &ProviderSnapshot::QuotaWhy),
    base::OmitEmpty("quotaRetryAt", &ProviderSnapshot::QuotaRetryAt).InUTC(),
    base::Key("source", &ProviderSnapshot::Source), base::Key("confidence", &ProviderSnapshot::Confidence),
    base::Key("observedAt", &ProviderSnapshot::ObservedAt).InUTC());

Json ToJSON(const ProviderSnapshot& s) { return base::EncodeFields(s, kSnapshotFields); }

bool IsQuotaSignal(std::string_view text) {
  const std::string lower = base::ToLower(text);
  // Sought as plain substrings of the lowered text, so an entry with a capital letter could not
  // match.
  for (std::string_view sig : {"429", "rate limit", "rate_limit", "too many requests", "quota", "usage limit",
                               "resource exhausted", "overloaded"}) {
    if (lower.find(sig) != std::string::npos) return true;
  }
  return false;
}

// ---- Capacity ----

bool Capacity::ReportFailure(std::string_view connection, std::string_view text) {
  // Other failures leave before the lock: they neither add a strike nor close an open breaker.
  if (!IsQuotaSignal(text)) return false;
  std::lock_guard lock(mu_);
  auto it = breakers_.find(connection);
  if (it == breakers_.end()) it = breakers_.emplace(std::string(connection), Breaker{}).first;
  Breaker& b = it->second;
  // Strikes before this one: 0 gives 5 minutes, 1 gives 10, 2 gives 20, 3 gives 40. A fourth
  // doubling would be 80, past the cap, so from 4 on it is 60.
  const int n = b.strikes;
  ++b.strikes;
  // 5 minutes doubled per earlier strike, at most the hour; a shift that
  // would leave the range is the full hour too.
  base::Duration cool = kMaxCooldown;
  if (n < 4) cool = kBaseCooldown * (int64_t{1} << n);
  // Counted from now and replacing the earlier end, not added to it. Strikes outlive the
  // cool-down, so a failure after it has run out still doubles.
  b.until = clock_().Add(cool);
  // The reason is shown to the person's apps and in routing decisions: a
  // key the failed run printed is masked and controls made visible before
  // it is cut, and the cut never ends inside a character.
  std::string why = base::TrimSpace(term::Visible(secretmask::Mask(base::TrimSpace(text)).text));
  why.resize(base::CharStart(why, kMaxWhy));
  b.why = std::move(why);
  return true;
}

void Capacity::ReportSuccess(std::string_view connection) {
  std::lock_guard lock(mu_);
  // Erasing drops the strikes too, so the next quota failure starts again at 5 minutes. An unknown
  // connection is left alone.
  if (auto it = breakers_.find(connection); it != breakers_.end()) breakers_.erase(it);
}

ProviderSnapshot Capacity::Decorate(ProviderSnapshot s) const {
  Breaker b;
  {
    std::lock_guard lock(mu_);
    auto it = breakers_.find(s.ConnectionID);
    if (it == breakers_.end()) return s;
    // Copied out so that the clock and the snapshot are handled without the lock.
    b = it->second;
  }
  // At the exact end the breaker no longer applies. A health other than "ready" is kept, so a
  // cooldown does not hide a needed login.
  if (!clock_().Before(b.until) || s.Health != "ready") return s;
  s.Health = "cooldown";
  s.CooldownUntil = b.until;
  s.CooldownWhy = b.why;
  return s;
}

// ---- Router ----

Json ToJSON(const WorkIntent& i) {
  Json o = Json::object();
  putStr(o, "latency", i.Latency);
  if (!i.ProviderAllowlist.empty()) o["providerAllowlist"] = Json(i.ProviderAllowlist);
  putStr(o, "overage", i.Overage);
  return o;
}

Json ToJSON(const RouteDecision& d) {
  Json o = Json::object();
  o["id"] = d.ID;
  o["mode"] = d.Mode;
  o["intent"] = ToJSON(d.Intent);
  Json cands = Json::array();
  for (const auto& c : d.Candidates) {
    Json j = Json::object();
    j["connectionId"] = c.ConnectionID;
    putStr(j, "driver", c.Driver);
    j["score"] = c.Score;
    j["selected"] = c.Selected;
    j["rejected"] = c.Rejected;
    j["reason"] = c.Reason;
    cands.push_back(std::move(j));
  }
  o["candidates"] = std::move(cands);
  // This is the driver, not the connection; the chosen connection is the candidate marked
  // selected.
  putStr(o, "selected", d.Selected);
  o["decidedAt"] = rfc(d.DecidedAt);
  return o;
}

std::pair<RouteDecision, std::optional<Error>> Router::Decide(const WorkIntent& intent,
                                                             const std::vector<ProviderSnapshot>& snaps,
                                                             const DriverLookup& lookup) {
  // The default serves the checks and reasons below; the recorded intent keeps its empty value.
  const std::string overage = intent.Overage.empty() ? "never" : intent.Overage;
  const std::unordered_set<std::string> allow(intent.ProviderAllowlist.begin(), intent.ProviderAllowlist.end());
  RouteDecision d;
  d.Intent = intent;
  std::lock_guard lock(mu_);
  // An index, not a score, because an eligible score can be negative: fifth place with three runs
  // gives 100 - 40 - 75 = -15.
  int best = -1;
  for (size_t i = 0; i < snaps.size(); ++i) {
    const ProviderSnapshot& s = snaps[i];
    // Asked for every snapshot, so rejected candidates show their driver too. With no lookup
    // given, none has a driver and nothing can be chosen.
    auto [driver, has_driver] = lookup ? lookup(s.ConnectionID) : std::pair<std::string, bool>{"", false};
    Candidate c{.ConnectionID = s.ConnectionID, .Driver = driver, .Score = 0, .Selected = false, .Rejected = true,
                .Reason = ""};
    // The first check that fails supplies the reason, so a connection outside the allowlist is not
    // reported as needing login.
    if (!allow.empty() && !allow.contains(s.ConnectionID)) {
      c.Reason = "not in the intent's provider allowlist";
    } else if (!s.Installed) {
      c.Reason = "CLI is not installed";
    } else if (!s.Authenticated) {
      c.Reason = "needs login";
    } else if (s.Health == "cooldown") {
      c.Reason = "cooldown";
      if (s.CooldownUntil) c.Reason += " until " + base::Format(s.CooldownUntil->UTC(), "15:04");
      if (!s.CooldownWhy.empty()) c.Reason += ": " + s.CooldownWhy;
    } else if (s.AuthMode == "api_key" && overage != "allowed") {
      c.Reason = "api_key metering rejected: overage=" + overage;
    } else if (!has_driver) {
      c.Reason = "no local driver for this connection";
    } else {
      auto f = inflight_.find(s.ConnectionID);
      const int running = f == inflight_.end() ? 0 : f->second;
      c.Rejected = false;
      // First place with two runs scores 50 and an idle second place 90, so the second wins.
      // Rejected snapshots still use up their place.
      c.Score = 100.0 - 10.0 * static_cast<double>(i) - 25.0 * running;
      c.Reason = fmt::format("ready \u00b7 priority {} \u00b7 {} in flight", i + 1, running);
      // Strictly greater keeps the earlier one on a tie, such as first place with two runs against
      // an idle sixth, both 50.
      if (best < 0 || c.Score > d.Candidates[static_cast<size_t>(best)].Score) best = static_cast<int>(i);
    }
    // Pushed for rejected ones as well, which keeps candidate and snapshot indexes equal; the best
    // index relies on that.
    d.Candidates.push_back(std::move(c));
  }
  // Raised before use, so the first id is "route-1".
  ++counter_;
  d.ID = "route-" + std::to_string(counter_);
  d.DecidedAt = clock_().UTC();
  std::optional<Error> err;
  if (best >= 0) {
    d.Candidates[static_cast<size_t>(best)].Selected = true;
    d.Selected = d.Candidates[static_cast<size_t>(best)].Driver;
  } else {
    std::string list;
    if (d.Candidates.empty()) {
      list = "no provider connections are known";
    } else {
      std::vector<std::string> parts;
      for (const auto& c : d.Candidates) parts.push_back(c.ConnectionID + " \u2014 " + c.Reason);
      list = base::Join(parts, "; ");
    }
    err = Error("no eligible provider connection: " + list);
  }
  // Failed decisions are stored too, so their reasons can be looked up by id.
  decisions_[d.ID] = d;
  order_.push_back(d.ID);
  // The queue and the map must shrink together: the 201st decision drops the oldest from both. The
  // map goes first because its key is read from the queue's front.
  while (order_.size() > kKeep) {
    decisions_.erase(order_.front());
    order_.pop_front();
  }
  return {std::move(d), std::move(err)};
}

void Router::Reserve(std::string_view connection) {
  std::lock_guard lock(mu_);
  auto it = inflight_.find(connection);
  if (it == inflight_.end()) it = inflight_.emplace(std::string(connection), 0).first;
  // Two decisions made before either run is reserved see the same count and may pick the same
  // connection.
  ++it->second;
}

void Router::Release(std::string_view connection) {
  std::lock_guard lock(mu_);
  auto it = inflight_.find(connection);
  if (it == inflight_.end()) it = inflight_.emplace(std::string(connection), 0).first;
  // A surplus release is dropped, since a negative count would raise the connection's score above
  // that of an idle one.
  if (it->second > 0) --it->second;
}

int Router::InFlight(std::string_view connection) const {
  std::lock_guard lock(mu_);
  auto it = inflight_.find(connection);
  return it == inflight_.end() ? 0 : it->second;
}

std::optional<RouteDecision> Router::Decision(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = decisions_.find(id);
  if (it == decisions_.end()) return std::nullopt;
  // A copy, so it stays valid after the decision is pushed out. An id that was pushed out reads
  // like one that never existed.
  return it->second;
}

}  // namespace qvl::broker
