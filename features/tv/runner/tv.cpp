#include "features/tv/runner/tv.hpp"

#include <iterator>
#include <string>

#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::features::tv {

namespace {

constexpr Route kRoutes[] = {
    {"/tv", "GET", "tv_off", "the tv feature is not built into this runner"},
    {"/tv/pair", "POST", "tv_off", "the tv feature is not built into this runner"},
    {"/tv/{id}/act", "POST", "tv_off", "the tv feature is not built into this runner"},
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
    .Place = 30,
    .Make = [](const featurehost::Options&) { return Feature(); },
    .Ports = {},
});

}  // namespace

}  // namespace qvl::features::tv
