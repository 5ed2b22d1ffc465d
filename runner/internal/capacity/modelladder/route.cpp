/*
 * Serves the ladder over HTTP by turning the machine's facts into inputs, running the decision and
 * rendering it as JSON. GET and PUT both end in the same answer step, which gathers the facts and
 * reads the settings file afresh, so a PUT shows what was stored and not what was sent. A PUT
 * cleans and checks the whole body before it saves. Every source in Facts may be empty, so each
 * one is tested before it is called.
 */
#include "runner/internal/capacity/modelladder/route.hpp"

#include <map>
#include <set>
#include <utility>

#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/net/server.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/capacity/accounts/env.hpp"
#include "runner/internal/foundation/profile/profile.hpp"

namespace qvl::modelladder {

namespace {

constexpr std::string_view kBadBody =
    R"(body must be JSON like {"order":["corporate","personal","local"],"off":{"personal":true}})";

// The decoded PUT body with words still as the client sent them; off may hold false entries, which
// the handler drops before saving.
struct putBody {
  std::vector<std::string> order;
  std::map<std::string, bool> off;
};

constexpr auto kPutBodyFields = base::JsonFields(base::Key("order", &putBody::order), base::Key("off", &putBody::off));
Result<> FromJSON(const base::Json& v, putBody& b) { return base::DecodeFields(v, b, "a ladder body", kPutBodyFields); }

base::Time now(const Facts& f) { return f.now ? f.now() : base::Time::Now(); }

// Reads the work flag once and passes the same value to the decision and the view, so the reported
// kind of machine matches the default order used.
void answer(net::ResponseWriter& w, const Context& ctx, const Facts& f) {
  const Inputs in = ladderInputs(ctx, {}, f);
  const bool work = f.work && f.work();
  (void)runnerkit::WriteJSONValue(w, 200, View(Decide(work, in), work, in));
}

}  // namespace

// Until the caller fills in claudePools, ClaudeLeft stays unset and the employer's login cannot
// show as exhausted; without localSituation the local step reads as absent.
Facts MachineFacts() {
  return Facts{
      .probe = [](const Context& ctx, const accounts::EnvList& env) { return accounts::probeClaudeAuth(ctx, env); },
      .storedLogin = [](const Context& ctx) { return accounts::hasClaudeKeychainLogin(ctx); },
      .personalAccount = [] { return accounts::claudeProfileAccount().has_value(); },
      .claudePools = {},
      .localSituation = {},
      .work = [] { return profile::Load() == "work"; },
      .settingsPath = [] { return SettingsPath(); },
      .now = [] { return base::Time::Now(); },
  };
}

std::optional<double> poolLeftPct(const broker::QuotaPool& p, base::Time at) {
  if (!p.Remaining) return std::nullopt;
  // A window that has already rolled over: the reading is stale.
  if (p.ResetsAt && !p.ResetsAt->After(at)) return std::nullopt;
  // A percent figure needs no limit. Other units do, and a zero limit is turned away below before
  // it can divide.
  if (p.Unit == "percent") return *p.Remaining;
  if (!p.Limit || *p.Limit <= 0) return std::nullopt;
  return *p.Remaining / *p.Limit * 100;
}

std::optional<double> claudeLeftPct(const std::vector<broker::QuotaPool>& pools, base::Time at) {
  std::optional<double> least;
  for (const auto& p : pools) {
    auto left = poolLeftPct(p, at);
    if (left && (!least || *left < *least)) least = left;
  }
  return least;
}

// The order of the reads carries no meaning, but the probe's result is used twice, for the key and
// for the policy, so it runs once. An API key counts from either the probe's mode or a filled
// variable in env.
Inputs ladderInputs(const Context& ctx, const accounts::EnvList& env, const Facts& f) {
  Inputs in;
  const accounts::ClaudeAuthStatus auth = f.probe ? f.probe(ctx, env) : accounts::ClaudeAuthStatus{};
  // Without a path function this loads from "", which gives an empty order and nothing off.
  std::tie(in.Order, in.Off) = LoadFrom(f.settingsPath ? f.settingsPath() : std::string());
  in.APIKey = auth.Mode == "api-key" || accounts::envHasValue(env, "ANTHROPIC_API_KEY") ||
              accounts::envHasValue(env, "ANTHROPIC_AUTH_TOKEN");
  in.ClaudeLogin = f.storedLogin && f.storedLogin(ctx);
  if (f.claudePools) in.ClaudeLeft = claudeLeftPct(f.claudePools(), now(f));
  in.PersonalAccount = f.personalAccount && f.personalAccount();
  in.LocalState = f.localSituation ? f.localSituation(ctx) : std::string();
  in.policy = Policy{.Present = auth.Managed.present,
                     .ForceLoginMethod = auth.Managed.forceLoginMethod,
                     .ForceLoginOrgID = auth.Managed.forceLoginOrgUUID};
  return in;
}

base::Json View(const Decision& d, bool work, const Inputs& in) {
  base::Json steps = base::Json::array();
  for (const auto& s : d.steps) steps.push_back(ToJSON(s));
  base::Json order = base::Json::array();
  for (const auto& o : d.order) order.push_back(o);
  base::Json left = base::Json::object();
  // A window without a figure gets no key, so a client can tell unknown from 0.
  if (in.ClaudeLeft) left["corporate"] = *in.ClaudeLeft;
  if (in.PersonalLeft) left["personal"] = *in.PersonalLeft;
  return base::Json::object({{"step", d.step},
                             {"reason", d.reason},
                             {"steps", std::move(steps)},
                             {"order", std::move(order)},
                             {"work", work},
                             {"left", std::move(left)}});
}

runnerkit::Methods Routes(Facts facts) {
  // Both handlers share one read-only copy, which lives as long as either of them does.
  auto f = std::make_shared<const Facts>(std::move(facts));
  runnerkit::Methods m;
  m["GET"] = [f](net::ResponseWriter& w, net::Request& r) { answer(w, r.Context(), *f); };
  m["PUT"] = [f](net::ResponseWriter& w, net::Request& r) {
    putBody body;
    // DecodeInto has written the refusal by then, so the handler just returns.
    if (!runnerkit::DecodeInto(w, r, body, kBadBody)) return;
    std::vector<std::string> order;
    for (const auto& o : body.order) {
      std::string step = base::ToLower(base::TrimSpace(o));
      if (!Valid(step)) {
        (void)runnerkit::WriteErr(w, 400, "bad_step", "unknown step: " + step);
        return;
      }
      order.push_back(std::move(step));
    }
    std::set<std::string, std::less<>> off;
    // Keys are checked even when their value is false, so an unknown step is refused either way.
    // Two spellings of one step merge to off if either is true: "Local":true with "local":false
    // stores local as off.
    for (const auto& [k, on] : body.off) {
      std::string step = base::ToLower(base::TrimSpace(k));
      if (!Valid(step)) {
        (void)runnerkit::WriteErr(w, 400, "bad_step", "unknown step: " + step);
        return;
      }
      if (on) off.insert(std::move(step));
    }
    auto saved = SaveTo(f->settingsPath ? f->settingsPath() : std::string(), order, off);
    // Must come before the answer: a failed save has already been reported with status 500, and a
    // second body may not follow.
    if (runnerkit::WriteFailed(w, saved, 500, "save_failed")) return;
    answer(w, r.Context(), *f);
  };
  return m;
}

}  // namespace qvl::modelladder
