#include "features/body/runner/body.hpp"

#include <iterator>
#include <string>

#include "platform/base/text.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"

namespace qvl::features::body {

namespace {

constexpr Route kRoutes[] = {
    {"/body", "GET", "body_off", "the body feature is not built into this runner"},
    {"/body/lease", "POST DELETE", "body_off", "the body feature is not built into this runner"},
    {"/body/act", "POST", "body_off", "the body feature is not built into this runner"},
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

}  // namespace qvl::features::body
