#include "features/image-gen/runner/image_gen.hpp"

#include <iterator>
#include <string>

#include "platform/base/text.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"

namespace qvl::features::image_gen {

namespace {

constexpr Route kRoutes[] = {
    {"/image-gen", "GET", "image_gen_off", "the image-gen feature is not built into this runner"},
    {"/image-gen/prepare", "POST", "image_gen_off", "the image-gen feature is not built into this runner"},
    {"/image-gen/jobs", "GET POST", "image_gen_off", "the image-gen feature is not built into this runner"},
    {"/image-gen/jobs/{id}", "GET DELETE", "image_gen_off", "the image-gen feature is not built into this runner"},
    {"/image-gen/assets/{hex}/meta", "GET", "image_gen_off", "the image-gen feature is not built into this runner"},
    {"/image-gen/jobs/{id}/events", "GET", "image_gen_off", "the image-gen feature is not built into this runner"},
    {"/image-gen/assets/{hex}", "GET", "image_gen_off", "the image-gen feature is not built into this runner"},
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

}  // namespace qvl::features::image_gen
