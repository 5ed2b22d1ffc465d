#include "features/delivery/runner/delivery.hpp"

#include <iterator>
#include <string>

#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::features::delivery {

namespace {

constexpr Route kRoutes[] = {
    {"/workspaces/{id}/qa", "GET", "delivery_off", "the delivery feature is not built into this runner"},
    {"/workspaces/{id}/qa/scenarios", "POST", "delivery_off", "the delivery feature is not built into this runner"},
    {"/qa/announce", "POST", "delivery_off", "the delivery feature is not built into this runner"},
    {"/qa/events", "GET", "delivery_off", "the delivery feature is not built into this runner"},
    {"/qa/show", "GET", "delivery_off", "the delivery feature is not built into this runner"},
    {"/qa/proofs", "GET", "delivery_off", "the delivery feature is not built into this runner"},
    {"/delivery/dispatch", "POST", "delivery_off", "the delivery feature is not built into this runner"},
    {"/delivery/lanes", "GET", "delivery_off", "the delivery feature is not built into this runner"},
    {"/workspaces/{id}/script-runs", "POST", "delivery_off", "the delivery feature is not built into this runner"},
    {"/workspaces/{id}/script-runs/{run}", "GET DELETE", "delivery_off", "the delivery feature is not built into this runner"},
    {"/workspaces/{id}/script-runs/{run}/cancel", "POST", "delivery_off", "the delivery feature is not built into this runner"},
    {"/delivery/ci", "GET", "delivery_off", "the delivery feature is not built into this runner"},
    {"/seen/check", "POST", "delivery_off", "the delivery feature is not built into this runner"},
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
    .Place = 40,
    .Make = [](const featurehost::Options&) { return Feature(); },
    .Ports = {kDeliveryPort},
});

}  // namespace

}  // namespace qvl::features::delivery
