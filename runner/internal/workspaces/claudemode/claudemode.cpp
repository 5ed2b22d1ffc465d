/*
 * Answers the `/claude/mode` routes by passing mode::Ops to the mode functions and shaping their
 * results as JSON, and builds the per-tab settings that name a `qvl` program. That program is
 * found by probing: Probes runs the candidates in order with `--probe`, compares the trimmed
 * output with a banner and keeps the verdict for kProbeLife. The tap and the gate have a cache and
 * a mutex each, so a slow probe of one does not hold up the other. An empty path means "no
 * program" throughout.
 */
#include "runner/internal/workspaces/claudemode/claudemode.hpp"

#include <utility>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/runnerkit/reply.hpp"
#include "platform/sys/lowprio.hpp"
#include "platform/sys/toolpath.hpp"

namespace qvl::claudemode {

namespace {

using base::Json;

// A probe prints one short line; anything longer is not the banner.
constexpr size_t kMaxProbeOutput = 4096;

Json saidOf(const std::vector<std::string>& lines) {
  Json said = Json::array();
  for (const auto& l : lines) said.push_back(l);
  return Json::object({{"said", std::move(said)}});
}

// The second line `Lines` gives for `s`, "" when it gives fewer.
std::string nextOf(const mode::State& s) {
  const auto lines = mode::Lines(s);
  return lines.size() > 1 ? lines[1] : std::string();
}

}  // namespace

// ---- routes ----

void handleClaudeModeGet(net::ResponseWriter& w, const mode::Ops& ops) {
  auto st = mode::Read(ops);
  if (!st) {
    (void)runnerkit::WriteJSONValue(w, 200,
                                    Json::object({{"isInstalled", false},
                                                  {"reason", mode::Explain(st.error())},
                                                  {"next", nextOf(mode::State{})}}));
    return;
  }
  const auto lines = mode::Lines(*st);
  Json o = Json::object();
  o["claudeVersion"] = st->ClaudeVersion;
  o["isOldClaude"] = st->IsOldClaude;
  o["isInstalled"] = st->IsInstalled;
  o["isEnabled"] = st->IsEnabled;
  o["modVersion"] = st->ModVersion;
  o["sourceVersion"] = st->SourceVersion;
  o["minVersion"] = std::string(mode::kMinClaude);
  // `Lines` gives the place first and the next step second; either may be missing, so both are
  // checked before indexing.
  o["where"] = !lines.empty() ? lines[0] : std::string();
  o["next"] = lines.size() > 1 ? lines[1] : std::string();
  (void)runnerkit::WriteJSONValue(w, 200, o);
}

void handleClaudeModeInstall(net::ResponseWriter& w, const mode::Ops& ops) {
  auto said = mode::Install(ops);
  if (!said) {
    const int status = Is(said.error(), mode::ErrNoClaude) ? 412 : 409;
    (void)runnerkit::WriteErr(w, status, "mode_install", mode::Explain(said.error()));
    return;
  }
  (void)runnerkit::WriteJSONValue(w, 200, saidOf(*said));
}

void handleClaudeModeRemove(net::ResponseWriter& w, const mode::Ops& ops) {
  auto said = mode::Remove(ops);
  if (!said) {
    (void)runnerkit::WriteErr(w, 409, "mode_remove", mode::Explain(said.error()));
    return;
  }
  (void)runnerkit::WriteJSONValue(w, 200, saidOf(*said));
}

runnerkit::Methods Routes(std::function<mode::Ops()> live) {
  // The handlers share one factory and call it inside the request, so the operations are made anew
  // each time. An empty `live` falls back to mode::Live.
  auto ops = std::make_shared<const std::function<mode::Ops()>>(live ? std::move(live) : mode::Live);
  return {
      {"GET", [ops](net::ResponseWriter& w, net::Request&) { handleClaudeModeGet(w, (*ops)()); }},
      {"POST", [ops](net::ResponseWriter& w, net::Request&) { handleClaudeModeInstall(w, (*ops)()); }},
      {"DELETE", [ops](net::ResponseWriter& w, net::Request&) { handleClaudeModeRemove(w, (*ops)()); }},
  };
}

// ---- hooks ----

std::pair<bool, std::string> runProbe(const std::string& program, const std::vector<std::string>& args,
                                      base::Duration limit) {
  proc::Command cmd;
  cmd.argv.push_back(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.timeout = limit;
  cmd.max_output = kMaxProbeOutput;
  auto out = proc::Run(Context::Background(), sys::lowprio::Lower(std::move(cmd)));
  if (!out) return {false, ""};
  // Exit code 0 is not enough: a run that was cut off by the time limit or by the output cap
  // counts as failed too.
  return {out->exit_code == 0 && !out->timed_out && !out->truncated, out->out};
}

std::string siblingTool(std::string_view folder, std::string_view name) {
  if (folder.empty() || name.empty()) return "";
  const std::string path = base::Join(folder, name);
  auto st = base::Stat(path);
  if (!st || st->is_dir) return "";
  return path;
}

std::vector<std::string> statuslineTapCandidates() {
  std::vector<std::string> out;
  const std::string found = sys::toolpath::Find({"qvl"});
  if (!found.empty()) out.push_back(found);
  // On Linux this link names the running executable. Where it cannot be resolved, only the tool
  // finder's result is offered.
  if (auto self = base::EvalSymlinks("/proc/self/exe")) {
    const std::string beside = siblingTool(base::Dir(*self), "qvl");
    // The same path from both lookups is listed once, so it is not probed twice.
    if (!beside.empty() && beside != found) out.push_back(beside);
  }
  return out;
}

bool answersStatuslineProbe(const std::string& path, base::Duration limit, const ProbeRun& run) {
  if (path.empty()) return false;
  // The whole trimmed output must equal the banner, not just start with it: "qvl-statusline-tap
  // 10" is refused.
  auto [ok, out] = (run ? run : ProbeRun(runProbe))(path, {"claude", "statusline", "--probe"}, limit);
  return ok && base::TrimSpace(out) == kStatuslineBanner;
}

std::vector<std::string> claudeTabSettings(const std::string& path, bool gate) {
  if (path.empty()) return {};
  // Claude Code gives these commands to a shell, so the path is quoted: /a/it's becomes
  // '/a/it'\''s'.
  const std::string quoted = base::ShellQuote(path);
  Json settings = Json::object();
  settings["statusLine"] = Json::object({{"type", "command"}, {"command", quoted + " claude statusline"}});
  if (gate) {
    Json hook = Json::object({{"type", "command"}, {"command", quoted + " claude slice-gate"}});
    Json entry = Json::object({{"hooks", Json::array({std::move(hook)})}});
    settings["hooks"] = Json::object({{"UserPromptSubmit", Json::array({std::move(entry)})}});
  }
  // Sorting the keys makes the text the same for the same input, with `hooks` ahead of
  // `statusLine`.
  return {"--settings", base::Marshal(base::SortKeys(settings))};
}

Probes::Probes(ProbeOptions opts) : o_(std::move(opts)) {
  if (!o_.Candidates) o_.Candidates = statuslineTapCandidates;
  if (!o_.Run) o_.Run = runProbe;
}

base::Time Probes::now() const { return o_.Now ? o_.Now() : base::Time::Now(); }

std::string Probes::claudeStatuslineTap() {
  std::lock_guard lock(tap_mu_);
  const base::Time t = now();
  // `tap_chosen_` tells "nobody answered" from "not asked yet", so an empty choice is kept as
  // well. The comparison is strict: at exactly 10 minutes the search runs again.
  if (tap_chosen_ && t.Sub(tap_at_) < kProbeLife) return tap_;
  tap_chosen_ = true;
  tap_at_ = t;
  tap_.clear();
  for (const std::string& candidate : o_.Candidates()) {
    if (answersStatuslineProbe(candidate, kProbeLimit, o_.Run)) {
      tap_ = candidate;
      break;
    }
  }
  return tap_;
}

bool Probes::answersSliceGateProbe(const std::string& path) {
  if (path.empty()) return false;
  std::lock_guard lock(gate_mu_);
  const base::Time t = now();
  // An expired entry is not erased here; the new answer overwrites it below. Refusals are kept as
  // long as acceptances.
  if (auto it = gate_.find(path); it != gate_.end() && t.Sub(it->second.at) < kProbeLife) return it->second.answers;
  auto [ok, out] = o_.Run(path, {"claude", "slice-gate", "--probe"}, kProbeLimit);
  const bool answers = ok && base::TrimSpace(out) == kSliceGateBanner;
  gate_[path] = Probed{.at = t, .answers = answers};
  return answers;
}

Probes& DefaultProbes() {
  // Built at the first call; C++ makes that construction happen once even when threads race to it.
  static Probes probes;
  return probes;
}

}  // namespace qvl::claudemode
