#include "features/agents/runner/agents.hpp"

#include <iterator>
#include <memory>
#include <string>

#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::features::agents {

namespace {

constexpr Route kRoutes[] = {
    {"/contracts", "GET", "agents_off", "the agents feature is not built into this runner"},
    {"/contracts/pending", "GET", "agents_off", "the agents feature is not built into this runner"},
    {"/contracts/confirm", "POST", "agents_off", "the agents feature is not built into this runner"},
    {"/contracts/reject", "POST", "agents_off", "the agents feature is not built into this runner"},
};

Result<> registerRoutes(net::Mux& mux, runnerkit::Host& host) {
  return runnerkit::RegisterOff(mux, host, kName, kRoutes);
}

}  // namespace

std::span<const Route> RouteTable() { return kRoutes; }

runnerkit::Feature Feature() {
  return runnerkit::Feature{.Name = std::string(kName), .Routes = registerRoutes, .Answers = {}};
}

runnerkit::Feature Row(std::shared_ptr<AccountRunsPort> runs) {
  runnerkit::Feature f = Feature();
  auto own = f.Routes;
  f.Routes = [own, runs](net::Mux& mux, runnerkit::Host& host) -> Result<> {
    if (auto r = own(mux, host); !r) return r;
    runnerkit::Handler create = [runs](net::ResponseWriter& w, net::Request& r) {
      if (!runs) {
        (void)runnerkit::WriteErr(w, 503, kFleetDisabledCode, kFleetDisabledMessage);
        return;
      }
      runs->CreateAccountRun(w, r);
    };
    if (auto r = mux.Handle("/runs/account-bound", host.Guard({{"POST", create}})); !r) {
      return Fail(Wrap(r.error(), "feature agents"));
    }
    return Ok();
  };
  return f;
}

namespace {

// The feature's row in the runner's table, with the account-bound run.
const featurehost::Registrar kRegistrar({
    .Name = std::string(kName),
    .Place = 60,
    .Make = [](const featurehost::Options& opts) { return Row(opts.Ports.Get(kAccountRunsPort)); },
    .Ports = {kAccountRunsPort},
});

}  // namespace

}  // namespace qvl::features::agents
