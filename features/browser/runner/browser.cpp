#include "features/browser/runner/browser.hpp"

#include <iterator>
#include <string>

#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::features::browser {

namespace {

constexpr Route kRoutes[] = {
    {"/browser/sessions", "POST GET", "browser_off", "the browser feature is not built into this runner"},
    {"/browser/sessions/adopt", "POST", "browser_off", "the browser feature is not built into this runner"},
    {"/browser/sessions/{id}/act", "POST", "browser_off", "the browser feature is not built into this runner"},
    {"/browser/sessions/{id}/hold", "POST", "browser_off", "the browser feature is not built into this runner"},
    {"/browser/sessions/{id}/tape", "POST GET", "browser_off", "the browser feature is not built into this runner"},
    {"/browser/sessions/{id}/step", "POST", "browser_off", "the browser feature is not built into this runner"},
    {"/browser/install", "POST", "browser_off", "the browser feature is not built into this runner"},
    {"/browser/profiles", "POST GET", "browser_off", "the browser feature is not built into this runner"},
    {"/browser/profiles/{id}", "PATCH DELETE", "browser_off", "the browser feature is not built into this runner"},
    {"/browser/profiles/{id}/signin", "POST", "browser_off", "the browser feature is not built into this runner"},
    {"/browser/sessions/{id}", "DELETE", "browser_off", "the browser feature is not built into this runner"},
    {"/browser/sessions/{id}/read", "GET", "browser_off", "the browser feature is not built into this runner"},
    {"/browser/sessions/{id}/cdp", "GET", "browser_off", "the browser feature is not built into this runner"},
    {"/browser/sessions/{id}/shot", "GET", "browser_off", "the browser feature is not built into this runner"},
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
    .Place = 110,
    .Make = [](const featurehost::Options&) { return Feature(); },
    .Ports = {},
});

}  // namespace

}  // namespace qvl::features::browser
