#include "features/ai/runner/ai.hpp"

#include <iterator>
#include <string>

#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::features::ai {

namespace {

constexpr Route kRoutes[] = {
    {"/companion/status", "GET", "ai_off", "the ai feature is not built into this runner"},
    {"/companion/usage", "GET", "ai_off", "the ai feature is not built into this runner"},
    {"/companion/capacity", "GET", "ai_off", "the ai feature is not built into this runner"},
    {"/companion/reserve", "GET POST", "ai_off", "the ai feature is not built into this runner"},
    {"/companion/savers", "GET", "ai_off", "the ai feature is not built into this runner"},
    {"/companion/tokens", "GET", "ai_off", "the ai feature is not built into this runner"},
    {"/companion/quota-conditions", "POST", "ai_off", "the ai feature is not built into this runner"},
    {"/companion/planning", "GET POST", "ai_off", "the ai feature is not built into this runner"},
    {"/companion/reservations", "POST", "ai_off", "the ai feature is not built into this runner"},
    {"/companion/reservations/finish", "POST", "ai_off", "the ai feature is not built into this runner"},
    {"/companion/route-decisions/{id}", "GET", "ai_off", "the ai feature is not built into this runner"},
    {"/companion/economy", "GET PUT", "ai_off", "the ai feature is not built into this runner"},
    {"/companion/providers/{provider}/login", "POST", "ai_off", "the ai feature is not built into this runner"},
    {"/companion/providers/{provider}/logout", "POST", "ai_off", "the ai feature is not built into this runner"},
    {"/companion/discover", "GET", "ai_off", "the ai feature is not built into this runner"},
    {"/companion/discover/consent", "POST", "ai_off", "the ai feature is not built into this runner"},
    {"/companion/discover/use", "POST", "ai_off", "the ai feature is not built into this runner"},
    {"/companion/accounts", "GET POST", "ai_off", "the ai feature is not built into this runner"},
    {"/companion/accounts/{id}", "DELETE", "ai_off", "the ai feature is not built into this runner"},
    {"/companion/accounts/{id}/login", "POST", "ai_off", "the ai feature is not built into this runner"},
    {"/companion/accounts/{id}/activate", "POST", "ai_off", "the ai feature is not built into this runner"},
    {"/companion/accounts/{id}/egress", "PUT", "ai_off", "the ai feature is not built into this runner"},
    {"/companion/quota/codex/reset", "POST", "ai_off", "the ai feature is not built into this runner"},
    {"/companion/accounts/bought", "POST", "ai_off", "the ai feature is not built into this runner"},
    {"/companion/accounts/bought/active", "DELETE", "ai_off", "the ai feature is not built into this runner"},
};

Result<> registerRoutes(net::Mux& mux, runnerkit::Host& host) {
  return runnerkit::RegisterOff(mux, host, kName, kRoutes);
}

}  // namespace

std::span<const Route> RouteTable() { return kRoutes; }

runnerkit::Feature Feature() {
  return runnerkit::Feature{.Name = std::string(kName), .Routes = registerRoutes, .Answers = {}};
}

namespace {

// The feature's row in the runner's table.
const featurehost::Registrar kRegistrar({
    .Name = std::string(kName),
    .Place = 140,
    .Make = [](const featurehost::Options&) { return Feature(); },
    .Ports = {kAIPort},
});

}  // namespace

}  // namespace qvl::features::ai
