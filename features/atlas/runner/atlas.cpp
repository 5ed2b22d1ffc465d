#include "features/atlas/runner/atlas.hpp"

#include <iterator>
#include <string>

#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::features::atlas {

namespace {

constexpr Route kRoutes[] = {
    {"/workspaces/{id}/atlas", "GET", "atlas_unavailable", "this runner does not build the atlas"},
    {"/workspaces/{id}/estate", "GET", "estate_unavailable", "this runner does not read the estate"},
    {"/workspaces/{id}/inventory", "GET", "inventory_unavailable", "this runner does not read the inventory"},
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
    .Place = 180,
    .Make = [](const featurehost::Options&) { return Feature(); },
    .Ports = {},
});

}  // namespace

}  // namespace qvl::features::atlas
