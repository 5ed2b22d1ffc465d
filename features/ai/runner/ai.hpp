// The "ai" runner feature: the companion's routes about the person's AI
// accounts and their use (agent status, usage, capacity, promised quota,
// savers, tokens, quota conditions, planning and reservations, route
// decisions, the economy report, provider sign-in and sign-out, key
// discovery, provider accounts, the Codex limit reset and bought access).
//
// The feature does no work of its own: each of its twenty-nine operations
// hands the request to one `Port` operation, which writes the whole answer.
// The runner fills the port; every operation the runner does not serve yet
// answers as the feature does without a port: 503 "ai_off" "this runner
// serves no AI accounts doors".
//
//   struct MyPort : ai::Port {
//     void CompanionUsage(net::ResponseWriter& w, net::Request& r) override { ... }
//   };
//   opts.Ports.Set(ai::kAIPort, std::make_shared<MyPort>());
//   runnerkit::Feature f = ai::Feature(port);
//   if (auto r = f.Routes(mux, host); !r) return r;   // a conflicting pattern fails here
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/runnerkit/feature.hpp"
#include "runner/internal/features/featurehost/ports.hpp"

namespace qvl::features::ai {

// The feature's name.
inline constexpr std::string_view kName = "ai";
// The code and message of every answer without a port.
inline constexpr std::string_view kOffCode = "ai_off";
inline constexpr std::string_view kOffMessage = "this runner serves no AI accounts doors";

// The runner's side of the feature: one operation per route and method.
// Each writes the whole answer itself. Every default answers 503 "ai_off",
// so an implementation overrides exactly what it serves.
class Port {
 public:
  using W = net::ResponseWriter;
  using R = net::Request;
  virtual ~Port() = default;
  virtual void CompanionStatus(W& w, R& r);    // GET /companion/status
  virtual void CompanionUsage(W& w, R& r);     // GET /companion/usage
  virtual void CompanionCapacity(W& w, R& r);  // GET /companion/capacity
  virtual void ReserveRead(W& w, R& r);        // GET /companion/reserve
  virtual void ReserveSet(W& w, R& r);         // POST /companion/reserve
  virtual void CompanionSavers(W& w, R& r);    // GET /companion/savers
  virtual void CompanionTokens(W& w, R& r);    // GET /companion/tokens
  virtual void QuotaCondition(W& w, R& r);     // POST /companion/quota-conditions
  virtual void Planning(W& w, R& r);           // GET /companion/planning
  virtual void PlanEstimate(W& w, R& r);       // POST /companion/planning
  virtual void Reservation(W& w, R& r);        // POST /companion/reservations
  virtual void ReservationFinish(W& w, R& r);  // POST /companion/reservations/finish
  virtual void RouteDecision(W& w, R& r);      // GET /companion/route-decisions/{id}
  virtual void Economy(W& w, R& r);            // GET /companion/economy
  virtual void EconomyConfig(W& w, R& r);      // PUT /companion/economy
  virtual void ProviderLogin(W& w, R& r);      // POST /companion/providers/{provider}/login
  virtual void ProviderLogout(W& w, R& r);     // POST /companion/providers/{provider}/logout
  virtual void DiscoverGet(W& w, R& r);        // GET /companion/discover
  virtual void DiscoverConsent(W& w, R& r);    // POST /companion/discover/consent
  virtual void DiscoverUse(W& w, R& r);        // POST /companion/discover/use
  virtual void AccountsGet(W& w, R& r);        // GET /companion/accounts
  virtual void AccountsPost(W& w, R& r);       // POST /companion/accounts
  virtual void AccountDelete(W& w, R& r);      // DELETE /companion/accounts/{id}
  virtual void AccountLogin(W& w, R& r);       // POST /companion/accounts/{id}/login
  virtual void AccountActivate(W& w, R& r);    // POST /companion/accounts/{id}/activate
  virtual void AccountEgress(W& w, R& r);      // PUT /companion/accounts/{id}/egress
  virtual void CodexReset(W& w, R& r);         // POST /companion/quota/codex/reset
  virtual void BoughtPut(W& w, R& r);          // POST /companion/accounts/bought
  virtual void BoughtRelease(W& w, R& r);      // DELETE /companion/accounts/bought/active
};
// The key of the port "AI".
inline constexpr featurehost::PortKey<Port> kAIPort{"AI"};

// Mounts the twenty-five path patterns in their order, each with its
// method map behind `Host::Guard`, bound to `port` (a port of nothing but
// defaults when null). A method a pattern lacks answers 405.
[[nodiscard]] Result<> Routes(net::Mux& mux, runnerkit::Host& host, std::shared_ptr<Port> port);

// The feature record: `Name` "ai", `Routes` over `port`, no answers table.
[[nodiscard]] runnerkit::Feature Feature(std::shared_ptr<Port> port = nullptr);
// The same record, under the name the other features' makers carry.
[[nodiscard]] inline runnerkit::Feature New(std::shared_ptr<Port> port = nullptr) { return Feature(std::move(port)); }

}  // namespace qvl::features::ai
