#include "features/calls/runner/calls.hpp"

#include <iterator>
#include <string>

#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::features::calls {

namespace {

constexpr Route kRoutes[] = {
    {"/screen/agents", "GET", "calls_off", "the calls feature is not built into this runner"},
    {"/screen/agents/touch", "POST", "calls_off", "the calls feature is not built into this runner"},
    {"/screen/agents/pause", "POST", "calls_off", "the calls feature is not built into this runner"},
    {"/screen/ask", "GET", "calls_off", "the calls feature is not built into this runner"},
    {"/screen/grants/ask", "POST", "calls_off", "the calls feature is not built into this runner"},
    {"/screen/control/desks", "GET POST", "calls_off", "the calls feature is not built into this runner"},
    {"/screen/control/desks/{name}", "DELETE", "calls_off", "the calls feature is not built into this runner"},
    {"/voice/status", "GET", "calls_off", "the calls feature is not built into this runner"},
    {"/screen/frame", "GET", "calls_off", "the calls feature is not built into this runner"},
    {"/screen/stream", "GET", "calls_off", "the calls feature is not built into this runner"},
    {"/screen/control/stream", "GET", "calls_off", "the calls feature is not built into this runner"},
    {"/screen/control/rtc/stream", "GET", "calls_off", "the calls feature is not built into this runner"},
    {"/screen/rtc/host", "GET", "calls_off", "the calls feature is not built into this runner"},
    {"/voice/speak", "POST", "calls_off", "the calls feature is not built into this runner"},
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
    .Place = 120,
    .Make = [](const featurehost::Options&) { return Feature(); },
    .Ports = {kScreenAgentsPort, kCallsPort},
});

}  // namespace

}  // namespace qvl::features::calls
