#include "features/board/runner/board.hpp"

#include <iterator>
#include <string>

#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::features::board {

namespace {

constexpr Route kRoutes[] = {
    {"/workspaces/{id}/tasks", "GET", "board_off", "the board feature is not built into this runner"},
    {"/workspaces/{id}/tasks/board", "POST", "board_off", "the board feature is not built into this runner"},
    {"/workspaces/{id}/trackers", "GET", "board_off", "the board feature is not built into this runner"},
    {"/workspaces/{id}/trackers/{provider}/key", "PUT DELETE", "board_off", "the board feature is not built into this runner"},
    {"/workspaces/{id}/trackers/{provider}/pull", "POST", "board_off", "the board feature is not built into this runner"},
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
    .Place = 10,
    .Make = [](const featurehost::Options&) { return Feature(); },
    .Ports = {},
});

}  // namespace

}  // namespace qvl::features::board
