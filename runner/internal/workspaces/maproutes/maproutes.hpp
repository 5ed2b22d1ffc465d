// The code-map routes of a workspace: importing its repository into a map,
// reading, growing and deciding that map, grouping its packages into
// subsystems with a naming model, the project map's inventory, and the
// features index (.quorvel/features.yaml) with its drift, declarations and
// background index job.
//
//   maproutes::Routes routes({.guard = ..., .wsDir = ..., .importer = svc,
//                             .claude = bins.Claude, .busy = &jobs, .life = life});
//   if (auto r = routes.RegisterImport(mux); !r) return r;   // with the workspace routes
//   if (auto r = routes.RegisterMap(mux); !r) return r;      // the map and features routes
//
// Every handler first resolves the workspace with `wsDir`, which answers
// 400 or 404 itself; the folder it gives is the repository root. Failures
// answer the flat {"error", "message"} reply.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/runnerkit/busy.hpp"
#include "platform/runnerkit/feature.hpp"

namespace qvl::importer {
class Service;
}  // namespace qvl::importer

namespace qvl::safego {
class Group;
}  // namespace qvl::safego

namespace qvl::maproutes {

// What the routes need of the server.
struct Host {
  // Wraps a method table in the server's route guard.
  runnerkit::Guard guard{};
  // Resolves the request's `{id}` to the workspace's real folder, or
  // answers 400/404 itself and gives nothing.
  runnerkit::WorkspaceDir wsDir{};
  // The one live import service of the runner (not owned).
  importer::Service* importer = nullptr;
  // The claude program the runner resolved at start ("" when none), for
  // the naming model's subscription road.
  std::string claude{};
  // The runner's busy meter, raised while an index job runs (may be null).
  runnerkit::busyMeter* busy = nullptr;
  // The runner's lifetime: index jobs run under it, not under a request.
  Context life = Context::Background();
};

// The state of one features index job.
struct IndexStatus {
  std::string phase = "idle";  // idle, surveying, naming, done, error
  int64_t parts = 0;           // features surveyed, children included
  int64_t named = 0;           // of them, those not "inferred"
  std::string namedBy{};       // "key", "subscription" or "none"
  std::string note{};          // why naming did not happen
  std::string error{};         // why the job failed
  std::string startedAt{};
  std::string finishedAt{};
};

// phase, parts, named, then the texts that are not empty.
[[nodiscard]] base::Json ToJSON(const IndexStatus& s);

// The routes and the table of index jobs, one per runner.
class Routes {
 public:
  explicit Routes(Host host);
  // Waits for the index jobs still running (their context is the host's
  // lifetime, which ends first).
  ~Routes();
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;

  // POST /workspaces/{id}/import.
  [[nodiscard]] Result<> RegisterImport(net::Mux& mux);
  // The map routes (map, expand, inventory, decide, groups) and the
  // features routes (features, index, drift, declare).
  [[nodiscard]] Result<> RegisterMap(net::Mux& mux);

  // The index job of a workspace folder; idle when none ran.
  [[nodiscard]] IndexStatus status(const std::string& folder);

 private:
  void handleImport(net::ResponseWriter& w, net::Request& r);
  void handleMap(net::ResponseWriter& w, net::Request& r);
  void handleMapExpand(net::ResponseWriter& w, net::Request& r);
  void handleMapDecide(net::ResponseWriter& w, net::Request& r);
  void handleMapGroups(net::ResponseWriter& w, net::Request& r);
  void handleMapInventory(net::ResponseWriter& w, net::Request& r);
  void handleFeatures(net::ResponseWriter& w, net::Request& r);
  void handleFeaturesDrift(net::ResponseWriter& w, net::Request& r);
  void handleFeaturesDeclare(net::ResponseWriter& w, net::Request& r);
  void handleFeaturesIndex(net::ResponseWriter& w, net::Request& r);

  // Starts a job for `folder` unless one runs; the status answered and
  // whether a job was started.
  std::pair<IndexStatus, bool> begin(const std::string& folder);
  // Changes the folder's entry under the table's lock.
  void update(const std::string& folder, const std::function<void(IndexStatus&)>& change);
  [[nodiscard]] Result<> runIndex(const Context& ctx, const std::string& folder);

  Host host_;
  std::mutex mu_;
  std::map<std::string, IndexStatus> jobs_;
  std::unique_ptr<safego::Group> tasks_;
};

// The time now as these routes write it: local time, RFC 3339, whole
// seconds with the zone offset.
[[nodiscard]] std::string nowStamp();

}  // namespace qvl::maproutes
