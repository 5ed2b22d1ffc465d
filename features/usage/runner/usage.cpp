/*
 * Serves the shares of the slices over a port object, or refuses on the same routes when there is
 * none. One route table feeds both modes: with a port its rows become live handlers, without one
 * they are turned into fixed refusals. Reading and saving both end in the same report, so a client
 * gets the current state after either.
 */
#include "features/usage/runner/usage.hpp"

#include <iterator>
#include <string>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::features::usage {

namespace {

// A body of shares is a few kilobytes; past this it is cut and then fails
// as JSON.
constexpr size_t kMaxShares = 65536;

void writeReport(net::ResponseWriter& w, featurehost::SlicesPort& port) {
  auto report = port.Report();
  if (!report) {
    (void)runnerkit::WriteErr(w, 503, "slices_unreadable",
                              "This computer could not read who used its Claude just now. It tries again in a minute.");
    return;
  }
  (void)runnerkit::WriteJSONValue(w, 200, *report);
}

void putShares(featurehost::SlicesPort& port, net::ResponseWriter& w, net::Request& r) {
  auto body = runnerkit::ReadBodyPrefix(r, kMaxShares);
  if (!body) {
    (void)runnerkit::WriteErr(w, 400, "bad_request", "the shares did not arrive whole");
    return;
  }
  // Shares the port rejects are the client's to correct (400); any other failure to save is
  // answered as one worth retrying (503).
  if (auto saved = port.Save(*body); !saved) {
    if (Is(saved.error(), featurehost::ErrInvalidShares)) {
      std::string_view message = saved.error().Message();
      // Drops the sentinel's own text so that the client reads just the reason. If that text were
      // "bad", then "bad: sum is 120" would be sent as "sum is 120"; a message without the prefix
      // goes out whole.
      const std::string prefix = std::string(featurehost::ErrInvalidShares.message) + ": ";
      if (message.starts_with(prefix)) message.remove_prefix(prefix.size());
      (void)runnerkit::WriteErr(w, 400, "shares_invalid", message);
    } else {
      (void)runnerkit::WriteErr(w, 503, "slices_unsaved", "This computer could not save the shares. Try again in a moment.");
    }
    return;
  }
  // The report is read anew after the save, so a "slices_unreadable" answer to a PUT comes when
  // the shares were already accepted.
  writeReport(w, port);
}

// The routes, each answered over the slices port.
const std::vector<runnerkit::MemberRoute<featurehost::SlicesPort>>& table() {
  static const std::vector<runnerkit::MemberRoute<featurehost::SlicesPort>> rows = {
      {"/claude/slices",
       {{"GET", [](featurehost::SlicesPort& p, net::ResponseWriter& w, net::Request&) { writeReport(w, p); }},
        {"PUT", putShares}}},
  };
  return rows;
}

Result<> registerOff(net::Mux& mux, runnerkit::Host& host) {
  return runnerkit::RegisterOff(mux, host, kName, RouteTable());
}

}  // namespace

std::span<const Route> RouteTable() {
  // Static because the returned span points into it. It is built from the live table, so a route
  // added there also gets its refusal.
  static const runnerkit::OffTable off(table(), kOffCode, "the usage feature is not built into this runner");
  return off.Routes();
}

runnerkit::Feature Feature() {
  return runnerkit::Feature{.Name = std::string(kName), .Routes = registerOff, .Answers = {}};
}

runnerkit::Feature Feature(std::shared_ptr<featurehost::SlicesPort> port) {
  // A null port falls back to the refusing feature, so the handlers can use their port reference
  // unchecked.
  if (!port) return Feature();
  runnerkit::Feature f = Feature();
  // The captured shared pointer keeps the port alive as long as this function exists.
  f.Routes = [port](net::Mux& mux, runnerkit::Host& host) -> Result<> {
    return runnerkit::Members<featurehost::SlicesPort>(mux, host, kName, port, table());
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
          // The store decides whether the feature is on, though the handlers use the other port.
          // If only the store is present, the null port still leads to the refusals.
          if (!opts.Ports.Get(featurehost::kSlicesStorePort)) return Feature();
          return Feature(opts.Ports.Get(featurehost::kSlicesPort));
        },
    .Ports = {},
});

}  // namespace

}  // namespace qvl::features::usage
