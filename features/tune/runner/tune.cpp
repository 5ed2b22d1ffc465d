#include "features/tune/runner/tune.hpp"

#include <iterator>
#include <string>

#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::features::tune {

namespace {

constexpr Route kRoutes[] = {
    {"/tune", "GET", "tune_off", "the tune feature is not built into this runner"},
    {"/tune/consent", "GET PUT", "tune_off", "the tune feature is not built into this runner"},
    {"/tune/feedback", "GET POST", "tune_off", "the tune feature is not built into this runner"},
    {"/tune/dataset", "GET", "tune_off", "the tune feature is not built into this runner"},
    {"/tune/dataset/build", "POST", "tune_off", "the tune feature is not built into this runner"},
    {"/tune/jobs", "GET POST", "tune_off", "the tune feature is not built into this runner"},
    {"/tune/jobs/{id}", "GET", "tune_off", "the tune feature is not built into this runner"},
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
    .Place = 170,
    .Make = [](const featurehost::Options&) { return Feature(); },
    .Ports = {},
});

}  // namespace

}  // namespace qvl::features::tune
