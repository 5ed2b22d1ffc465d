#include "features/image-gen/runner/image_gen.hpp"

#include <iterator>
#include <string>

#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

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
    .Place = 210,
    .Make = [](const featurehost::Options&) { return Feature(); },
    .Ports = {},
});

}  // namespace

}  // namespace qvl::features::image_gen
