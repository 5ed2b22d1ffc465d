#include "features/experiments/runner/experiments.hpp"

#include <iterator>
#include <string>

#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"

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

}  // namespace qvl::features::experiments
