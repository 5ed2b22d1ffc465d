#include "runner/cmd/qvl-runner/ai_port.hpp"

#include <utility>

namespace qvl::runner {

namespace {

class AIPort : public features::ai::Port {
 public:
  explicit AIPort(companion::Services s) : s_(std::move(s)) {}
  void CompanionUsage(W& w, R& r) override { companion::handleCompanionUsage(s_, w, r); }
  void CompanionCapacity(W& w, R& r) override { companion::handleCompanionCapacity(s_, w, r); }
  void RouteDecision(W& w, R& r) override { companion::handleRouteDecision(s_, w, r); }
  void Economy(W& w, R& r) override { companion::handleEconomy(s_, w, r); }
  void EconomyConfig(W& w, R& r) override { companion::handleEconomyConfig(s_, w, r); }

 private:
  const companion::Services s_;
};

}  // namespace

std::shared_ptr<features::ai::Port> NewAIPort(companion::Services services) {
  return std::make_shared<AIPort>(std::move(services));
}

}  // namespace qvl::runner
