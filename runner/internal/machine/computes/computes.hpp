// The computes view: what this machine computes now and which of it is the
// runner's. GET /computes puts the machine's figures beside the runner's
// own process, its live shells, script runs and agent runs, and the ten
// heaviest processes of the machine; POST /computes/stop sends one process
// a stop signal, unless it is the runner or one of its ancestors.
//
//   computes::Sources src{.Shells = [reg](auto* snap) { return reg->enrichedWith("", snap); },
//                         .Scripts = [runs] { return runs->LiveProcs(); }};
//   server->ServeRoute("registerMachine", "/computes", computes::ListRoute(src));
//   server->ServeRoute("registerMachine", "/computes/stop", computes::StopRoute(src));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/runnerkit/feature.hpp"
#include "platform/sys/procstats.hpp"
#include "runner/internal/service/stats/machine.hpp"
#include "runner/internal/terminals/terminal/registry.hpp"
#include "runner/internal/workspaces/scriptruns/scriptruns.hpp"

namespace qvl::computes {

using Snapshot = sys::procstats::Snapshot;

// What the routes read. Absent functions take the process's own (the
// shared process table, `stats::MachineInfo`, this process's pid) or
// nothing (no shells, no script runs, no agent runs).
struct Sources {
  // The live shells of every scope, their figures taken from the table
  // given (null: none could be taken).
  std::function<std::vector<terminal::LiveInfo>(const Snapshot*)> Shells{};
  // The script runs whose child is alive.
  std::function<std::vector<scriptruns::Registry::LiveProc>()> Scripts{};
  // Every agent run of the dispatcher as its JSON record.
  std::function<std::vector<base::Json>()> Runs{};
  std::function<stats::Machine(const Context&)> Machine{};
  std::function<Result<std::shared_ptr<const Snapshot>>(const Context&)> Table{};
  // The runner's version string.
  std::string Build{};
  // The runner's pid; 0: this process.
  int Self = 0;
  // Seconds since the runner process started; absent: read from the
  // system for this process.
  std::function<int64_t()> Uptime{};
};

// Why `pid` may not be stopped: the runner itself, or a process the runner
// descends from; empty when it may.
[[nodiscard]] std::string Protects(const Snapshot& table, int pid, int self);

// Sends SIGKILL (`force`) or SIGTERM to the one process `pid`.
[[nodiscard]] Result<> SignalProcess(int pid, bool force);

// GET /computes: always 200, {machine, runner, shells, scripts, runs,
// total, topRss, topCpu, sampled}.
void handleComputes(net::ResponseWriter& w, net::Request& r, const Sources& src);
// POST /computes/stop {pid, force}.
void handleComputesStop(net::ResponseWriter& w, net::Request& r, const Sources& src);

// The method tables of the two routes.
[[nodiscard]] runnerkit::Methods ListRoute(Sources src);
[[nodiscard]] runnerkit::Methods StopRoute(Sources src);

}  // namespace qvl::computes
