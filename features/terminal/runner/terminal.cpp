#include "features/terminal/runner/terminal.hpp"

#include <iterator>
#include <string>

#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::features::terminal {

namespace {

constexpr Route kRoutes[] = {
    {"/workspaces/{id}/term", "GET", "terminal_off", "the terminal feature is not built into this runner"},
    {"/workspaces/{id}/term/why", "GET", "terminal_off", "the terminal feature is not built into this runner"},
    {"/ws", "GET", "terminal_off", "the terminal feature is not built into this runner"},
    {"/terms", "GET", "terminal_off", "the terminal feature is not built into this runner"},
    {"/terms/{sid}/tail", "GET", "terminal_off", "the terminal feature is not built into this runner"},
    {"/workspaces/{id}/terms", "GET POST", "terminal_off", "the terminal feature is not built into this runner"},
    {"/workspaces/{id}/dispatch", "POST", "terminal_off", "the terminal feature is not built into this runner"},
    {"/workspaces/{id}/terms/{sid}", "DELETE", "terminal_off", "the terminal feature is not built into this runner"},
    {"/workspaces/{id}/terms/{sid}/input", "POST", "terminal_off", "the terminal feature is not built into this runner"},
    {"/workspaces/{id}/terms/{sid}/guest", "GET", "terminal_off", "the terminal feature is not built into this runner"},
    {"/workspaces/{id}/terms/{sid}/log", "GET", "terminal_off", "the terminal feature is not built into this runner"},
    {"/workspaces/{id}/terms/{sid}/record", "GET", "terminal_off", "the terminal feature is not built into this runner"},
    {"/workspaces/{id}/terms/{sid}/image", "GET", "terminal_off", "the terminal feature is not built into this runner"},
    {"/workspaces/{id}/term-records", "GET", "terminal_off", "the terminal feature is not built into this runner"},
    {"/workspaces/{id}/sessions", "GET POST", "terminal_off", "the terminal feature is not built into this runner"},
    {"/workspaces/{id}/sessions/{sid}/transcript", "GET", "terminal_off", "the terminal feature is not built into this runner"},
    {"/workspaces/{id}/sessions/{sid}/transcript/stream", "GET", "terminal_off", "the terminal feature is not built into this runner"},
    {"/workspaces/{id}/sessions/{sid}/turn", "POST", "terminal_off", "the terminal feature is not built into this runner"},
    {"/workspaces/{id}/sessions/{sid}/adopt", "POST", "terminal_off", "the terminal feature is not built into this runner"},
    {"/sessions", "GET", "terminal_off", "the terminal feature is not built into this runner"},
    {"/qvlcode/sessions/{id}/records", "GET", "terminal_off", "the terminal feature is not built into this runner"},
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
    .Place = 150,
    .Make = [](const featurehost::Options&) { return Feature(); },
    .Ports = {kTerminalPort},
});

}  // namespace

}  // namespace qvl::features::terminal
