// The runner's side of Claude mode: the `/claude/mode` routes through which
// the desktop app reads, installs and removes the mod, and the two hooks a
// Claude Code tab gets on its command line (the status-line tap and, for a
// person who shares the account, the slice gate), both answered by a `qvl`
// program that the runner probes.
//
//   server->ServeRoute("registerMachine", "/claude/mode", claudemode::Routes(mode::Live));
//
//   claudemode::Probes& probes = claudemode::DefaultProbes();
//   std::string qvl = probes.claudeStatuslineTap();         // "" when none answers
//   bool gate = !grantee.empty() && probes.answersSliceGateProbe(qvl);
//   for (auto& a : claudemode::claudeTabSettings(qvl, gate)) args.push_back(a);
//
// The runner writes nothing on disk for either: the mod is installed by
// Claude Code's own plugin commands, and the hooks travel per tab in
// `--settings`, never into the person's Claude Code settings.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/time.hpp"
#include "platform/runnerkit/feature.hpp"
#include "runner/internal/agent/mode/state.hpp"

namespace qvl::claudemode {

// The probe banners, compared after trimming white space.
inline constexpr std::string_view kStatuslineBanner = "qvl-statusline-tap 1";
inline constexpr std::string_view kSliceGateBanner = "qvl-slice-gate 1";
// How long a probe may take and how long its answer is kept.
inline constexpr base::Duration kProbeLimit = std::chrono::seconds(3);
inline constexpr base::Duration kProbeLife = std::chrono::minutes(10);

// The three handlers of `/claude/mode` over the live operations `live`
// gives at each request (mode::Live on this machine). No body is read.
[[nodiscard]] runnerkit::Methods Routes(std::function<mode::Ops()> live);

// GET: the state object, or `isInstalled` false with `reason` and `next`
// when the state cannot be read; always 200.
void handleClaudeModeGet(net::ResponseWriter& w, const mode::Ops& ops);
// POST: 200 {said}; 412 "mode_install" when Claude Code is not here, else 409.
void handleClaudeModeInstall(net::ResponseWriter& w, const mode::Ops& ops);
// DELETE: 200 {said}; 409 "mode_remove" on any failure.
void handleClaudeModeRemove(net::ResponseWriter& w, const mode::Ops& ops);

// Runs `program` with `args`, no input, within `limit`: whether it exited 0,
// and its standard output.
using ProbeRun =
    std::function<std::pair<bool, std::string>(const std::string& program, const std::vector<std::string>& args,
                                                base::Duration limit)>;

// The live probe run: a child of the process-child layer at low priority,
// its output capped at 4 KiB.
[[nodiscard]] std::pair<bool, std::string> runProbe(const std::string& program, const std::vector<std::string>& args,
                                                    base::Duration limit);

// The `qvl` programs that may answer the tap, in order: the one the tool
// finder sees (the search path, then the usual folders), then the one
// beside the runner's own executable when it is another.
[[nodiscard]] std::vector<std::string> statuslineTapCandidates();

// `name` in `folder` when that path exists and is not a folder; "".
[[nodiscard]] std::string siblingTool(std::string_view folder, std::string_view name);

// Whether `path` answers `claude statusline --probe` with the banner.
[[nodiscard]] bool answersStatuslineProbe(const std::string& path, base::Duration limit, const ProbeRun& run = runProbe);

// The extra arguments of a Claude Code tab: nothing for an empty path, else
// `--settings` and the compact JSON with `statusLine` and, with `gate`, the
// `UserPromptSubmit` hook of the slice gate.
[[nodiscard]] std::vector<std::string> claudeTabSettings(const std::string& path, bool gate);

// What the probes consult; null members take the live ones.
struct ProbeOptions {
  std::function<std::vector<std::string>()> Candidates{};
  ProbeRun Run{};
  std::function<base::Time()> Now{};
};

// The two probes with their caches (10 minutes each). Callers queue behind
// a probe that is running: each cache's lock is held across its probe.
class Probes {
 public:
  explicit Probes(ProbeOptions opts = {});

  // The `qvl` program that answers the status-line probe, "" when none
  // does; chosen at most once per 10 minutes, an empty choice included.
  [[nodiscard]] std::string claudeStatuslineTap();
  // Whether `path` answers the slice-gate probe; false for "".
  [[nodiscard]] bool answersSliceGateProbe(const std::string& path);

 private:
  struct Probed {
    base::Time at;
    bool answers = false;
  };
  [[nodiscard]] base::Time now() const;

  ProbeOptions o_;
  std::mutex tap_mu_;
  bool tap_chosen_ = false;
  base::Time tap_at_;
  std::string tap_;
  std::mutex gate_mu_;
  std::map<std::string, Probed, std::less<>> gate_;
};

// The runner's one set of probes, over this machine.
[[nodiscard]] Probes& DefaultProbes();

}  // namespace qvl::claudemode
