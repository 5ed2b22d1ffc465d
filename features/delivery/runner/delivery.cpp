#include "features/delivery/runner/delivery.hpp"

#include <iterator>
#include <string>

#include "platform/base/text.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"

namespace qvl::features::delivery {

namespace {

constexpr Route kRoutes[] = {
    {"/workspaces/{id}/qa", "GET", "delivery_off", "the delivery feature is not built into this runner"},
    {"/workspaces/{id}/qa/scenarios", "POST", "delivery_off", "the delivery feature is not built into this runner"},
    {"/qa/announce", "POST", "delivery_off", "the delivery feature is not built into this runner"},
    {"/qa/events", "GET", "delivery_off", "the delivery feature is not built into this runner"},
    {"/qa/show", "GET", "delivery_off", "the delivery feature is not built into this runner"},
    {"/qa/proofs", "GET", "delivery_off", "the delivery feature is not built into this runner"},
    {"/delivery/dispatch", "POST", "delivery_off", "the delivery feature is not built into this runner"},
    {"/delivery/lanes", "GET", "delivery_off", "the delivery feature is not built into this runner"},
    {"/workspaces/{id}/script-runs", "POST", "delivery_off", "the delivery feature is not built into this runner"},
    {"/workspaces/{id}/script-runs/{run}", "GET DELETE", "delivery_off", "the delivery feature is not built into this runner"},
    {"/workspaces/{id}/script-runs/{run}/cancel", "POST", "delivery_off", "the delivery feature is not built into this runner"},
    {"/delivery/ci", "GET", "delivery_off", "the delivery feature is not built into this runner"},
    {"/seen/check", "POST", "delivery_off", "the delivery feature is not built into this runner"},
};

Result<> registerRoutes(net::Mux& mux, runnerkit::Host& host) {
  for (const Route& route : kRoutes) {
    runnerkit::Methods methods;
    for (const std::string& method : base::Fields(route.methods)) {
      methods[method] = [code = route.code, message = route.message](net::ResponseWriter& w, net::Request&) {
        (void)runnerkit::WriteErr(w, 503, code, message);
      };
    }
    if (auto r = mux.Handle(route.pattern, host.Guard(std::move(methods))); !r) {
      return Fail(Wrapf(r.error(), "feature {}", kName));
    }
  }
  return Ok();
}

}  // namespace

std::span<const Route> RouteTable() { return kRoutes; }

runnerkit::Feature Feature() {
  return runnerkit::Feature{.Name = std::string(kName), .Routes = registerRoutes, .Answers = {}};
}

}  // namespace qvl::features::delivery
