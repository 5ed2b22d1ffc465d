// The machine group: the routes that are built, in the group's order, then
// the group's rows that are not built yet.
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/cli/health/snapshot.hpp"
#include "runner/internal/foundation/decide/route.hpp"
#include "runner/internal/core/server/server.hpp"
#include "runner/internal/workspaces/wsgroups/groups.hpp"

namespace qvl::server {

std::shared_ptr<wsgroups::Groups> Server::groups() {
  if (!groups_) groups_ = std::make_shared<wsgroups::Groups>(m_.Root);
  return groups_;
}

std::function<std::vector<std::string>(std::string_view)> Server::groupRoots() {
  return [g = groups()](std::string_view id) { return g->contourRoots(id); };
}

Result<> Server::registerMachine(net::Mux& mux) {
  if (!toolGate_) toolGate_ = std::make_shared<decide::ToolGateRoute>();
  auto gate = toolGate_;
  auto toolGate = [gate](net::ResponseWriter& w, net::Request& r) { decide::HandleToolGate(w, r, *gate); };
  if (auto r = mux.Handle("/machine/tool-gate", guard({{"POST", toolGate}})); !r) return r;
  // The same snapshot `qvl machine health` prints, taken at each request:
  // the fleet view reads it from other machines through the control plane.
  auto health = [](net::ResponseWriter& w, net::Request&) {
    (void)runnerkit::WriteJSONValue(w, 200, health::ToJSON(health::Read()));
  };
  if (auto r = mux.Handle("/machine/health", guard({{"GET", health}})); !r) return r;
  if (auto r = wsgroups::RegisterGroupRoutes(mux, [this](Methods m) { return guard(std::move(m)); }, groups()); !r) {
    return r;
  }
  if (auto r = registerServed(mux, "registerMachine"); !r) return r;
  return registerUnbuilt(mux, "registerMachine");
}

}  // namespace qvl::server
