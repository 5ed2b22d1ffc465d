// The companion's routes over the capacity broker's data: the usage
// ledger's events, the provider snapshots with their cool-downs, the
// router's kept decisions, and the economy report with its subscription
// prices. Each handler writes the whole answer; the ai feature's port calls
// them.
//
//   companion::Services svc{.ledger = ledger, .router = router, .snapshots = snaps,
//                           .economyPath = economy, .pricesPath = prices};
//   companion::handleCompanionUsage(svc, w, r);   // GET /companion/usage?provider=anthropic&limit=5
//
// A service the runner does not have answers 503 with its own code; bad
// query values answer 400 "bad_request" before any service is asked.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/net/fwd.hpp"
#include "runner/internal/capacity/broker/capacity.hpp"
#include "runner/internal/capacity/broker/planner.hpp"
#include "runner/internal/capacity/broker/reserve.hpp"
#include "runner/internal/capacity/broker/usage.hpp"

namespace qvl::companion {

// What the handlers read; each may be absent.
struct Services {
  std::shared_ptr<broker::Ledger> ledger;
  std::shared_ptr<broker::Router> router;
  // The provider snapshots as the router sees them (breakers applied).
  std::function<std::vector<broker::ProviderSnapshot>(const Context&)> snapshots;
  // `economy.json` and `prices.json`; empty when the home is unknown.
  std::string economyPath;
  std::string pricesPath;
  // The promises of quota windows to other people, which the dispatcher
  // also reads before each run.
  std::shared_ptr<broker::WindowReserve> reserve{};
  // The reservation planner; absent when another runner owns the journal.
  std::shared_ptr<broker::Planner> planner{};
};

// The largest body of a planning route.
inline constexpr size_t kPlanningBodyBytes = 64 * 1024;

// The largest body of a reserve change.
inline constexpr size_t kReserveBodyBytes = 64 * 1024;

// GET /companion/usage: the ledger's events filtered by `provider`,
// `repoId`, `from`, `to` (RFC 3339) and `limit` (a positive integer).
void handleCompanionUsage(const Services& s, net::ResponseWriter& w, net::Request& r);
// GET /companion/capacity: the provider snapshots, never failing.
void handleCompanionCapacity(const Services& s, net::ResponseWriter& w, net::Request& r);
// GET /companion/route-decisions/{id}: one kept decision.
void handleRouteDecision(const Services& s, net::ResponseWriter& w, net::Request& r);
// GET /companion/economy: the report between `from` and `to`, over every run
// of the window.
void handleEconomy(const Services& s, net::ResponseWriter& w, net::Request& r);
// PUT /companion/economy: saves the body's `subscriptions` and answers them.
void handleEconomyConfig(const Services& s, net::ResponseWriter& w, net::Request& r);

// GET /companion/reserve: `pools`, every promise by pool key.
void handleReserveRead(const Services& s, net::ResponseWriter& w, net::Request& r);
// POST /companion/reserve: replaces every promise with the body's `pools`
// (points 0 to 100; 0 removes one) and answers them as the GET does.
void handleReserveSet(const Services& s, net::ResponseWriter& w, net::Request& r);

// GET /companion/planning: balances, conditions, model profiles, provider
// snapshots and reservations; read-only without a planner, never 503.
void handlePlanning(const Services& s, net::ResponseWriter& w, net::Request& r);
// POST /companion/planning: the work plan of a plan request.
void handlePlanEstimate(const Services& s, net::ResponseWriter& w, net::Request& r);
// POST /companion/reservations: reserves, or 409 "reservation_refused".
void handleReservation(const Services& s, net::ResponseWriter& w, net::Request& r);
// POST /companion/reservations/finish: releases or settles a reservation.
void handleReservationFinish(const Services& s, net::ResponseWriter& w, net::Request& r);
// POST /companion/quota-conditions: sets or removes a condition and answers
// every projection.
void handleQuotaCondition(const Services& s, net::ResponseWriter& w, net::Request& r);

}  // namespace qvl::companion
