// The side views of the terminal tabs. The load statistics: GET /stats
// (the machine's facts, what each live terminal costs, and the runner's
// child-process starts) and GET /stats/history (the machine's load over the
// last day). The shell shelf: the shell definitions a workspace offers for
// new tabs (GET /shells, or GET /shells?ws=<id> for one workspace), each
// checked, with the broken ones listed by name and reason.
//
//   termstats::Sources src{.Live = [&] { return reg.enrichedWith(""); }, .History = &history};
//   server->ServeRoute("registerTerms", "/stats",
//                      {{"GET", [src](auto& w, auto& r) { termstats::handleStats(w, r, src); }}});
//   server->ServeRoute("registerFlows", "/shells", {{"GET", [root](net::ResponseWriter& w, net::Request& r) {
//                        termstats::handleShellShelf(w, r, root);
//                      }}});
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/net/fwd.hpp"
#include "runner/internal/core/spawns/spawns.hpp"
#include "runner/internal/service/stats/history.hpp"
#include "runner/internal/service/stats/machine.hpp"
#include "runner/internal/terminals/terminal/registry.hpp"

namespace qvl::termstats {

// What the statistics routes read. Absent functions take the process's
// own: `stats::MachineInfo`, the spawn counter, the system clock.
struct Sources {
  // Every live terminal of the machine; absent: none.
  std::function<std::vector<terminal::LiveInfo>()> Live{};
  std::function<stats::Machine(const Context&)> Machine{};
  spawns::Counter* Spawns = nullptr;
  // The load history; absent: the runner keeps none.
  stats::History* History = nullptr;
  std::function<base::Time()> Now{};
};

// The spawn counter's report: `lastMinute`, `total` and `byCommand` (most
// started in the last minute first, then by name).
[[nodiscard]] base::Json SpawnReport(const spawns::Counter::Counts& counts);

// GET /stats: {machine, sessions, total {rssKb, cpu}, spawns}.
void handleStats(net::ResponseWriter& w, net::Request& r, const Sources& src);
// GET /stats/history?minutes=N: {stepSeconds, minutes, now, volume,
// samples}; 503 "history_off" without a history, 400 "bad_minutes" for a
// count that is not a positive whole number, at most 1,440 minutes.
void handleStatsHistory(net::ResponseWriter& w, net::Request& r, const Sources& src);

// GET /shells: {shells, broken} from the ".quorvel/shells" folder of the
// workspace `ws` (its folder with links resolved), or of the workspaces
// root without one; 400 "bad_request" for a bad id, 404 "not_found" for
// an unknown one, 500 "shells_unreadable" when the folder cannot be read.
void handleShellShelf(net::ResponseWriter& w, net::Request& r, const std::string& workspaces_root);

}  // namespace qvl::termstats
