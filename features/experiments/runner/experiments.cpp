#include "features/experiments/runner/experiments.hpp"

#include <iterator>
#include <string>

#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::features::experiments {

namespace {

constexpr Route kRoutes[] = {
    {"/experiments", "GET POST", "experiments_off", "the experiments feature is not built into this runner"},
    {"/experiments/bun", "GET POST", "experiments_off", "the experiments feature is not built into this runner"},
    {"/experiments/{id}/files", "GET", "experiments_off", "the experiments feature is not built into this runner"},
    {"/experiments/{id}/run", "POST", "experiments_off", "the experiments feature is not built into this runner"},
    {"/experiments/{id}/keep", "POST", "experiments_off", "the experiments feature is not built into this runner"},
    {"/experiments/{id}/output", "GET", "experiments_off", "the experiments feature is not built into this runner"},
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
    .Place = 200,
    .Make = [](const featurehost::Options&) { return Feature(); },
    .Ports = {kExperimentsPort},
});

}  // namespace

}  // namespace qvl::features::experiments
