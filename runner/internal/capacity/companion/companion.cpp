#include "runner/internal/capacity/companion/companion.hpp"

#include <optional>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/capacity/broker/economy.hpp"

namespace qvl::companion {

namespace {

using base::Json;

void writeErr(net::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  (void)runnerkit::WriteErr(w, status, code, message);
}

// The optional time of query parameter `name`; an answered refusal is
// nullopt in the outer optional.
std::optional<std::optional<base::Time>> queryTime(net::ResponseWriter& w, net::Request& r, std::string_view name) {
  const std::string v = r.Query(name);
  if (v.empty()) return std::optional<base::Time>();
  auto t = base::ParseRFC3339(v);
  if (!t) {
    writeErr(w, 400, "bad_request", std::string(name) + " must be RFC3339");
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

}  // namespace

void handleCompanionUsage(const Services& s, net::ResponseWriter& w, net::Request& r) {
  if (!s.ledger) return writeErr(w, 503, "usage_unavailable", "usage ledger is not configured");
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
    if (!n || *n <= 0) return writeErr(w, 400, "bad_request", "limit must be a positive integer");
    q.Limit = *n;
  }
  auto events = s.ledger->List(q);
  if (!events) return writeErr(w, 500, "usage_failed", events.error().Message());
  Json list = Json::array();
  for (const auto& ev : *events) list.push_back(broker::ToJSON(ev));
  (void)runnerkit::WriteJSONValue(w, 200, list);
}

void handleCompanionCapacity(const Services& s, net::ResponseWriter& w, net::Request& r) {
  Json list = Json::array();
  if (s.snapshots) {
    for (const auto& snap : s.snapshots(r.Context())) list.push_back(broker::ToJSON(snap));
  }
  (void)runnerkit::WriteJSONValue(w, 200, list);
}

void handleRouteDecision(const Services& s, net::ResponseWriter& w, net::Request& r) {
  if (!s.router) return writeErr(w, 503, "routing_unavailable", "auto routing is not configured");
  auto d = s.router->Decision(r.PathValue("id"));
  if (!d) return writeErr(w, 404, "not_found", "unknown route decision");
  (void)runnerkit::WriteJSONValue(w, 200, broker::ToJSON(*d));
}

void handleEconomy(const Services& s, net::ResponseWriter& w, net::Request& r) {
  if (s.economyPath.empty() || !s.ledger) {
    return writeErr(w, 503, "economy_unavailable", "the economic ledger needs a usage ledger and a config path");
  }
  auto from = queryTime(w, r, "from");
  if (!from) return;
  auto to = queryTime(w, r, "to");
  if (!to) return;
  broker::Query q;
  if (*from) q.From = **from;
  if (*to) q.To = **to;
  q.Limit = kEconomyEvents;
  auto events = s.ledger->List(q);
  if (!events) return writeErr(w, 500, "economy_failed", events.error().Message());
  auto table = broker::LoadPriceTable(s.pricesPath);
  if (!table) return writeErr(w, 500, "economy_failed", table.error().Message());
  auto subs = broker::LoadEconomyConfig(s.economyPath);
  if (!subs) return writeErr(w, 500, "economy_failed", subs.error().Message());
  broker::EconomyReport report = broker::ProjectEconomy(*events, table->Version, table->Prices, *subs);
  report.From = *from;
  report.To = *to;
  (void)runnerkit::WriteJSONValue(w, 200, broker::ToJSON(report));
}

void handleEconomyConfig(const Services& s, net::ResponseWriter& w, net::Request& r) {
  if (s.economyPath.empty()) return writeErr(w, 503, "economy_unavailable", "the economic ledger is not configured");
  auto body = runnerkit::DecodeJSONValue(r);
  if (!body && runnerkit::WriteTooLarge(w, body.error())) return;
  if (!body) return writeErr(w, 400, "bad_request", "invalid JSON body");
  auto subs = broker::EconomyConfigFrom(*body);
  if (!subs) return writeErr(w, 400, "bad_request", "invalid JSON body");
  if (auto saved = broker::SaveEconomyConfig(s.economyPath, *subs); !saved) {
    return writeErr(w, 400, "bad_request", saved.error().Message());
  }
  (void)runnerkit::WriteJSONValue(w, 200, broker::EconomyConfigJSON(*subs));
}

void handleReserveRead(const Services& s, net::ResponseWriter& w, net::Request&) {
  if (!s.reserve) return writeErr(w, 503, "reserve_unavailable", "the window reserve is not configured");
  writeReserve(w, *s.reserve);
}

void handleReserveSet(const Services& s, net::ResponseWriter& w, net::Request& r) {
  if (!s.reserve) return writeErr(w, 503, "reserve_unavailable", "the window reserve is not configured");
  constexpr std::string_view kBadBody = "body must be JSON with `pools`";
  auto raw = r.ReadBody(kReserveBodyBytes);
  if (!raw) return writeErr(w, 400, "bad_body", kBadBody);
  auto body = base::Unmarshal(*raw);
  if (!body || !body->is_object()) return writeErr(w, 400, "bad_body", kBadBody);
  broker::WindowReserve::Promises promises;
  if (const Json* pools = body->find("pools"); pools != nullptr && !pools->is_null()) {
    if (!pools->is_object()) return writeErr(w, 400, "bad_body", kBadBody);
    for (const auto& [k, v] : pools->as_object()) {
      if (!v.is_number()) return writeErr(w, 400, "bad_body", kBadBody);
      const double points = v.as_double();
      if (!(points >= 0 && points <= 100)) {
        return writeErr(w, 400, "bad_request", "each pool holds from 0 to 100 percentage points: " + k);
      }
      promises[k] = points;
    }
  }
  s.reserve->Set(promises);
  writeReserve(w, *s.reserve);
}

}  // namespace qvl::companion
