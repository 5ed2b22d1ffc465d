/*
 * Wires the image-gen service together from the host and the image port, and registers the feature
 * in the runner's table. The store, journal and providers go into the service first, then its task
 * starter is set, and the routes are mounted last.
 */
#include "features/image-gen/runner/image_gen.hpp"

#include <string>
#include <utility>

#include "features/image-gen/contract/contract.hpp"
#include "features/image-gen/runner/local.hpp"
#include "features/image-gen/runner/routes.hpp"
#include "features/image-gen/runner/service.hpp"
#include "features/image-gen/runner/store.hpp"
#include "platform/base/files.hpp"
#include "platform/net/mux.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::features::image_gen {

namespace {

Result<> mountOn(net::Mux& mux, runnerkit::Host& host, const std::shared_ptr<featurehost::ImageGenPort>& port) {
  auto providers = LocalProviders(host, port);
  auto store = std::make_shared<Store>(base::Join(host.DataDir("image-gen"), "assets"));
  JournalFunc journal = [port](std::string_view title, std::string_view body) { port->Journal(title, body); };
  auto svc = Service::New(std::move(store), std::move(journal), std::move(providers));
  // The starter keeps this raw pointer, so the host must outlive the service's use of it.
  runnerkit::Host* h = &host;
  svc->SetStarter([h](const Context& ctx, std::string name, TaskFunc task) { h->Go(ctx, std::move(name), std::move(task)); });
  if (auto life = port->Lifetime()) {
    // Ends the models when the runner's lifetime ends.
    host.Go(*life, "image-gen close", [svc](const Context& ctx) -> Result<> {
      // WaitFor returns true once the context ends; until then each 24-hour wait simply starts
      // again.
      while (!ctx.WaitFor(std::chrono::hours(24))) {
      }
      // The task's copy of `svc` keeps the service alive until both closing calls have run.
      svc->Close();
      svc->CloseLine();
      return Ok();
    });
  }
  return Mount(mux, host, std::move(svc));
}

}  // namespace

runnerkit::Feature Feature(std::shared_ptr<featurehost::ImageGenPort> port) {
  return featurehost::OverPortOrOff(kName, std::move(port), mountOn, RouteTable(), contract::Answers());
}

namespace {

// The feature's row in the runner's table.
const featurehost::Registrar kRegistrar(featurehost::OnGivenPort(kName, 210, featurehost::kImageGenPort, Feature));

}  // namespace

}  // namespace qvl::features::image_gen
