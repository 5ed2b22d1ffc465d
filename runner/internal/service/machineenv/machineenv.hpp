// The runner's answers about the machine as a place to work:
//
//   GET  /machine/env                              the environment snapshot (cached 20 s; ?fresh=1 collects again)
//   GET  /workspaces/{id}/env                      the project's manifest (or a proposal) with the verdict
//   PUT  /workspaces/{id}/env                      writes the manifest after {"confirm":true}
//   POST /workspaces/{id}/exec                     one shell command in the workspace, output streamed
//   GET  /machine/check                            readiness for projects
//   POST /machine/check/install-command-line-tools opens Apple's installer (macOS only)
//   GET  /machine/tunnel                           the tunnel watch's state
//   POST /machine/tunnel/heal                      asks the tunnel watch to heal now, after {"confirm":"heal"}
//
//   auto env = std::make_shared<machineenv::Routes>(host);
//   server->ServeRoute("registerMachine", "/machine/env", env->MachineEnv());
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "platform/runnerkit/busy.hpp"
#include "platform/runnerkit/feature.hpp"
#include "runner/internal/service/envstate/collect.hpp"
#include "runner/internal/service/machinecheck/machinecheck.hpp"

namespace qvl::machineenv {

// How long a snapshot is served again.
inline constexpr base::Duration kSnapshotFresh = std::chrono::seconds(20);
// The most of a PUT body that is read.
inline constexpr size_t kMaxPutBody = 65536;
// How long one exec may run, and how long its output is read once it ended.
inline constexpr base::Duration kExecDeadline = std::chrono::minutes(10);
inline constexpr base::Duration kExecDrain = std::chrono::seconds(5);
// The most of one unfinished output line held for the secret mask.
inline constexpr size_t kMaskHold = 64 * 1024;

// What the routes need of the runner.
struct Host {
  // Resolves the request's `{id}` to the workspace's physical folder, or
  // answers 400/404 itself and gives nothing.
  runnerkit::WorkspaceDir wsDir{};
  // The server's busy meter (may be null).
  runnerkit::busyMeter* busy = nullptr;
  // The task world's variables over `env` for a child in `folder` (empty
  // `env`: the runner's child environment); null: `env` unchanged.
  std::function<std::vector<std::string>(const std::string& folder, std::vector<std::string> env)> worldEnv{};
  // The collection's sources; null: envstate::Defaults(nullptr).
  std::function<envstate::Probes()> probes{};
  // The local engine lookup of the readiness check.
  std::function<machinecheck::EngineLookup()> engine{};
  machinecheck::Lookups checks{};
  // The tunnel watch's folder; null: tunnelwatch::Dir().
  std::function<std::string()> tunnelDir{};
  std::function<base::Time()> now{};  // null: the real clock
  // How long one exec may run.
  base::Duration execDeadline = kExecDeadline;
  // Whether the person has pressed stop: the guard refuses new execs then,
  // and this ends one already running. Absent: never.
  std::function<bool()> stopped{};
};

// The environment for an exec child: none when there are no secrets (the
// child inherits the runner's child environment), else that environment
// with NAME=value for each secret in name order, a secret replacing a
// variable of the same name.
[[nodiscard]] Result<std::optional<std::vector<std::string>>> envWithSecrets(
    const std::map<std::string, std::string>& secrets);

// Made with std::make_shared: each route's handler keeps the routes alive.
class Routes : public std::enable_shared_from_this<Routes> {
 public:
  explicit Routes(Host host) : host_(std::move(host)) {}

  // The snapshot, from the cache unless `fresh` or older than 20 s. Waits
  // for a collection already running.
  [[nodiscard]] envstate::State envSnapshot(const Context& ctx, bool fresh);

  [[nodiscard]] runnerkit::Methods MachineEnv();
  [[nodiscard]] runnerkit::Methods WorkspaceEnv();
  [[nodiscard]] runnerkit::Methods Exec();
  [[nodiscard]] runnerkit::Methods Check();
  [[nodiscard]] runnerkit::Methods InstallCommandLineTools();
  [[nodiscard]] runnerkit::Methods Tunnel();
  [[nodiscard]] runnerkit::Methods TunnelHeal();

 private:
  void handleWorkspaceEnv(net::ResponseWriter& w, net::Request& r);
  void handleWorkspaceEnvPut(net::ResponseWriter& w, net::Request& r);
  void handleExec(net::ResponseWriter& w, net::Request& r);
  [[nodiscard]] base::Time now() const;

  Host host_;
  struct envStateCache {
    std::mutex mu;
    envstate::State state{};
    base::Time at{};
  } envState_;
};

}  // namespace qvl::machineenv
