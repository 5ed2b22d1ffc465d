/*
 * Forwards every call of the ai feature's port to code elsewhere in the runner, passing both
 * arguments on as they came. Nothing is checked, locked or answered on the way, so whatever reply
 * or error a caller gets comes from the handler that was called. The two service bundles and the
 * view object are handed over once, when the port is made, and serve all later calls.
 */
#include "runner/cmd/qvl-runner/ai_port.hpp"

#include <string_view>
#include <utility>


namespace qvl::runner {

namespace {

// The bundle passed on goes with the namespace of the handler: a_ with accountroutes, s_ with
// companion. A method's name does not tell which one it is: CompanionStatus goes to accountroutes,
// CompanionUsage to companion.
class AIPort : public features::ai::Port {
 public:
  AIPort(companion::Services s, accountroutes::Services a, std::shared_ptr<companionviews::Views> v)
      : s_(std::move(s)), a_(std::move(a)), v_(std::move(v)) {}
  void CompanionStatus(W& w, R& r) override { accountroutes::handleCompanionStatus(a_, w, r); }
  void ProviderLogin(W& w, R& r) override { accountroutes::handleProviderLogin(a_, w, r); }
  void ProviderLogout(W& w, R& r) override { accountroutes::handleProviderLogout(a_, w, r); }
  void BoughtPut(W& w, R& r) override { accountroutes::handleBoughtPut(a_, w, r); }
  void BoughtRelease(W& w, R& r) override { accountroutes::handleBoughtRelease(a_, w, r); }
  void CompanionUsage(W& w, R& r) override { companion::handleCompanionUsage(s_, w, r); }
  void CompanionCapacity(W& w, R& r) override { companion::handleCompanionCapacity(s_, w, r); }
  void RouteDecision(W& w, R& r) override { companion::handleRouteDecision(s_, w, r); }
  void Economy(W& w, R& r) override { companion::handleEconomy(s_, w, r); }
  void EconomyConfig(W& w, R& r) override { companion::handleEconomyConfig(s_, w, r); }
  void ReserveRead(W& w, R& r) override { companion::handleReserveRead(s_, w, r); }
  void ReserveSet(W& w, R& r) override { companion::handleReserveSet(s_, w, r); }
  void Planning(W& w, R& r) override { companion::handlePlanning(s_, w, r); }
  void PlanEstimate(W& w, R& r) override { companion::handlePlanEstimate(s_, w, r); }
  void Reservation(W& w, R& r) override { companion::handleReservation(s_, w, r); }
  void ReservationFinish(W& w, R& r) override { companion::handleReservationFinish(s_, w, r); }
  void QuotaCondition(W& w, R& r) override { companion::handleQuotaCondition(s_, w, r); }
  void AccountsGet(W& w, R& r) override { accountroutes::handleAccountsGet(a_, w, r); }
  void AccountsPost(W& w, R& r) override { accountroutes::handleAccountsPost(a_, w, r); }
  void AccountDelete(W& w, R& r) override { accountroutes::handleAccountDelete(a_, w, r); }
  void AccountLogin(W& w, R& r) override { accountroutes::handleAccountLogin(a_, w, r); }
  void AccountActivate(W& w, R& r) override { accountroutes::handleAccountActivate(a_, w, r); }
  void AccountEgress(W& w, R& r) override { accountroutes::handleAccountEgress(a_, w, r); }
  void DiscoverGet(W& w, R& r) override { accountroutes::handleDiscoverGet(a_, w, r); }
  void DiscoverConsent(W& w, R& r) override { accountroutes::handleDiscoverConsent(a_, w, r); }
  void DiscoverUse(W& w, R& r) override { accountroutes::handleDiscoverUse(a_, w, r); }
  void CodexReset(W& w, R& r) override { accountroutes::handleCodexReset(a_, w, r); }
  // Unlike the methods above, these two call an object through a pointer, so v_ must not be null;
  // NewAIPort makes a new one for each port.
  void CompanionSavers(W& w, R& r) override { v_->Savers(w, r); }
  void CompanionTokens(W& w, R& r) override { v_->Tokens(w, r); }

 private:
  // The members are const, so handlers see the bundles as const and no call can swap one for
  // another while a second call is using it.
  const companion::Services s_;
  const accountroutes::Services a_;
  const std::shared_ptr<companionviews::Views> v_;
};

}  // namespace

std::shared_ptr<features::ai::Port> NewAIPort(companion::Services services, accountroutes::Services accounts,
                                              companionviews::Options views) {
  // With `accounts` and `views` left at their defaults the port is still built whole, and it
  // forwards the account and view calls just the same.
  return std::make_shared<AIPort>(std::move(services), std::move(accounts),
                                  std::make_shared<companionviews::Views>(std::move(views)));
}

}  // namespace qvl::runner
