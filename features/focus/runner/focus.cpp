#include "features/focus/runner/focus.hpp"

#include <iterator>
#include <string>

#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::features::focus {

namespace {

constexpr Route kRoutes[] = {
    {"/focus", "GET", "focus_off", "the focus feature is not built into this runner"},
    {"/focus/start", "POST", "focus_off", "the focus feature is not built into this runner"},
    {"/focus/pause", "POST", "focus_off", "the focus feature is not built into this runner"},
    {"/focus/resume", "POST", "focus_off", "the focus feature is not built into this runner"},
    {"/focus/stop", "POST", "focus_off", "the focus feature is not built into this runner"},
    {"/focus/ack", "POST", "focus_off", "the focus feature is not built into this runner"},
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
    .Place = 20,
    .Make = [](const featurehost::Options&) { return Feature(); },
    .Ports = {},
});

}  // namespace

}  // namespace qvl::features::focus
