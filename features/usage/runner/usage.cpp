#include "features/usage/runner/usage.hpp"

#include <iterator>
#include <string>

#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"

namespace qvl::features::usage {

namespace {

constexpr Route kRoutes[] = {
    {"/claude/slices", "GET PUT", "usage_off", "the usage feature is not built into this runner"},
};

Result<> registerRoutes(net::Mux& mux, runnerkit::Host& host) {
  return runnerkit::RegisterOff(mux, host, kName, kRoutes);
}

}  // namespace

std::span<const Route> RouteTable() { return kRoutes; }

runnerkit::Feature Feature() {
  return runnerkit::Feature{.Name = std::string(kName), .Routes = registerRoutes, .Answers = {}};
}

}  // namespace qvl::features::usage
