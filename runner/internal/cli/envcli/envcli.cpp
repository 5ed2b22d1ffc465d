/*
 * Answers whether a machine is ready for a role and installs what it lacks. RunWith drives it:
 * findRoot locates the repository, the manifest and pins are loaded, check probes the machine into
 * a Report, and planFor turns its gaps into steps that printCheck shows or runSteps runs. After an
 * install the machine is probed again, so the final answer and exit code describe what is there
 * then. Programs, clock and executor come through Options. Exit codes are 0 for ready or done, 1
 * for not ready or a failed JSON write, and 2 for words, manifest or pins that cannot be used.
 */
#include "runner/internal/cli/envcli/envcli.hpp"

#include <fmt/format.h>

#include <ostream>

#include "platform/base/files.hpp"
#include "platform/base/help.hpp"
#include "platform/base/text.hpp"
#include "platform/base/version.hpp"
#include "platform/term/term.hpp"
#include "platform/flag/flag.hpp"
#include "runner/internal/service/envstate/roles.hpp"

namespace qvl::envcli {
namespace {

using base::Json;

// Holds for one step, not for the plan: three steps may take an hour together.
constexpr base::Duration kStepLimit = std::chrono::seconds(1200);

std::string Usage() {
  const base::HelpTable t{.column = 30};
  return "qvl env: is this machine ready for a role, and make it ready\n\n" +
         base::HelpRows(
             {
                 {"qvl env roles", "the roles .quorvel/env.yaml declares"},
                 {"qvl env check --role <role>", "what this machine misses, with the fix"},
                 {"qvl env apply --role <role>",
                  "install what is missing (mise, apt, brew) and write one receipt line per install"},
             },
             t) +
         "\n" +
         base::HelpRows(
             {
                 {"--json", "the answer for a program"},
                 {"--dry-run, -n", "apply: print the plan, install nothing"},
                 {"--root <folder>", "the repository (default: search up from here)"},
                 {"--receipts <file>", "where apply writes its receipts (default ~/.qvl/env-receipts.jsonl)"},
             },
             t) +
         "\nVersions come from the files env.yaml pins (.nvmrc, go.mod, packageManager).\n"
         "Secrets are never installed or read: the doppler CLI comes without a login.\n";
}

// Writes a text of this command to the person. Role names, summaries,
// versions and scripts come from the repository's files and the installers'
// output: their control bytes are shown, never handed to the terminal.
void Say(std::ostream& to, std::string_view text) { to << term::Visible(text); }

// "qvl env: " and the reason; `code`, the exit code.
int Refuse(std::ostream& err, const Error& e, int code) {
  Say(err, fmt::format("qvl env: {}\n", e.Message()));
  return code;
}

// Flushes before looking at the stream, because a failed write may only show once the buffer is
// emptied.
int writeJSON(std::ostream& out, const Json& v) {
  out << base::Marshal(v, base::MarshalOptions{.escape_html = true, .indent = 2}) << "\n";
  out.flush();
  return out ? 0 : 1;
}

std::vector<std::string> toolNames(const envstate::Role& r) {
  std::vector<std::string> names;
  for (const auto& [name, want] : r.Tools) names.push_back(name);
  return names;
}

// Optional keys are left out when empty, but jobs is written even as an empty array, so a reader
// can count on it.
Json RoleJSON(const envstate::Role& r) {
  Json o = Json::object();
  if (!r.Summary.empty()) o["summary"] = r.Summary;
  if (!r.Machines.empty()) {
    Json a = Json::array();
    for (const auto& m : r.Machines) a.push_back(m);
    o["machines"] = std::move(a);
  }
  if (!r.Tools.empty()) {
    Json t = Json::object();
    for (const auto& [k, v] : r.Tools) t[k] = v;
    o["tools"] = std::move(t);
  }
  Json jobs = Json::array();
  for (const auto& j : r.Jobs) jobs.push_back(j);
  o["jobs"] = std::move(jobs);
  if (r.LightOnly) o["lightOnly"] = true;
  return o;
}

int printRoles(std::ostream& out, bool json, const envstate::Manifest& m) {
  if (json) {
    // A manifest without roles answers with a default-built Json, not an empty object; empty tools
    // and empty plans do the same.
    if (m.Roles.empty()) return writeJSON(out, Json());
    Json o = Json::object();
    for (const auto& [name, role] : m.Roles) o[name] = RoleJSON(role);
    return writeJSON(out, o);
  }
  std::string text;
  for (const auto& [name, role] : m.Roles) {
    text += base::PadRight(name, 16) + " " + role.Summary + "\n";
    text += std::string(16, ' ') + " jobs: " + base::Join(role.Jobs, " ") + (role.LightOnly ? ", light only" : "") +
            "; tools: " + base::Join(toolNames(role), " ") + "\n";
  }
  Say(out, text);
  return 0;
}

// Probes once and uses the result twice: the verdict judges the full list, the report keeps just
// the tools this role names. It holds no state, so apply can call it again after the installs.
Report check(const Context& ctx, const std::string& role, const Options& o, const envstate::Manifest& rm) {
  std::vector<envstate::Tool> probed = envstate::CollectTools(ctx, o.Tools.get());
  // These must join before the verdict, or a role that names one of them, such as playwright-deps,
  // would be judged without its probe.
  if (o.ExtraTools) {
    for (auto& t : o.ExtraTools(ctx, o.OS)) probed.push_back(std::move(t));
  }
  envstate::State st;
  st.OS = o.OS;
  st.Hostname = o.Machine;
  st.Tools = probed;
  Report r{.Role = role, .Machine = o.Machine, .OS = o.OS, .Verdict = envstate::Check("", rm, st), .Tools = {}};
  for (const auto& t : probed) {
    if (rm.Tools.contains(t.Name)) r.Tools.push_back(t);
  }
  return r;
}

// Asks system() anew for each plan, which with the default options may run sudo. The lambda holds
// `o` by reference, which is enough because Plan calls it only while it runs.
std::vector<Step> planFor(const Report& r, const std::map<std::string, std::string>& pins, const Options& o) {
  const auto [can, sudo] = o.system();
  return Plan(r.Verdict.Gaps, pins, o.OS, can, sudo, [&o](std::string_view p) { return o.present(p); });
}

// The exit code comes from Verdict.Ready; a JSON answer that could not be written turns it into 1
// whatever the verdict.
int printCheck(std::ostream& out, const std::vector<Step>& plan, bool json, const Report& r) {
  const int code = r.Verdict.Ready ? 0 : 1;
  if (json) {
    Json j = ToJSON(r);
    j["plan"] = ToJSON(plan);
    return writeJSON(out, j) != 0 ? 1 : code;
  }
  const std::string where = base::TrimSpace(r.Machine).empty() ? "this machine" : r.Machine;
  const auto& gaps = r.Verdict.Gaps;
  std::string text = fmt::format("role {} on {} ({}): ", r.Role, where, r.OS) +
                     (gaps.empty() ? fmt::format("ready, {} of {} in place", r.Verdict.Checked, r.Verdict.Checked)
                                   : fmt::format("{} of {} missing", gaps.size(), r.Verdict.Checked)) +
                     "\n";
  // The pointer goes into the report's own gap list, so it is valid as long as `r` is. Null means
  // the tool is in place.
  auto gapOf = [&](const std::string& name) -> const envstate::Gap* {
    for (const auto& g : gaps) {
      if (g.Name == name) return &g;
    }
    return nullptr;
  };
  for (const auto& t : r.Tools) {
    if (const envstate::Gap* g = gapOf(t.Name)) {
      text += fmt::format("  missing  {} want {} {}\n", base::PadRight(t.Name, 16),
                          base::PadRight(base::TrimSpace(g->Want).empty() ? "any" : g->Want, 10), g->Why);
      // Stops at the first step that lists the tool, so a tool gets one fix line. With jq and node
      // missing on Linux, jq finds the apt step and node its own mise step.
      for (const Step& s : plan) {
        if (std::find(s.Tools.begin(), s.Tools.end(), t.Name) != s.Tools.end()) {
          text += "           fix: " + s.Describe() + "\n";
          break;
        }
      }
    } else {
      text += fmt::format("  ok       {} {}\n", base::PadRight(t.Name, 16), t.Version.empty() ? "present" : t.Version);
    }
  }
  // A gap whose tool was not probed has no line yet; without this pass it would be counted in the
  // headline and never named.
  for (const auto& g : gaps) {
    const bool probed = std::any_of(r.Tools.begin(), r.Tools.end(), [&](const auto& t) { return t.Name == g.Name; });
    if (!probed) text += fmt::format("  missing  {} {}\n", base::PadRight(g.Name, 16), g.Why);
  }
  if (!gaps.empty()) text += "install it: qvl env apply --role " + r.Role + "\n";
  Say(out, text);
  return code;
}

// An explicit path wins, then the home folder, then a path relative to the working folder when no
// home is known.
std::string ReceiptPath(const Options& o) {
  if (!o.Receipts.empty()) return o.Receipts;
  return o.Home.empty() ? std::string(".qvl/env-receipts.jsonl") : base::Join(o.Home, ".qvl/env-receipts.jsonl");
}

// Runs the steps in plan order and goes on after a failure. Nothing is returned: failures go to
// `err` and into the receipts, and the check that follows decides the exit code.
void runSteps(const Context& ctx, const std::vector<Step>& plan, const std::string& role, const Options& o,
              std::ostream& err) {
  const std::string receipts = ReceiptPath(o);
  const std::vector<std::string> env = installEnv(o.Home);
  for (const Step& s : plan) {
    // A manual step has no script and gets no receipt; RunWith names it at the end.
    if (!s.Manual.empty()) continue;
    Say(err, fmt::format("qvl env: {} via {}: {}\n", base::Join(s.Tools, ", "), s.Via, s.Script));
    const base::Time start = o.Now ? o.Now() : base::Time::Now();
    // Without an executor the step counts as failed and still leaves a receipt with ok false.
    auto [output, failure] = o.Exec ? o.Exec->Run(ctx, s.Script, env, kStepLimit)
                                    : std::pair<std::string, std::optional<Error>>{"", Error("no executor")};
    const base::Time end = o.Now ? o.Now() : base::Time::Now();
    if (failure) Say(err, fmt::format("qvl env: failed: {}\n{}\n", failure->Message(), tail(output, 20)));
    // An apt step for jq and curl writes two receipts with the same command and result, and both
    // carry the duration of the whole step.
    for (const std::string& tool : s.Tools) {
      Receipt r{.At = base::FormatRFC3339(start.Local()),
                .Action = "install",
                .What = tool,
                .Version = s.Version,
                .Via = s.Via,
                .Command = s.Script,
                .Role = role,
                .Machine = o.Machine,
                .OK = !failure,
                .Error = failure ? firstLine(failure->Message()) : "",
                .TookMs = std::chrono::duration_cast<std::chrono::milliseconds>(end.Sub(start)).count()};
      // An unwritten receipt is reported but stops nothing, since the step has already run.
      if (auto w = writeReceipt(receipts, r); !w) {
        Say(err, fmt::format("qvl env: could not write the receipt to {}: {}\n", receipts, w.error().Message()));
      }
    }
  }
}

}  // namespace

// Without a tool runner nothing counts as present, so Plan then treats curl, xz, mise and brew as
// absent.
bool Options::present(std::string_view program) const { return Tools && !Tools->Find(program).empty(); }

// Without a CanInstall function the answer is no, and on Linux Plan then leaves system packages to
// a person.
std::pair<bool, bool> Options::system() const { return CanInstall ? CanInstall() : std::pair<bool, bool>{false, false}; }

Json ToJSON(const Report& r) {
  Json o = Json::object({{"role", r.Role}});
  if (!r.Machine.empty()) o["machine"] = r.Machine;
  o["os"] = r.OS;
  o["verdict"] = envstate::ToJSON(r.Verdict);
  if (r.Tools.empty()) {
    o["tools"] = Json();
  } else {
    Json a = Json::array();
    for (const auto& t : r.Tools) a.push_back(envstate::ToJSON(t));
    o["tools"] = std::move(a);
  }
  return o;
}

// Root and Receipts stay empty, so the search starts in the working folder and the receipt path
// follows Home. An unknown home becomes an empty string, which ReceiptPath handles.
Options defaults() {
  Options o;
  o.OS = std::string(base::BuildOS());
  auto home = base::UserHomeDir();
  o.Home = home ? *home : "";
  o.Tools = envstate::Defaults(nullptr).Tools;
  o.ExtraTools = extraTools;
  o.Exec = shellExec();
  o.CanInstall = canInstallSystem;
  o.Machine = envstate::HostName();
  o.Now = [] { return base::Time::Now(); };
  return o;
}

Result<std::string> findRoot(const std::string& root) {
  const std::string start = root.empty() ? "." : root;
  // The walk needs a full path: a relative one such as . does not name the folders above it.
  auto abs = base::Abs(start);
  if (!abs) return Fail(abs.error());
  std::string dir = *abs;
  while (true) {
    // Tested before stepping up, so the filesystem root is looked at too. From /a/b the walk
    // visits /a/b, /a and /, and ends because the parent of / is / itself.
    if (base::Exists(base::Join(dir, envstate::kManifestPath))) return dir;
    const std::string up = base::Dir(dir);
    if (up == dir) break;
    dir = up;
  }
  return Fail(Error(fmt::format("no {} here or above {}; pass --root <repository>", envstate::kManifestPath, start)));
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return RunWith(Context::Background(), args, out, err, defaults());
}

// All words are parsed before the command name is looked at, so an unknown flag is reported ahead
// of an unknown command. `opts` is a copy because --root and --receipts overwrite its fields.
int RunWith(const Context& ctx, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            Options opts) {
  if (args.empty()) {
    out << Usage();
    return 0;
  }
  std::string role;
  bool json = false, dry = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Accepts --role ci and --role=ci. The first form moves `i` past the value, so the value is
    // not read as a flag or help word. With no word left the value is empty, and check and apply
    // then ask for the role.
    auto value = [&](std::string_view flag, std::string& into) {
      if (a == flag) {
        into = i + 1 < args.size() ? args[++i] : "";
        return true;
      }
      if (a.starts_with(std::string(flag) + "=")) {
        into = a.substr(flag.size() + 1);
        return true;
      }
      return false;
    };
    if (flag::IsHelpWord(a)) {
      out << Usage();
      return 0;
    }
    if (a == "--json" || a == "--format=json") {
      json = true;
    } else if (a == "--dry-run" || a == "-n") {
      dry = true;
    } else if (value("--role", role) || value("--root", opts.Root) || value("--receipts", opts.Receipts)) {
    } else if (!a.starts_with("-") && role.empty()) {
      // One bare word may stand for the role; a second falls through to the error, as in `check ci
      // more`.
      role = a;
    } else {
      err << fmt::format("qvl env: unknown flag {} (see qvl env --help)\n", a);
      return 2;
    }
  }
  const std::string& cmd = args[0];
  if (flag::IsHelpWord(cmd)) {
    out << Usage();
    return 0;
  }
  if (cmd != "roles" && cmd != "check" && cmd != "apply") {
    err << fmt::format("qvl env: {} is not roles, check or apply\n", base::Quote(cmd));
    return 2;
  }
  auto root = findRoot(opts.Root);
  if (!root) return Refuse(err, root.error(), 2);
  auto m = envstate::LoadManifest(*root);
  if (!m) return Refuse(err, m.error(), 2);
  if (cmd == "roles") return printRoles(out, json, *m);
  if (role.empty()) {
    Say(err, fmt::format("qvl env {}: name the role, --role <{}>\n", cmd, base::Join(envstate::RoleNames(*m), "|")));
    return 2;
  }
  auto rm = envstate::RoleManifest(*m, role);
  if (!rm) return Refuse(err, rm.error(), 2);
  auto pins = envstate::PinVersions(m->Pins, *root);
  if (!pins) return Refuse(err, pins.error(), 2);
  const Report report = check(ctx, role, opts, *rm);
  const std::vector<Step> plan = planFor(report, *pins, opts);
  // apply with nothing to install ends here too, even under --dry-run. An empty plan does not
  // prove readiness, because Plan skips gaps whose kind is not tool; the exit code still comes
  // from the verdict.
  if (cmd == "check" || plan.empty()) return printCheck(out, plan, json, report);
  if (dry) {
    if (json) return writeJSON(out, ToJSON(plan));
    std::string text = fmt::format("qvl env apply --role {} would:\n", role);
    for (const Step& s : plan) {
      text += fmt::format("  {} {} {}\n", base::PadRight(s.Via, 8), base::PadRight(base::Join(s.Tools, ", "), 24),
                          s.Describe());
    }
    Say(out, text);
    return 0;
  }
  runSteps(ctx, plan, role, opts, err);
  // Probes again rather than going by the steps' results. If jq failed and node was installed, 2
  // of 3 missing becomes 1 of 3, and the plan shown covers what is left.
  const Report after = check(ctx, role, opts, *rm);
  const int code = printCheck(out, planFor(after, *pins, opts), json, after);
  // Kept out of JSON mode so that the output stays one JSON value. The loop walks the first plan,
  // whose manual steps runSteps passed over.
  if (!json) {
    std::string text;
    for (const Step& s : plan) {
      if (!s.Manual.empty()) text += fmt::format("left for a person: {}: {}\n", base::Join(s.Tools, ", "), s.Manual);
    }
    Say(out, text + "receipts: " + ReceiptPath(opts) + "\n");
  }
  return code;
}

}  // namespace qvl::envcli
