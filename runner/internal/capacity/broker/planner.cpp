/*
 * Plans work against the quota pools of provider connections and records reservations that hold
 * part of a pool, in a JSON journal with a second file for quota conditions. Request bodies and
 * stored rows go through the same strict object reader, which checks names and kinds, while ranges
 * are checked later by the code that uses the values. A plan estimates tokens, picks the pools of
 * the model, subtracts held claims and collects reasons; a reservation goes through only when no
 * reason is left and the journal has been written. OpenPlanner takes a file lock before it reads
 * either file, and Close gives it up. The public methods take mu_ and then call private helpers
 * that expect it to be held, so a helper must not lock again.
 */
#include "runner/internal/capacity/broker/planner.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"

namespace qvl::broker {

namespace {

using base::Json;

// 64 * 2^20 = 67,108,864 bytes, applied at open to the journal and to the conditions file
// separately.
constexpr size_t kMaxJournalFile = size_t{64} << 20;
constexpr std::string_view kTempPattern = ".reservations-*";

std::string planLower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char above 0x7f may have. The change is byte by byte, so multi-byte letters are
  // not folded as letters.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool planBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// substr clamps the length, so a text shorter than the prefix just compares unequal.
bool planStartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The NUL keeps pairs apart that would otherwise join to the same text: ("ab", "c") and ("a",
// "bc") get different keys. This holds because ValidateCondition refuses a NUL inside either part.
std::string conditionKey(std::string_view conn, std::string_view pool) {
  std::string k(conn);
  k.push_back('\0');
  k.append(pool);
  return k;
}

// Converting to UTC first makes the stored text independent of the zone the time came with.
Json planTime(base::Time t) { return Json(base::FormatRFC3339Nano(t.UTC())); }

Json claimJSON(const Claim& c) { return Json{{"poolId", c.PoolID}, {"unit", c.Unit}, {"amount", c.Amount}}; }

// Writes the same seven names that requestFrom accepts for a reservation. A name added here but
// not there, or to the list in reservationFrom, would make the next open of the journal fail on an
// unknown field.
void requestFields(Json& o, const ReservationRequest& r) {
  o["connectionId"] = r.ConnectionID;
  o["model"] = r.Model;
  o["scenario"] = Json{{"inputPerTurn", r.Scenario.InputPerTurn},
                       {"outputPerTurn", r.Scenario.OutputPerTurn},
                       {"turns", r.Scenario.Turns}};
  Json claims = Json::array();
  for (const auto& c : r.Claims) claims.push_back(claimJSON(c));
  o["claims"] = std::move(claims);
  o["requestId"] = r.RequestID;
  o["taskId"] = r.TaskID;
  o["ttlSeconds"] = r.TTLSeconds;
}

// A strict reader of one object: every key must be known, and each read
// checks the value's kind.
class PlanFields {
 public:
  // Names are checked before any value is read, so an unknown key fails the object even if its
  // value is null. The reader keeps a reference to the value, which must therefore outlive it.
  PlanFields(const Json& v, std::string_view what, std::initializer_list<std::string_view> known) : v_(v), what_(what) {
    if (!v.is_object()) {
      err_ = std::string(what) + " must be a JSON object";
      return;
    }
    for (const auto& [k, _] : v.as_object()) {
      if (std::find(known.begin(), known.end(), k) == known.end()) {
        err_ = "json: unknown field \"" + k + "\"";
        return;
      }
    }
  }
  // Once an error is set, this returns nullptr for any key, which turns the later reads into
  // no-ops. A missing key and an explicit null look the same to the caller, and the target then
  // keeps the value it had.
  const Json* get(std::string_view k) {
    if (!err_.empty()) return nullptr;
    const Json* m = v_.find(k);
    return (m == nullptr || m->is_null()) ? nullptr : m;
  }
  void str(std::string_view k, std::string& out) {
    // The void cast gives both arms of the conditional the same type, since bad() returns nothing.
    if (const Json* m = get(k)) m->is_string() ? void(out = m->as_string()) : bad(k);
  }
  void integer(std::string_view k, int64_t& out) {
    if (const Json* m = get(k)) m->is_integer() ? void(out = m->as_int()) : bad(k);
  }
  // The optional stays empty for a missing field, so the caller can tell "not given" from 0.
  void integer(std::string_view k, std::optional<int64_t>& out) {
    if (const Json* m = get(k)) m->is_integer() ? void(out = m->as_int()) : bad(k);
  }
  void number(std::string_view k, double& out) {
    if (const Json* m = get(k)) m->is_number() ? void(out = m->as_double()) : bad(k);
  }
  void number(std::string_view k, std::optional<double>& out) {
    if (const Json* m = get(k)) m->is_number() ? void(out = m->as_double()) : bad(k);
  }
  void time(std::string_view k, base::Time& out) {
    if (const Json* m = get(k)) {
      // A value that is not a string is turned into a failed result, so wrong kind and unreadable
      // text both end in the one bad() call below.
      auto t = m->is_string() ? base::ParseRFC3339(m->as_string()) : Result<base::Time>(Fail(Error("")));
      t ? void(out = *t) : bad(k);
    }
  }
  void time(std::string_view k, std::optional<base::Time>& out) {
    if (get(k) == nullptr) return;
    base::Time t;
    time(k, t);
    // After a failed parse this stores a default time, but the error is already set, so done()
    // makes the caller drop the whole object.
    out = t;
  }
  // Keeps the first error only; later ones would often be consequences of it.
  void bad(std::string_view k) {
    if (err_.empty()) err_ = "json: cannot read field \"" + std::string(k) + "\" of " + what_;
  }
  // The read methods report nothing themselves, so each user must call this before it trusts the
  // fields it filled.
  Result<> done() const {
    if (!err_.empty()) return Fail(Error(err_));
    return {};
  }

 private:
  const Json& v_;
  std::string what_;
  // Empty means no failure so far; this text is both the message and the flag that get() tests.
  std::string err_;
};

// A null pointer stands for a missing list, a null value or an earlier error in the caller's
// reader. It gives an empty list here, and in the last case the caller's own done() still reports
// the error. Whether amounts are positive is decided in planLocked.
Result<std::vector<Claim>> claimsFrom(const Json* v) {
  std::vector<Claim> out;
  if (v == nullptr) return out;
  if (!v->is_array()) return Fail(Error("json: claims must be a list"));
  for (const auto& e : v->as_array()) {
    Claim c;
    PlanFields f(e, "claim", {"poolId", "unit", "amount"});
    f.str("poolId", c.PoolID);
    f.str("unit", c.Unit);
    f.number("amount", c.Amount);
    if (auto ok = f.done(); !ok) return Fail(ok.error());
    out.push_back(std::move(c));
  }
  return out;
}

// Reads both body kinds. The flag chooses the list of known names, so a plan body that carries
// requestId, taskId or ttlSeconds is refused as having an unknown field.
Result<ReservationRequest> requestFrom(const Json& v, bool reservation) {
  ReservationRequest r;
  PlanFields f = reservation ? PlanFields(v, "reservation",
                                  {"connectionId", "model", "scenario", "claims", "requestId", "taskId", "ttlSeconds"})
                         : PlanFields(v, "plan", {"connectionId", "model", "scenario", "claims"});
  f.str("connectionId", r.ConnectionID);
  f.str("model", r.Model);
  // A bad scenario returns its own error at once. If the outer object already failed, get() gives
  // nullptr, this step is skipped and done() reports the outer error.
  if (const Json* s = f.get("scenario")) {
    auto sc = ScenarioFrom(*s);
    if (!sc) return Fail(sc.error());
    r.Scenario = *sc;
  }
  auto claims = claimsFrom(f.get("claims"));
  if (!claims) return Fail(claims.error());
  r.Claims = std::move(*claims);
  if (reservation) {
    f.str("requestId", r.RequestID);
    f.str("taskId", r.TaskID);
    f.integer("ttlSeconds", r.TTLSeconds);
  }
  if (auto ok = f.done(); !ok) return Fail(ok.error());
  return r;
}

// Reads a journal row in two passes over the same object, because requestFrom would refuse the
// names that only a stored row has.
Result<Reservation> reservationFrom(const Json& v) {
  if (!v.is_object()) return Fail(Error("reservation must be a JSON object"));
  Json req = Json::object();
  Reservation row;
  std::string closed;
  // Unknown names are copied too, so that requestFrom rejects them; only the five row fields are
  // held back for the second pass.
  for (const auto& [k, m] : v.as_object()) {
    if (k == "state" || k == "createdAt" || k == "expiresAt" || k == "closedAt" || k == "actualTokens") continue;
    req[k] = m;
  }
  auto r = requestFrom(req, true);
  if (!r) return Fail(r.error());
  row.Request = std::move(*r);
  // The request names are listed again so that this pass does not take them for unknown ones;
  // their values were read above.
  PlanFields f(v, "reservation",
           {"connectionId", "model", "scenario", "claims", "requestId", "taskId", "ttlSeconds", "state", "createdAt",
            "expiresAt", "closedAt", "actualTokens"});
  f.str("state", row.State);
  f.time("createdAt", row.CreatedAt);
  f.time("expiresAt", row.ExpiresAt);
  f.time("closedAt", row.ClosedAt);
  f.integer("actualTokens", row.ActualTokens);
  if (auto ok = f.done(); !ok) return Fail(ok.error());
  return row;
}

// Writes `data` over `path` through a `.reservations-*` temporary.
Result<> planWriteAtomic(const std::string& path, std::string_view data) {
  // The directory is made on each write, not just at open. Modes 0700 and 0600 leave directory and
  // file to the owner alone.
  if (auto made = base::MkdirAll(base::Dir(path), 0700); !made) return made;
  return base::WriteFileAtomic(path, data, 0600, kTempPattern);
}

// A journal "r.json" keeps its conditions in "r.json.conditions" and its lock in "r.json.lock".
std::string conditionsPath(const std::string& journal) { return journal + ".conditions"; }

std::string conditionsBytes(const std::map<std::string, QuotaCondition>& conds) {
  // Starting from an object matters for an empty map: it is written as an empty object, which
  // decodeConditions accepts, while null is refused.
  Json obj = Json::object();
  for (const auto& [k, c] : conds) obj[k] = ToJSON(c);
  return base::Marshal(obj);
}

// One bad entry refuses the whole text. It serves both the open and SetCondition, so what is kept
// in memory has passed the same checks either way.
Result<std::map<std::string, QuotaCondition>> decodeConditions(std::string_view data) {
  auto v = base::Unmarshal(data);
  if (!v) return Fail(v.error());
  if (v->is_null() || !v->is_object() || v->as_object().size() > kMaxConditions) {
    return Fail(Error("invalid quota conditions journal"));
  }
  std::map<std::string, QuotaCondition> out;
  for (const auto& [k, m] : v->as_object()) {
    auto c = QuotaConditionFrom(m);
    // The key must equal the one rebuilt from the entry's own fields, so a condition cannot sit
    // under another pool's key. The order matters too: c is tested before it is dereferenced.
    if (!c || !ValidateCondition(*c) || k != conditionKey(c->ConnectionID, c->PoolID)) {
      return Fail(Error("invalid quota condition"));
    }
    out[k] = std::move(*c);
  }
  return out;
}

// Expiry is worked out when a row is shown and is not stored; in the journal the row stays "held".
// The end itself counts as expired: a 30 second hold made at 12:00:00 shows "expired" from
// 12:00:30 on.
std::string shownState(const Reservation& r, base::Time now) {
  if (r.State == "held" && !r.ExpiresAt.After(now)) return "expired";
  return r.State;
}

bool planFinite(double v) { return std::isfinite(v); }

}  // namespace

// ---- JSON forms ----

Json ToJSON(const TokenEstimate& e) {
  return Json{{"inputTokens", e.InputTokens},
              {"outputTokens", e.OutputTokens},
              {"planningTokens", e.PlanningTokens},
              {"source", "scenario_estimate"},
              {"quotaConversion", "unknown: subscription percentages cannot be converted to tokens"}};
}

// Serves as the journal form as well, so it writes State as it stands. Callers that want the
// expired state shown must put it into a copy first, as Reserve and Reservations do.
Json ToJSON(const Reservation& r) {
  Json o = Json::object();
  requestFields(o, r.Request);
  o["state"] = r.State;
  o["createdAt"] = planTime(r.CreatedAt);
  o["expiresAt"] = planTime(r.ExpiresAt);
  if (r.ClosedAt) o["closedAt"] = planTime(*r.ClosedAt);
  if (r.ActualTokens) o["actualTokens"] = *r.ActualTokens;
  return o;
}

Json ToJSON(const PoolAvailability& a) {
  Json o = Json::object();
  if (a.Pacing) {
    o["pacing"] = Json{{"secondsUntilReset", a.Pacing->SecondsUntilReset},
                       {"perHour", a.Pacing->PerHour},
                       {"perDay", a.Pacing->PerDay},
                       {"source", "linear_planning_estimate"}};
  }
  // The pool's own fields are laid flat into the result. The named value keeps them alive during
  // the loop, and the fields set after it win if a name occurs twice.
  const Json pool = ToJSON(a.Pool);
  for (const auto& [k, v] : pool.as_object()) o[k] = v;
  o["held"] = a.Held;
  if (a.Available) o["available"] = *a.Available;
  o["fresh"] = a.Fresh;
  return o;
}

Json ToJSON(const QuotaCondition& c) {
  Json o = Json{{"connectionId", c.ConnectionID}, {"poolId", c.PoolID},         {"label", c.Label},
                {"sourceUrl", c.SourceURL},       {"startsAt", planTime(c.StartsAt)}, {"endsAt", planTime(c.EndsAt)},
                {"limitMultiplier", c.LimitMultiplier}, {"discountPercent", c.DiscountPercent}};
  // The test is for presence, not value, so a base limit of 0 is still written and reads back as 0
  // instead of as missing.
  if (c.BaseLimit) o["baseLimit"] = *c.BaseLimit;
  if (!c.LimitUnit.empty()) o["limitUnit"] = c.LimitUnit;
  if (c.BaseCost) o["baseCost"] = *c.BaseCost;
  if (!c.Currency.empty()) o["currency"] = c.Currency;
  return o;
}

// Adds to the plain condition form. The added names are unknown to QuotaConditionFrom, so this
// output cannot be sent back as a condition unchanged.
Json ToJSON(const ConditionProjection& p) {
  Json o = ToJSON(p.Condition);
  o["state"] = p.State;
  o["source"] = "user_estimate";
  if (p.EstimatedLimit) o["estimatedLimit"] = *p.EstimatedLimit;
  if (p.EstimatedCost) o["estimatedCost"] = *p.EstimatedCost;
  return o;
}

Json ToJSON(const WorkPlan& p) {
  Json conds = Json::array();
  for (const auto& c : p.Conditions) conds.push_back(ToJSON(c));
  Json pools = Json::array();
  for (const auto& a : p.Pools) pools.push_back(ToJSON(a));
  Json reasons = Json::array();
  for (const auto& r : p.Reasons) reasons.push_back(r);
  return Json{{"conditions", std::move(conds)}, {"estimate", ToJSON(p.Estimate)}, {"pools", std::move(pools)},
              {"canReserve", p.CanReserve},     {"reasons", std::move(reasons)},  {"scope", kPlanScope}};
}

// Checks names and kinds only; the ranges are enforced by EstimateTokens.
Result<TokenScenario> ScenarioFrom(const Json& v) {
  TokenScenario s;
  PlanFields f(v, "scenario", {"inputPerTurn", "outputPerTurn", "turns"});
  f.integer("inputPerTurn", s.InputPerTurn);
  f.integer("outputPerTurn", s.OutputPerTurn);
  f.integer("turns", s.Turns);
  if (auto ok = f.done(); !ok) return Fail(ok.error());
  return s;
}

Result<PlanRequest> PlanRequestFrom(const Json& v) {
  auto r = requestFrom(v, false);
  if (!r) return Fail(r.error());
  return PlanRequest{r->ConnectionID, r->Model, r->Scenario, r->Claims};
}

Result<ReservationRequest> ReservationRequestFrom(const Json& v) { return requestFrom(v, true); }

// Accepts any values of the right kind. Callers must run ValidateCondition before they keep the
// result.
Result<QuotaCondition> QuotaConditionFrom(const Json& v) {
  QuotaCondition c;
  PlanFields f(v, "condition",
           {"connectionId", "poolId", "label", "sourceUrl", "startsAt", "endsAt", "limitMultiplier", "discountPercent",
            "baseLimit", "limitUnit", "baseCost", "currency"});
  f.str("connectionId", c.ConnectionID);
  f.str("poolId", c.PoolID);
  f.str("label", c.Label);
  f.str("sourceUrl", c.SourceURL);
  f.time("startsAt", c.StartsAt);
  f.time("endsAt", c.EndsAt);
  f.number("limitMultiplier", c.LimitMultiplier);
  f.number("discountPercent", c.DiscountPercent);
  f.number("baseLimit", c.BaseLimit);
  f.str("limitUnit", c.LimitUnit);
  f.number("baseCost", c.BaseCost);
  f.str("currency", c.Currency);
  if (auto ok = f.done(); !ok) return Fail(ok.error());
  return c;
}

// The allowed states and the range of actualTokens are checked in Planner::Finish, where the row
// is known.
Result<FinishRequest> FinishRequestFrom(const Json& v) {
  FinishRequest f;
  PlanFields fs(v, "finish", {"requestId", "taskId", "state", "actualTokens"});
  fs.str("requestId", f.RequestID);
  fs.str("taskId", f.TaskID);
  fs.str("state", f.State);
  fs.integer("actualTokens", f.ActualTokens);
  if (auto ok = fs.done(); !ok) return Fail(ok.error());
  return f;
}

Result<ConditionRequest> ConditionRequestFrom(const Json& v) {
  ConditionRequest c;
  PlanFields fs(v, "condition body", {"condition", "remove"});
  if (const Json* m = fs.get("condition")) {
    auto cond = QuotaConditionFrom(*m);
    if (!cond) return Fail(cond.error());
    c.Condition = std::move(*cond);
  }
  // PlanFields has no reader for booleans, so the kind is checked here and a wrong one is reported
  // through the same error slot.
  if (const Json* m = fs.get("remove")) m->is_bool() ? void(c.Remove = m->as_bool()) : fs.bad("remove");
  if (auto ok = fs.done(); !ok) return Fail(ok.error());
  return c;
}

// ---- pure pieces ----

Result<TokenEstimate> EstimateTokens(const TokenScenario& s) {
  constexpr int64_t kMax = 10000000;
  // These bounds must come before the multiplications, since they are what rules out overflow. At
  // the limits each product is 10^7 * 10^4 = 10^11, the total 2 * 10^11, and five times that is
  // 10^12, far below the int64_t limit.
  if (s.InputPerTurn < 0 || s.InputPerTurn > kMax || s.OutputPerTurn < 1 || s.OutputPerTurn > kMax || s.Turns < 1 ||
      s.Turns > 10000) {
    return Fail(Error("scenario requires inputPerTurn 0..10000000, outputPerTurn 1..10000000, turns 1..10000"));
  }
  TokenEstimate e;
  e.InputTokens = s.InputPerTurn * s.Turns;
  e.OutputTokens = s.OutputPerTurn * s.Turns;
  const int64_t total = e.InputTokens + e.OutputTokens;
  // Adds a quarter and rounds up in integer arithmetic. Input 1000 and output 201 over 2 turns
  // total 2402; (12010 + 3) / 4 gives 3003 for the exact 3002.5.
  e.PlanningTokens = (total * 5 + 3) / 4;
  return e;
}

// Returns copies of the pools the model draws on, in snapshot order. A connection or model without
// a rule gives an empty list, which planLocked reports as an unknown mapping, so it blocks a
// reservation.
std::vector<QuotaPool> ModelPools(std::string_view model_in, const ProviderSnapshot& snap) {
  const std::string model = planLower(model_in);
  std::vector<QuotaPool> out;
  for (const auto& p : snap.Pools) {
    bool take = false;
    if (snap.ConnectionID == "codex-cli") {
      // A pool labelled with the model's name matches in any letter case. Other gpt- models also
      // draw on the shared "codex" bucket, whereas gpt-5.3-codex-spark gets only pools with its
      // own label.
      take = planLower(p.Label) == model ||
             (model != "gpt-5.3-codex-spark" && planStartsWith(model, "gpt-") && p.BucketID == "codex");
    } else if (snap.ConnectionID == "claude-cli") {
      // The five-hour and seven-day pools apply to each claude- model, and the sonnet and opus
      // families add their own weekly pool. A sonnet model can thus need three claims. A name
      // without the prefix, such as "sonnet", gets no pool.
      if (planStartsWith(model, "claude-")) {
        take = p.BucketID == "five_hour" || p.BucketID == "seven_day" ||
               (p.BucketID == "seven_day_sonnet" && planStartsWith(model, "claude-sonnet-")) ||
               (p.BucketID == "seven_day_opus" && planStartsWith(model, "claude-opus-"));
      }
    } else if (snap.ConnectionID == "google-cli") {
      take = p.BucketID == model;
    }
    if (take) out.push_back(p);
  }
  return out;
}

namespace {

// The parts of an https URL this check needs: a host and no user part.
bool planHTTPSSource(std::string_view u) {
  if (u.size() > 2048) return false;
  constexpr std::string_view kScheme = "https://";
  // The scheme may be in any letter case. A text shorter than the scheme fails this comparison, so
  // the substr below cannot start past the end.
  if (planLower(u.substr(0, kScheme.size())) != kScheme) return false;
  std::string_view rest = u.substr(kScheme.size());
  const size_t end = rest.find_first_of("/?#");
  // When none of the three marks occurs, end is npos and the whole rest is the authority. An @
  // after the first slash is therefore not taken for a user part.
  const std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    return true;
  }
  // Drops a port: "host:443" leaves "host", and ":443" leaves nothing, which the next line
  // refuses.
  host = host.substr(0, host.find(':'));
  if (host.empty()) return false;
  for (char c : u) {
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

// Runs on new conditions and again on stored ones at open, so a stricter rule here makes a file
// with an older, now invalid condition fail to load. Lengths are counted in bytes.
Result<> ValidateCondition(const QuotaCondition& c) {
  if (!planHTTPSSource(c.SourceURL)) return Fail(Error("an HTTPS source URL is required"));
  // NUL is the separator in conditionKey, so it must not occur in either part.
  const bool nul = c.ConnectionID.find('\0') != std::string::npos || c.PoolID.find('\0') != std::string::npos;
  if (nul || planBlank(c.ConnectionID) || c.ConnectionID.size() > 128 || planBlank(c.PoolID) || c.PoolID.size() > 256 ||
      planBlank(c.Label) || c.Label.size() > 160 || c.StartsAt.IsZero() || !c.EndsAt.After(c.StartsAt)) {
    return Fail(Error("connection, pool, label and a finite start/end interval are required"));
  }
  // The finite test is needed because NaN compares false with every bound and would pass the range
  // checks alone.
  if (!planFinite(c.LimitMultiplier) || c.LimitMultiplier <= 0 || c.LimitMultiplier > 100 || !planFinite(c.DiscountPercent) ||
      c.DiscountPercent < 0 || c.DiscountPercent > 100) {
    return Fail(Error("limitMultiplier must be >0..100; discountPercent must be 0..100"));
  }
  if (c.BaseLimit) {
    const double v = *c.BaseLimit;
    // The unit is trimmed and lowered before the comparison, so " Percent " is refused as well.
    if (!planFinite(v) || v < 0 || v > 1e12 || planBlank(c.LimitUnit) || c.LimitUnit.size() > 32 ||
        planLower(base::TrimSpace(c.LimitUnit)) == "percent") {
      return Fail(Error("baseLimit requires an absolute unit, not subscription percent"));
    }
  }
  if (c.BaseCost) {
    const double v = *c.BaseCost;
    bool currency = c.Currency.size() == 3;
    // One character outside A to Z turns the flag off for good: "USD" passes, "usd" and "US1" do
    // not.
    for (char ch : c.Currency) currency = currency && ch >= 'A' && ch <= 'Z';
    if (!planFinite(v) || v < 0 || v > 1e12 || !currency) {
      return Fail(Error("baseCost requires a nonnegative amount and uppercase three-letter currency"));
    }
  }
  return {};
}

// ---- the planner ----

Result<std::unique_ptr<Planner>> OpenPlanner(const std::string& path) {
  // c_str() would end the path at the NUL, and the lock would then belong to a different file.
  if (path.find('\0') != std::string::npos) return Fail(Error("reservation journal path holds a NUL byte"));
  if (auto made = base::MkdirAll(base::Dir(path), 0700); !made) return Fail(made.error());
  const std::string lock_path = path + ".lock";
  // O_CLOEXEC keeps the descriptor out of programs started later, which could otherwise hold the
  // lock on after the planner closes. O_NOFOLLOW fails on a symbolic link at this path, and
  // O_NONBLOCK keeps the open from waiting on a special file.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return Fail(Errorf("open {}: {}", lock_path, std::strerror(errno)));
  // Taken before either file is read, so no other planner can change them in between. LOCK_NB
  // makes a second opener fail at once instead of waiting.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first because close() may change errno.
    const int e = errno;
    ::close(fd);
    return Fail(Wrap(Errorf("flock {}: {}", lock_path, std::strerror(e)),
                     "reservation journal already owned by another runner"));
  }
  std::unique_ptr<Planner> p(new Planner());
  p->lockFd_ = fd;  // closed by the planner from here on
  p->path_ = path;
  // Loaded before the journal, since a missing journal returns early below and must still bring
  // the conditions along. A missing file means no conditions; other read errors stop the open.
  if (auto data = base::ReadFileLimit(conditionsPath(path), kMaxJournalFile); data) {
    auto conds = decodeConditions(*data);
    if (!conds) return Fail(conds.error());
    p->conditions_ = std::move(*conds);
  } else if (!Is(data.error(), ErrNotExist)) {
    return Fail(data.error());
  }
  auto data = base::ReadFileLimit(path, kMaxJournalFile);
  if (!data) {
    if (Is(data.error(), ErrNotExist)) return p;
    return Fail(data.error());
  }
  auto v = base::Unmarshal(*data);
  if (!v) return Fail(Wrap(v.error(), "reservation journal"));
  if (v->is_null()) return Fail(Error("reservation journal is null"));
  if (!v->is_object()) return Fail(Error("reservation journal: json: the journal must be a JSON object"));
  // One unreadable row fails the open. Skipping it would lose it for good, because each later
  // write replaces the whole journal from memory.
  for (const auto& [k, m] : v->as_object()) {
    auto row = reservationFrom(m);
    if (!row) return Fail(Wrap(row.error(), "reservation journal"));
    p->rows_[k] = std::move(*row);
  }
  return p;
}

// A planner without files. It starts closed, so Plan, Reserve, Finish and SetCondition refuse,
// while the listing methods still answer from empty maps.
std::unique_ptr<Planner> Planner::Empty() {
  std::unique_ptr<Planner> p(new Planner());
  p->closed_ = true;
  return p;
}

Planner::~Planner() { Close(); }

// Taking mu_ first lets a running call finish its write before the lock goes. With closed_ set, no
// later call writes to files this planner no longer owns.
void Planner::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (lockFd_ >= 0) {
    (void)::flock(lockFd_, LOCK_UN);
    ::close(lockFd_);
    // Makes a second Close harmless, which is needed because the destructor calls it again.
    lockFd_ = -1;
  }
}

void Planner::SetClock(Clock c) {
  std::lock_guard lock(mu_);
  clock_ = std::move(c);
}

// Called with mu_ held, since SetClock may replace clock_; an empty clock means the system time.
base::Time Planner::now() const { return clock_ ? clock_() : base::Time::Now(); }

// Computes what is left of one pool at one moment. Available and Pacing stay empty when the
// observation cannot be used, which callers must treat as unknown and not as zero.
PoolAvailability Planner::availability(std::string_view connection, const QuotaPool& pool, base::Time at) const {
  PoolAvailability a;
  a.Pool = pool;
  // An observation counts for up to 120 seconds inclusive: one from 12:00:00 is still good at
  // 12:02:00. A time in the future is not accepted.
  const bool observed = !pool.ObservedAt.IsZero() && !pool.ObservedAt.After(at) &&
                        at.Sub(pool.ObservedAt) <= std::chrono::seconds(120);
  // Once the reset time has come, the observed remainder belongs to the previous window, however
  // recent it is.
  a.Fresh = observed && (!pool.ResetsAt || pool.ResetsAt->After(at));
  for (const auto& [_, r] : rows_) {
    if (r.Request.ConnectionID != connection || r.State == "released") continue;
    // Settled rows and holds past their end are treated alike: both may stand for usage that the
    // provider's figure does not show yet.
    const bool closed = r.State == "settled" || (r.State == "held" && !r.ExpiresAt.After(at));
    if (closed) {
      const base::Time closed_at = r.ClosedAt.value_or(r.ExpiresAt);
      // Such a claim keeps counting until the pool was observed more than 15 seconds after the
      // closing. After settling at 12:00:00, a reading from 12:00:15 still has the claim
      // subtracted and one from 12:00:16 does not. An expired hold has no ClosedAt, so its end is
      // used.
      if (pool.ObservedAt.Sub(closed_at) > std::chrono::seconds(15)) continue;
    }
    for (const auto& c : r.Request.Claims) {
      if (c.PoolID == pool.ID && c.Unit == pool.Unit) a.Held += c.Amount;
    }
  }
  if (a.Fresh && pool.Remaining && planFinite(*pool.Remaining) && *pool.Remaining >= 0) {
    // Claims can exceed a newly observed remainder, so the result stops at zero.
    const double avail = std::max(0.0, *pool.Remaining - a.Held);
    a.Available = avail;
    if (pool.ResetsAt) {
      const double s = std::chrono::duration<double>(pool.ResetsAt->Sub(at)).count();
      QuotaPacing pc;
      pc.SecondsUntilReset = static_cast<int64_t>(std::ceil(s));
      // The divisor is at least 1, so a rate never exceeds what is left. With 30 units and 7200
      // seconds to go, PerHour is 30 / 2 = 15 and PerDay is 30 / 1 = 30.
      pc.PerHour = avail / std::max(1.0, s / 3600);
      pc.PerDay = avail / std::max(1.0, s / 86400);
      a.Pacing = pc;
    }
  }
  return a;
}

// Needs mu_ held. An empty connection selects the conditions of all connections.
std::vector<ConditionProjection> Planner::projections(std::string_view connection) const {
  const base::Time at = now();
  std::vector<ConditionProjection> out;
  // The map's keys (connection, NUL, pool) already sort by connection, then pool.
  for (const auto& [_, c] : conditions_) {
    if (!connection.empty() && c.ConnectionID != connection) continue;
    ConditionProjection p;
    p.Condition = c;
    // The start belongs to the interval and the end does not, so back-to-back conditions are not
    // both active at the shared moment.
    p.State = at.Before(c.StartsAt) ? "upcoming" : (!at.Before(c.EndsAt) ? "expired" : "active");
    const bool active = p.State == "active";
    // Outside the interval the base values are shown unchanged. While active, a base limit of 200
    // with multiplier 1.5 gives 300, and a base cost of 20 with a 25 percent discount gives 15.
    if (c.BaseLimit) p.EstimatedLimit = *c.BaseLimit * (active ? c.LimitMultiplier : 1);
    if (c.BaseCost) p.EstimatedCost = *c.BaseCost * (1 - (active ? c.DiscountPercent : 0) / 100);
    out.push_back(std::move(p));
  }
  return out;
}

// Shared by Plan and Reserve, with mu_ held. Malformed arguments return an error, while an unmet
// requirement becomes a reason inside a successful plan.
Result<WorkPlan> Planner::planLocked(std::string_view connection, std::string_view model, const TokenScenario& s,
                                     const std::vector<Claim>& claims, const std::vector<ProviderSnapshot>& snaps) {
  auto est = EstimateTokens(s);
  if (!est) return Fail(est.error());
  if (planBlank(model) || model.size() > 128 || connection.size() > 128 || claims.size() > 32) {
    return Fail(Error("explicit model, connection and at most 32 claims required"));
  }
  WorkPlan plan;
  plan.Estimate = *est;
  const ProviderSnapshot* snap = nullptr;
  for (const auto& sn : snaps) {
    if (sn.ConnectionID == connection) {
      snap = &sn;
      break;
    }
  }
  // Returns before the claims are examined, so here even a malformed claim leads to this reason
  // and not to an error.
  if (snap == nullptr) {
    plan.Reasons.push_back("connection unknown");
    return plan;
  }
  // From here on reasons add up instead of ending the plan, so the caller sees the obstacles
  // together.
  if (!snap->Installed || !snap->Authenticated || snap->Health != "ready") {
    plan.Reasons.push_back("connection not ready: " + snap->Health);
  }
  if (snap->AuthMode != "subscription") plan.Reasons.push_back("subscription connection required");
  const std::vector<QuotaPool> pools = ModelPools(model, *snap);
  std::set<std::string> pool_ids;
  for (const auto& p : pools) pool_ids.insert(p.ID);
  // Conditions are attached for display; they change neither the availability nor CanReserve.
  for (auto& pr : projections(connection)) {
    if (pool_ids.count(pr.Condition.PoolID) != 0) plan.Conditions.push_back(std::move(pr));
  }
  if (pools.empty()) plan.Reasons.push_back("model quota mapping unknown; refresh provider observations");
  // Holds pointers into the caller's claims, which outlive this call.
  std::map<std::string, const Claim*> by_pool;
  for (const auto& c : claims) {
    if (c.PoolID.empty() || c.Unit.empty() || !planFinite(c.Amount) || c.Amount <= 0) {
      return Fail(Error("claims require poolId, unit and finite positive amount"));
    }
    // With two claims on one pool, each could fit alone while their sum does not, so a second one
    // is refused.
    if (!by_pool.emplace(c.PoolID, &c).second) return Fail(Error("duplicate pool claim"));
  }
  const base::Time at = now();
  // Each pool of the model needs its own claim in that pool's unit. A model with a five-hour and a
  // weekly pool cannot be reserved with a claim on just one of them.
  for (const auto& p : pools) {
    PoolAvailability a = availability(connection, p, at);
    auto it = by_pool.find(p.ID);
    const Claim* claim = it == by_pool.end() ? nullptr : it->second;
    if (a.Fresh && a.Available) {
      if (claim != nullptr && claim->Unit != p.Unit) {
        plan.Reasons.push_back(p.ID + ": unit mismatch");
      } else if (claim != nullptr && claim->Amount > *a.Available) {
        plan.Reasons.push_back(p.ID + ": insufficient unreserved quota");
      } else if (claim == nullptr) {
        plan.Reasons.push_back(p.ID + ": explicit estimate in " + p.Unit +
                               " required; tokens are not a quota estimate");
      }
    } else {
      plan.Reasons.push_back(p.ID + ": quota unknown or stale");
    }
    plan.Pools.push_back(std::move(a));
  }
  // A pool listed twice by the snapshot is still one claim's target.
  size_t named = 0;
  // Counts claims that hit a pool of the model. With claims on p1 and p9 and model pools p1 and
  // p2, named is 1 of 2, and the plan gets the reason below.
  for (const auto& [id, _] : by_pool) named += pool_ids.count(id);
  if (named < by_pool.size()) plan.Reasons.push_back("claim does not apply to this model");
  plan.CanReserve = plan.Reasons.empty();
  return plan;
}

// Holds nothing and writes nothing. Quota can be taken between this call and Reserve, which is why
// Reserve plans again itself.
Result<WorkPlan> Planner::Plan(std::string_view connection, std::string_view model, const TokenScenario& s,
                               const std::vector<Claim>& claims, const std::vector<ProviderSnapshot>& snaps) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(Error("planner closed"));
  return planLocked(connection, model, s, claims, snaps);
}

// Rewrites the whole journal, so the map passed in must hold all rows and not just the changed
// one.
Result<> Planner::writeJournal(const std::map<std::string, Reservation>& rows) const {
  Json obj = Json::object();
  for (const auto& [k, r] : rows) obj[k] = ToJSON(r);
  return planWriteAtomic(path_, base::Marshal(obj));
}

// Safe to repeat with the same requestId: the stored row comes back and nothing is held twice.
Result<Reservation> Planner::Reserve(const ReservationRequest& req, const std::vector<ProviderSnapshot>& snaps) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(Error("planner closed"));
  if (planBlank(req.RequestID) || req.RequestID.size() > 128 || planBlank(req.TaskID) || req.TaskID.size() > 256 ||
      req.TTLSeconds < 30 || req.TTLSeconds > 3600) {
    return Fail(Error("requestId, taskId and ttlSeconds 30..3600 required"));
  }
  // Must come before planning, because the first call's own claim now counts as held. With 10
  // units left and a claim of 6, a repeat would find only 4 and be refused.
  if (auto it = rows_.find(req.RequestID); it != rows_.end()) {
    if (!(it->second.Request == req)) return Fail(Error("requestId already used with different arguments"));
    Reservation shown = it->second;
    // Changes a copy only; the repeat may thus answer "expired", "settled" or "released" instead
    // of "held".
    shown.State = shownState(shown, now());
    return shown;
  }
  auto plan = planLocked(req.ConnectionID, req.Model, req.Scenario, req.Claims, snaps);
  if (!plan) return Fail(plan.error());
  if (!plan->CanReserve) return Fail(Error("cannot reserve: " + base::Join(plan->Reasons, "; ")));
  // Closed rows count as well, since Finish changes rows but does not remove them.
  if (rows_.size() >= kMaxReservations) {
    return Fail(Error("reservation journal full; archive it while runner is stopped"));
  }
  Reservation row;
  row.Request = req;
  row.State = "held";
  row.CreatedAt = now().UTC();
  row.ExpiresAt = row.CreatedAt.Add(std::chrono::seconds(req.TTLSeconds));
  // Inserted before the write because writeJournal takes the full map. If the write fails, the
  // erase keeps memory from holding quota the journal does not know of; the id was absent before,
  // so no older row is lost.
  rows_[req.RequestID] = row;
  if (auto wrote = writeJournal(rows_); !wrote) {
    rows_.erase(req.RequestID);
    return Fail(wrote.error());
  }
  return row;
}

// Closes a held row once. Repeating the same closing succeeds without another write, and a
// different one is refused.
Result<Reservation> Planner::Finish(std::string_view request_id, std::string_view task_id, std::string_view state,
                                    std::optional<int64_t> actual_tokens) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(Error("planner closed"));
  if (state != "released" && state != "settled") return Fail(Error("state must be released or settled"));
  if (actual_tokens && (state != "settled" || *actual_tokens < 0 || *actual_tokens > 1000000000000)) {
    return Fail(Error("actualTokens must be nonnegative and only supplied for settlement"));
  }
  auto it = rows_.find(std::string(request_id));
  // A wrong task gets the same answer as an unknown id.
  if (it == rows_.end() || it->second.Request.TaskID != task_id) return Fail(Error("reservation/task not found"));
  const base::Time at = now();
  if (it->second.State == "held") {
    // A released row stops counting at once, while an expired one counts until a newer
    // observation. Allowing release here would free quota that may already have been used.
    if (!it->second.ExpiresAt.After(at) && state == "released") {
      return Fail(Error("expired reservation cannot be released; settle and refresh quota"));
    }
    // Kept to undo the change if the write fails, so that memory and journal stay equal.
    const Reservation old = it->second;
    it->second.State = std::string(state);
    // Also starts the 15 second wait that availability applies to settled rows.
    it->second.ClosedAt = at.UTC();
    it->second.ActualTokens = actual_tokens;
    if (auto wrote = writeJournal(rows_); !wrote) {
      it->second = old;
      return Fail(wrote.error());
    }
    return it->second;
  }
  // The comparison covers the optional itself, so settling without a count and then with 0 is a
  // different closing.
  if (it->second.State == state && it->second.ActualTokens == actual_tokens) return it->second;
  return Fail(Error("reservation already closed differently"));
}

// Returns copies with expiry applied. It does not test closed_, so it still answers after Close.
std::vector<Reservation> Planner::Reservations() {
  std::lock_guard lock(mu_);
  const base::Time at = now();
  std::vector<Reservation> out;
  out.reserve(rows_.size());
  for (const auto& [_, r] : rows_) {
    out.push_back(r);
    out.back().State = shownState(r, at);
  }
  // Rows created at the same instant keep the map's key order, which makes the listing repeatable.
  std::stable_sort(out.begin(), out.end(),
                   [](const Reservation& a, const Reservation& b) { return a.CreatedAt.Before(b.CreatedAt); });
  return out;
}

std::map<std::string, std::vector<PoolAvailability>> Planner::Balances(const std::vector<ProviderSnapshot>& snaps) {
  std::lock_guard lock(mu_);
  const base::Time at = now();
  std::map<std::string, std::vector<PoolAvailability>> out;
  for (const auto& s : snaps) {
    // Creates the entry even for a connection without pools, so it shows up with an empty list.
    // Two snapshots of one connection add to the same list.
    auto& list = out[s.ConnectionID];
    for (const auto& p : s.Pools) list.push_back(availability(s.ConnectionID, p, at));
  }
  return out;
}

Result<> Planner::SetCondition(const QuotaCondition& c, bool remove) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(Error("planner closed"));
  // A removal needs only the connection and pool, so the other fields are not checked.
  if (!remove) {
    if (auto ok = ValidateCondition(c); !ok) return ok;
  }
  // Works on a copy, so a refused size or a failed write leaves the conditions in memory as they
  // were.
  auto next = conditions_;
  const std::string key = conditionKey(c.ConnectionID, c.PoolID);
  if (remove) {
    next.erase(key);
  } else {
    next[key] = c;
  }
  // Checked after the change, so replacing an entry in a full set still works. Removing an absent
  // key is no error either, and the file is written again.
  if (next.size() > kMaxConditions) return Fail(Error("at most 256 quota conditions"));
  const std::string bytes = conditionsBytes(next);
  if (auto wrote = planWriteAtomic(conditionsPath(path_), bytes); !wrote) return wrote;
  // Memory holds exactly what the file now says.
  auto read = decodeConditions(bytes);
  if (!read) return Fail(read.error());
  conditions_ = std::move(*read);
  return {};
}

std::vector<ConditionProjection> Planner::Conditions() {
  std::lock_guard lock(mu_);
  return projections("");
}

}  // namespace qvl::broker
