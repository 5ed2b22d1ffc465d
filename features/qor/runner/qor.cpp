#include "features/qor/runner/qor.hpp"

#include <iterator>
#include <string>

#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::features::qor {

namespace {

constexpr Route kRoutes[] = {
    {"/chats", "GET", "qor_off", "the qor feature is not built into this runner"},
    {"/chats/{id}", "GET PUT DELETE", "qor_off", "the qor feature is not built into this runner"},
    {"/chats/{id}/branch", "POST", "qor_off", "the qor feature is not built into this runner"},
    {"/qor/offers", "GET POST", "qor_off", "the qor feature is not built into this runner"},
    {"/qor/asks", "GET POST", "qor_off", "the qor feature is not built into this runner"},
    {"/qor/asks/state", "POST", "qor_off", "the qor feature is not built into this runner"},
    {"/qor/answers", "GET POST", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/awake", "GET PUT", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/night/status", "GET", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/night/shifts", "GET", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/night/seeds", "POST", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/night/pause", "POST", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/night/sleep", "POST", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/night/touch", "POST", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/pulse/status", "GET", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/pulse/tick", "POST", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/pulse/now", "POST", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/pulse/enabled", "POST", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/pulse/proposals/{id}", "POST", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/pulse/muted/{kind}", "DELETE", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/clones", "GET POST", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/clones/{id}", "DELETE", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/clones/{id}/enabled", "POST", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/clones/{id}/tick", "POST", "qor_off", "the qor feature is not built into this runner"},
    {"/companion/clones/{id}/proposals/{pid}", "POST", "qor_off", "the qor feature is not built into this runner"},
    {"/journal/stream", "GET", "qor_off", "the qor feature is not built into this runner"},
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
    .Place = 70,
    .Make = [](const featurehost::Options&) { return Feature(); },
    .Ports = {kChatsPort, kJournalStreamPort, kLifePort},
});

}  // namespace

}  // namespace qvl::features::qor
