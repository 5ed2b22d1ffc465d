#include "features/usage/runner/usage.hpp"

#include <iterator>
#include <string>

#include "platform/base/json.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::features::usage {

namespace {

constexpr featurehost::RoutePath kPaths[] = {
    {"/claude/slices", "GET PUT"},
};
constexpr auto kRoutes = featurehost::OffRoutes("usage_off", "the usage feature is not built into this runner", kPaths);

// A body of shares is a few kilobytes; past this it is cut and then fails
// as JSON.
constexpr size_t kMaxShares = 65536;

Result<> registerOff(net::Mux& mux, runnerkit::Host& host) {
  return runnerkit::RegisterOff(mux, host, kName, kRoutes);
}

void writeReport(net::ResponseWriter& w, featurehost::SlicesPort& port) {
  auto report = port.Report();
  if (!report) {
    (void)runnerkit::WriteErr(w, 503, "slices_unreadable",
                              "This computer could not read who used its Claude just now. It tries again in a minute.");
    return;
  }
  (void)runnerkit::WriteJSONValue(w, 200, *report);
}

}  // namespace

std::span<const Route> RouteTable() { return kRoutes; }

runnerkit::Feature Feature() {
  return runnerkit::Feature{.Name = std::string(kName), .Routes = registerOff, .Answers = {}};
}

runnerkit::Feature Feature(std::shared_ptr<featurehost::SlicesPort> port) {
  if (!port) return Feature();
  runnerkit::Feature f = Feature();
  f.Routes = [port](net::Mux& mux, runnerkit::Host& host) -> Result<> {
    runnerkit::Handler get = [port](net::ResponseWriter& w, net::Request&) { writeReport(w, *port); };
    runnerkit::Handler put = [port](net::ResponseWriter& w, net::Request& r) {
      auto body = runnerkit::ReadBodyPrefix(r, kMaxShares);
      if (!body) {
        (void)runnerkit::WriteErr(w, 400, "bad_request", "the shares did not arrive whole");
        return;
      }
      if (auto saved = port->Save(*body); !saved) {
        if (Is(saved.error(), featurehost::ErrInvalidShares)) {
          std::string_view message = saved.error().Message();
          const std::string prefix = std::string(featurehost::ErrInvalidShares.message) + ": ";
          if (message.starts_with(prefix)) message.remove_prefix(prefix.size());
          (void)runnerkit::WriteErr(w, 400, "shares_invalid", message);
        } else {
          (void)runnerkit::WriteErr(w, 503, "slices_unsaved",
                                    "This computer could not save the shares. Try again in a moment.");
        }
        return;
      }
      writeReport(w, *port);
    };
    return runnerkit::Guarded(mux, host, kName, "/claude/slices", {{"GET", get}, {"PUT", put}});
  };
  return f;
}

namespace {

// The feature's row in the runner's table: its routes are served while the
// runner keeps the slices (a store beside the port), and answer "usage_off"
// otherwise.
const featurehost::Registrar kRegistrar({
    .Name = std::string(kName),
    .Place = 220,
    .Make =
        [](const featurehost::Options& opts) {
          if (!opts.Ports.Get(featurehost::kSlicesStorePort)) return Feature();
          return Feature(opts.Ports.Get(featurehost::kSlicesPort));
        },
    .Ports = {},
});

}  // namespace

}  // namespace qvl::features::usage
