#include "features/agents/runner/agents.hpp"

#include <iterator>
#include <string>

#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"

namespace qvl::features::agents {

namespace {

constexpr Route kRoutes[] = {
    {"/contracts", "GET", "agents_off", "the agents feature is not built into this runner"},
    {"/contracts/pending", "GET", "agents_off", "the agents feature is not built into this runner"},
    {"/contracts/confirm", "POST", "agents_off", "the agents feature is not built into this runner"},
    {"/contracts/reject", "POST", "agents_off", "the agents feature is not built into this runner"},
};

Result<> registerRoutes(net::Mux& mux, runnerkit::Host& host) {
  return runnerkit::RegisterOff(mux, host, kName, kRoutes);
}

}  // namespace

std::span<const Route> RouteTable() { return kRoutes; }

runnerkit::Feature Feature() {
  return runnerkit::Feature{.Name = std::string(kName), .Routes = registerRoutes, .Answers = {}};
}

}  // namespace qvl::features::agents
