#include "runner/internal/capacity/companion/companion.hpp"

#include <optional>
#include <string_view>
#include <type_traits>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/capacity/broker/economy.hpp"

namespace qvl::companion {

namespace {

using base::Json;

using runnerkit::Refuse;

// The optional time of query parameter `name`; an answered refusal is
// nullopt in the outer optional.
std::optional<std::optional<base::Time>> queryTime(net::ResponseWriter& w, net::Request& r, std::string_view name) {
  const std::string v = r.Query(name);
  if (v.empty()) return std::optional<base::Time>();
  auto t = base::ParseRFC3339(v);
  if (!t) {
    Refuse(w, 400, "bad_request", std::string(name) + " must be RFC3339");
    return std::nullopt;
  }
  return std::optional<base::Time>(*t);
}

void writeReserve(net::ResponseWriter& w, const broker::WindowReserve& reserve) {
  Json pools = Json::object();
  for (const auto& [k, v] : reserve.All()) pools[k] = v;
  Json out = Json::object();
  out["pools"] = std::move(pools);
  (void)runnerkit::WriteJSONValue(w, 200, out);
}

// Where the built-in model profile's launch hints come from: the provider's
// public announcement, set by the build.
#ifndef QVL_MODEL_PROFILE_SOURCE
#define QVL_MODEL_PROFILE_SOURCE ""
#endif

Json modelProfiles() {
  Json p = {{"model", "gpt-5.3-codex-spark"},
            {"connectionId", "codex-cli"},
            {"workStyle", "interactive_targeted_edits"},
            {"contextWindowHint", 128000},
            {"modalities", Json::array({Json("text")})},
            {"notes",
             "Launch profile (2026-02-12): lightweight interactive coding. Explicitly request required tests. Context "
             "and modalities are launch hints; account access and current limits must be observed. Tokens/sec is not "
             "an end-to-end latency guarantee."},
            {"source", QVL_MODEL_PROFILE_SOURCE}};
  return Json::array({std::move(p)});
}

std::vector<broker::ProviderSnapshot> snapshotsOf(const Services& s, net::Request& r) {
  if (!s.snapshots) return {};
  return s.snapshots(r.Context());
}

// The one JSON object of a planning body: at most 64 KiB, nothing after it.
// The message of a refusal is the decoder's own.
Result<Json> decodePlanning(net::Request& r) {
  auto raw = r.ReadBody(kPlanningBodyBytes);
  if (!raw) return Fail(raw.error());
  size_t end = 0;
  auto v = base::DecodeFirst(*raw, kPlanningBodyBytes, &end);
  if (!v) return Fail(v.error());
  if (!base::TrimSpace(std::string_view(*raw).substr(end)).empty()) return Fail(Error("expected one JSON object"));
  return v;
}

// The request of a planning call, read from the body by `from` (one of the
// broker's ...RequestFrom); none once the answer is written: 503 without a
// planner, 400 `code` for a body that is not one such request.
template <class From>
auto planningRequest(const Services& s, net::ResponseWriter& w, net::Request& r, std::string_view code, From from)
    -> std::optional<typename std::invoke_result_t<From, const Json&>::value_type> {
  if (!s.planner) {
    Refuse(w, 503, "planning_unavailable", "capacity planner not configured");
    return std::nullopt;
  }
  auto body = decodePlanning(r);
  if (!body) {
    Refuse(w, 400, code, body.error().Message());
    return std::nullopt;
  }
  auto req = from(*body);
  if (!req) {
    Refuse(w, 400, code, req.error().Message());
    return std::nullopt;
  }
  return std::move(*req);
}

}  // namespace

void handleCompanionUsage(const Services& s, net::ResponseWriter& w, net::Request& r) {
  if (!s.ledger) return Refuse(w, 503, "usage_unavailable", "usage ledger is not configured");
  broker::Query q;
  q.Provider = r.Query("provider");
  q.RepoID = r.Query("repoId");
  auto from = queryTime(w, r, "from");
  if (!from) return;
  auto to = queryTime(w, r, "to");
  if (!to) return;
  if (*from) q.From = **from;
  if (*to) q.To = **to;
  if (const std::string limit = r.Query("limit"); !limit.empty()) {
    auto n = base::Atoi(limit);
    if (!n || *n <= 0) return Refuse(w, 400, "bad_request", "limit must be a positive integer");
    q.Limit = *n;
  }
  auto events = s.ledger->List(q);
  if (!events) return Refuse(w, 500, "usage_failed", events.error().Message());
  (void)runnerkit::WriteJSONValue(w, 200, runnerkit::Encode(*events));
}

void handleCompanionCapacity(const Services& s, net::ResponseWriter& w, net::Request& r) {
  Json list = Json::array();
  if (s.snapshots) {
    for (const auto& snap : s.snapshots(r.Context())) list.push_back(broker::ToJSON(snap));
  }
  (void)runnerkit::WriteJSONValue(w, 200, list);
}

void handleRouteDecision(const Services& s, net::ResponseWriter& w, net::Request& r) {
  if (!s.router) return Refuse(w, 503, "routing_unavailable", "auto routing is not configured");
  auto d = s.router->Decision(r.PathValue("id"));
  if (!d) return Refuse(w, 404, "not_found", "unknown route decision");
  (void)runnerkit::WriteJSONValue(w, 200, broker::ToJSON(*d));
}

void handleEconomy(const Services& s, net::ResponseWriter& w, net::Request& r) {
  if (s.economyPath.empty() || !s.ledger) {
    return Refuse(w, 503, "economy_unavailable", "the economic ledger needs a usage ledger and a config path");
  }
  auto from = queryTime(w, r, "from");
  if (!from) return;
  auto to = queryTime(w, r, "to");
  if (!to) return;
  broker::Query q;
  if (*from) q.From = **from;
  if (*to) q.To = **to;
  auto table = broker::LoadPriceTable(s.pricesPath);
  if (!table) return Refuse(w, 500, "economy_failed", table.error().Message());
  auto subs = broker::LoadEconomyConfig(s.economyPath);
  if (!subs) return Refuse(w, 500, "economy_failed", subs.error().Message());
  // Every run of the window is counted as it is read: a listing cut to its
  // newest events would report the runs that fit as the whole window and
  // share each subscription over too few of them.
  broker::EconomyProjection projection(table->Prices);
  auto read = s.ledger->Each(q, [&](broker::UsageEvent&& ev) { projection.Add(ev); });
  if (!read) return Refuse(w, 500, "economy_failed", read.error().Message());
  broker::EconomyReport report = std::move(projection).Finish(table->Version, *subs);
  report.From = *from;
  report.To = *to;
  (void)runnerkit::WriteJSONValue(w, 200, broker::ToJSON(report));
}

void handleEconomyConfig(const Services& s, net::ResponseWriter& w, net::Request& r) {
  if (s.economyPath.empty()) return Refuse(w, 503, "economy_unavailable", "the economic ledger is not configured");
  auto body = runnerkit::DecodeJSONValue(r);
  if (!body && runnerkit::WriteTooLarge(w, body.error())) return;
  if (!body) return Refuse(w, 400, "bad_request", "invalid JSON body");
  auto subs = broker::EconomyConfigFrom(*body);
  if (!subs) return Refuse(w, 400, "bad_request", "invalid JSON body");
  if (auto saved = broker::SaveEconomyConfig(s.economyPath, *subs); !saved) {
    return Refuse(w, 400, "bad_request", saved.error().Message());
  }
  (void)runnerkit::WriteJSONValue(w, 200, broker::EconomyConfigJSON(*subs));
}

void handleReserveRead(const Services& s, net::ResponseWriter& w, net::Request&) {
  if (!s.reserve) return Refuse(w, 503, "reserve_unavailable", "the window reserve is not configured");
  writeReserve(w, *s.reserve);
}

void handleReserveSet(const Services& s, net::ResponseWriter& w, net::Request& r) {
  if (!s.reserve) return Refuse(w, 503, "reserve_unavailable", "the window reserve is not configured");
  constexpr std::string_view kBadBody = "body must be JSON with `pools`";
  auto raw = r.ReadBody(kReserveBodyBytes);
  if (!raw) return Refuse(w, 400, "bad_body", kBadBody);
  auto body = base::Unmarshal(*raw);
  if (!body || !body->is_object()) return Refuse(w, 400, "bad_body", kBadBody);
  broker::WindowReserve::Promises promises;
  if (const Json* pools = body->find("pools"); pools != nullptr && !pools->is_null()) {
    if (!pools->is_object()) return Refuse(w, 400, "bad_body", kBadBody);
    for (const auto& [k, v] : pools->as_object()) {
      if (!v.is_number()) return Refuse(w, 400, "bad_body", kBadBody);
      const double points = v.as_double();
      if (!(points >= 0 && points <= 100)) {
        return Refuse(w, 400, "bad_request", "each pool holds from 0 to 100 percentage points: " + k);
      }
      promises[k] = points;
    }
  }
  s.reserve->Set(promises);
  writeReserve(w, *s.reserve);
}

void handlePlanning(const Services& s, net::ResponseWriter& w, net::Request& r) {
  const auto snaps = snapshotsOf(s, r);
  const std::shared_ptr<broker::Planner> planner = s.planner ? s.planner : broker::Planner::Empty();
  Json balances = Json::object();
  for (const auto& [conn, pools] : planner->Balances(snaps)) balances[conn] = runnerkit::Encode(pools);
  Json out = Json::object();
  out["balances"] = std::move(balances);
  out["conditions"] = s.planner ? runnerkit::Encode(s.planner->Conditions()) : Json::array();
  out["models"] = modelProfiles();
  if (!s.planner) out["planner"] = "read-only: another runner on this machine holds the reservations";
  out["providers"] = runnerkit::Encode(snaps);
  out["reservations"] = s.planner ? runnerkit::Encode(s.planner->Reservations()) : Json::array();
  out["scope"] = s.planner ? "one runner; cooperative reservations, not a provider guarantee; tokens and quota "
                             "percentages are different units"
                           : "one runner; no reservations from this one; tokens and quota percentages are different "
                             "units";
  (void)runnerkit::WriteJSONValue(w, 200, out);
}

void handlePlanEstimate(const Services& s, net::ResponseWriter& w, net::Request& r) {
  auto req = planningRequest(s, w, r, "invalid_plan", broker::PlanRequestFrom);
  if (!req) return;
  auto plan = s.planner->Plan(req->ConnectionID, req->Model, req->Scenario, req->Claims, snapshotsOf(s, r));
  if (!plan) return Refuse(w, 400, "invalid_plan", plan.error().Message());
  (void)runnerkit::WriteJSONValue(w, 200, broker::ToJSON(*plan));
}

void handleReservation(const Services& s, net::ResponseWriter& w, net::Request& r) {
  auto req = planningRequest(s, w, r, "invalid_reservation", broker::ReservationRequestFrom);
  if (!req) return;
  auto row = s.planner->Reserve(*req, snapshotsOf(s, r));
  if (!row) return Refuse(w, 409, "reservation_refused", row.error().Message());
  (void)runnerkit::WriteJSONValue(w, 200, broker::ToJSON(*row));
}

void handleReservationFinish(const Services& s, net::ResponseWriter& w, net::Request& r) {
  auto fin = planningRequest(s, w, r, "invalid_reservation", broker::FinishRequestFrom);
  if (!fin) return;
  auto row = s.planner->Finish(fin->RequestID, fin->TaskID, fin->State, fin->ActualTokens);
  if (!row) return Refuse(w, 409, "reservation_refused", row.error().Message());
  (void)runnerkit::WriteJSONValue(w, 200, broker::ToJSON(*row));
}

void handleQuotaCondition(const Services& s, net::ResponseWriter& w, net::Request& r) {
  auto cond = planningRequest(s, w, r, "invalid_condition", broker::ConditionRequestFrom);
  if (!cond) return;
  if (auto set = s.planner->SetCondition(cond->Condition, cond->Remove); !set) {
    return Refuse(w, 400, "invalid_condition", set.error().Message());
  }
  (void)runnerkit::WriteJSONValue(w, 200, runnerkit::Encode(s.planner->Conditions()));
}

}  // namespace qvl::companion
