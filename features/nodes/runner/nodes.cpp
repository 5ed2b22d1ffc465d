#include "features/nodes/runner/nodes.hpp"

#include <iterator>
#include <string>

#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::features::nodes {

namespace {

constexpr Route kRoutes[] = {
    {"/docker/status", "GET", "docker_unavailable", "docker is not reachable from this runner"},
    {"/docker/containers", "GET", "docker_unavailable", "docker is not reachable from this runner"},
    {"/docker/containers/{id}/logs", "GET", "docker_unavailable", "docker is not reachable from this runner"},
    {"/docker/containers/{id}/{action}", "POST", "docker_unavailable", "docker is not reachable from this runner"},
    {"/docker/images", "GET", "docker_unavailable", "docker is not reachable from this runner"},
    {"/docker/images/{id}/rm", "POST", "docker_unavailable", "docker is not reachable from this runner"},
    {"/docker/volumes", "GET", "docker_unavailable", "docker is not reachable from this runner"},
    {"/docker/volumes/{name}/rm", "POST", "docker_unavailable", "docker is not reachable from this runner"},
    {"/docker/usage", "GET", "docker_unavailable", "docker is not reachable from this runner"},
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
    .Place = 160,
    .Make = [](const featurehost::Options&) { return Feature(); },
    .Ports = {kDockerPort},
});

}  // namespace

}  // namespace qvl::features::nodes
