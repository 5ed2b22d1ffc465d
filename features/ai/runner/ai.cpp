/*
 * Mounts the companion routes on a mux and answers each one through a virtual call on a single
 * shared `Port`. A table pairs path patterns and HTTP methods with pointers to `Port` members, so
 * an override in a derived port is reached without any change here. The base members defined below
 * all write the same 503, which makes a plain `Port` the switched-off feature and lets a derived
 * one serve just a part of the table. `Routes` joins table and port, `Feature` wraps that in a
 * record, and a registrar object does its work during static initialization.
 */
#include "features/ai/runner/ai.hpp"

#include <string>
#include <utility>
#include <vector>

#include "platform/net/mux.hpp"
#include "platform/runnerkit/feature.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::features::ai {

namespace {

// The result of the write is dropped: the handlers return void and have no second answer to give.
void off(net::ResponseWriter& w) { (void)runnerkit::WriteErr(w, 503, kOffCode, kOffMessage); }

// The route table in the order of mounting.
const std::vector<runnerkit::MemberRoute<Port>>& table() {
  // Built on the first call and shared by reference afterwards. The entries point to virtual
  // members, so `&Port::Economy` called on a derived port runs its override. A new operation needs
  // an entry here besides its member in the class, or no request reaches it.
  static const std::vector<runnerkit::MemberRoute<Port>> rows = {
      {"/companion/status", {{"GET", &Port::CompanionStatus}}},
      {"/companion/usage", {{"GET", &Port::CompanionUsage}}},
      {"/companion/capacity", {{"GET", &Port::CompanionCapacity}}},
      {"/companion/reserve", {{"GET", &Port::ReserveRead}, {"POST", &Port::ReserveSet}}},
      {"/companion/savers", {{"GET", &Port::CompanionSavers}}},
      {"/companion/tokens", {{"GET", &Port::CompanionTokens}}},
      {"/companion/quota-conditions", {{"POST", &Port::QuotaCondition}}},
      {"/companion/planning", {{"GET", &Port::Planning}, {"POST", &Port::PlanEstimate}}},
      {"/companion/reservations", {{"POST", &Port::Reservation}}},
      {"/companion/reservations/finish", {{"POST", &Port::ReservationFinish}}},
      {"/companion/route-decisions/{id}", {{"GET", &Port::RouteDecision}}},
      {"/companion/economy", {{"GET", &Port::Economy}, {"PUT", &Port::EconomyConfig}}},
      {"/companion/providers/{provider}/login", {{"POST", &Port::ProviderLogin}}},
      {"/companion/providers/{provider}/logout", {{"POST", &Port::ProviderLogout}}},
      {"/companion/discover", {{"GET", &Port::DiscoverGet}}},
      {"/companion/discover/consent", {{"POST", &Port::DiscoverConsent}}},
      {"/companion/discover/use", {{"POST", &Port::DiscoverUse}}},
      {"/companion/accounts", {{"GET", &Port::AccountsGet}, {"POST", &Port::AccountsPost}}},
      {"/companion/accounts/{id}", {{"DELETE", &Port::AccountDelete}}},
      {"/companion/accounts/{id}/login", {{"POST", &Port::AccountLogin}}},
      {"/companion/accounts/{id}/activate", {{"POST", &Port::AccountActivate}}},
      {"/companion/accounts/{id}/egress", {{"PUT", &Port::AccountEgress}}},
      {"/companion/quota/codex/reset", {{"POST", &Port::CodexReset}}},
      {"/companion/accounts/bought", {{"POST", &Port::BoughtPut}}},
      {"/companion/accounts/bought/active", {{"DELETE", &Port::BoughtRelease}}},
  };
  return rows;
}

}  // namespace

// These defaults leave the request unnamed and unread, so a POST with a malformed body gets the
// same 503 as a correct one.
void Port::CompanionStatus(W& w, R&) { off(w); }
void Port::CompanionUsage(W& w, R&) { off(w); }
void Port::CompanionCapacity(W& w, R&) { off(w); }
void Port::ReserveRead(W& w, R&) { off(w); }
void Port::ReserveSet(W& w, R&) { off(w); }
void Port::CompanionSavers(W& w, R&) { off(w); }
void Port::CompanionTokens(W& w, R&) { off(w); }
void Port::QuotaCondition(W& w, R&) { off(w); }
void Port::Planning(W& w, R&) { off(w); }
void Port::PlanEstimate(W& w, R&) { off(w); }
void Port::Reservation(W& w, R&) { off(w); }
void Port::ReservationFinish(W& w, R&) { off(w); }
void Port::RouteDecision(W& w, R&) { off(w); }
void Port::Economy(W& w, R&) { off(w); }
void Port::EconomyConfig(W& w, R&) { off(w); }
void Port::ProviderLogin(W& w, R&) { off(w); }
void Port::ProviderLogout(W& w, R&) { off(w); }
void Port::DiscoverGet(W& w, R&) { off(w); }
void Port::DiscoverConsent(W& w, R&) { off(w); }
void Port::DiscoverUse(W& w, R&) { off(w); }
void Port::AccountsGet(W& w, R&) { off(w); }
void Port::AccountsPost(W& w, R&) { off(w); }
void Port::AccountDelete(W& w, R&) { off(w); }
void Port::AccountLogin(W& w, R&) { off(w); }
void Port::AccountActivate(W& w, R&) { off(w); }
void Port::AccountEgress(W& w, R&) { off(w); }
void Port::CodexReset(W& w, R&) { off(w); }
void Port::BoughtPut(W& w, R&) { off(w); }
void Port::BoughtRelease(W& w, R&) { off(w); }

Result<> Routes(net::Mux& mux, runnerkit::Host& host, std::shared_ptr<Port> port) {
  // The table's member pointers need an object to be called on, so null becomes a plain `Port`
  // whose operations are all off.
  if (!port) port = std::make_shared<Port>();
  return runnerkit::Members<Port>(mux, host, kName, port, table());
}

// A null `port` needs no check at this point, because `Routes` accepts null.
runnerkit::Feature Feature(std::shared_ptr<Port> port) { return featurehost::OverPort(kName, std::move(port), Routes); }

namespace {

// The feature's row in the runner's table.
const featurehost::Registrar kRegistrar(featurehost::OnPort(kName, 140, kAIPort, Feature));

}  // namespace

}  // namespace qvl::features::ai
