/*
 * Turns the gaps of a check into ordered install steps and supplies what carries them out: a shell
 * executor, the installers' environment, the receipt writer, and probes for install rights and
 * Chromium's libraries. Plan itself runs no script; its caller shows the steps, runs them or
 * writes them as JSON. Their order matters: system packages, then mise, then the tools mise
 * installs, then Chromium's libraries, and last the tools no installer covers. installEnv
 * completes the chain by putting mise's folders on PATH, so a step finds what an earlier one
 * installed.
 */
#include "runner/internal/cli/envcli/plan.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::envcli {
namespace {

using base::Json;

// Each of these gets a step of its own, and a gap for one of them is enough to make Plan require
// mise.
const std::set<std::string>& miseTools() {
  static const std::set<std::string> t = {"doppler", "go", "node", "pnpm"};
  return t;
}
const std::map<std::string, std::string>& aptPackages() {
  static const std::map<std::string, std::string> t = {{"git", "git"}, {"jq", "jq"}, {"python3", "python3"}};
  return t;
}
// A formula can differ from the tool's name, as python3 and python@3 do, so a step keeps its tools
// apart from the packages in its script.
const std::map<std::string, std::string>& brewFormulas() {
  static const std::map<std::string, std::string> t = {
      {"git", "git"}, {"jq", "jq"}, {"mise", "mise"}, {"python3", "python@3"}};
  return t;
}
// Searched for as plain text in the output of `ldconfig -p`; one absent name makes playwright-deps
// count as missing.
constexpr std::string_view kChromiumLibs[] = {"libnss3.so", "libgbm.so.1", "libatk-1.0.so.0", "libasound.so.2",
                                              "libxkbcommon.so.0"};

bool Lists(const std::vector<Step>& steps, const std::string& tool) {
  for (const Step& s : steps) {
    if (std::find(s.Tools.begin(), s.Tools.end(), tool) != s.Tools.end()) return true;
  }
  return false;
}

class ShellExec final : public Executor {
 public:
  std::pair<std::string, std::optional<Error>> Run(const Context& ctx, const std::string& script,
                                                   const std::vector<std::string>& env,
                                                   base::Duration limit) const override {
    // The scripts use pipes, &&, export and $HOME, so they need a shell and cannot be split into
    // arguments.
    auto out = proc::Run(ctx, proc::Command{.argv = {"sh", "-c", script}, .env = env, .timeout = limit});
    if (!out) return {"", out.error()};
    // All of standard output comes before standard error, whatever the order of writing, so the
    // end of the text that runSteps shows favours the error output.
    std::string text = out->out + out->err;
    // Asked before the signal and the exit code, because a child stopped at the limit may carry
    // those too and they would hide the real reason.
    if (out->timed_out) return {text, Error(fmt::format("timed out after {}", base::FormatDuration(limit)))};
    if (out->term_signal != 0) return {text, Error(fmt::format("signal: {}", out->term_signal))};
    if (out->exit_code != 0) return {text, Error(fmt::format("exit status {}", out->exit_code))};
    return {text, std::nullopt};
  }
};

// A pinned version as one word of a step's script. The version is read from
// a file of the repository, and the script runs through `sh -c`: anything
// but the bytes of an ordinary version is quoted, so the installer gets it
// whole (and refuses it) and the shell runs nothing of it.
std::string versionWord(std::string_view v) {
  // The test for empty is needed because all_of holds for no bytes at all. 20.11.1 passes as it
  // is; a version with a blank or a semicolon gets quoted.
  const bool plain = !v.empty() && std::all_of(v.begin(), v.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == '+' || c == '_';
  });
  return plain ? std::string(v) : base::ShellQuote(v);
}

}  // namespace

// Relies on Plan filling just one of the two: Script for a step apply runs, Manual for one left to
// a person.
std::string Step::Describe() const { return Manual.empty() ? Script : Manual; }

Json ToJSON(const Step& s) {
  Json o = Json::object({{"tools", Json(s.Tools)}, {"via", s.Via}});
  if (!s.Version.empty()) o["version"] = s.Version;
  if (!s.Script.empty()) o["script"] = s.Script;
  if (!s.Manual.empty()) o["manual"] = s.Manual;
  return o;
}

Json ToJSON(const std::vector<Step>& steps) {
  if (steps.empty()) return Json();
  Json a = Json::array();
  for (const Step& s : steps) a.push_back(ToJSON(s));
  return a;
}

// Sets the keys of a receipt line and their order. version, machine and error vanish when empty,
// while ok and tookMs are written even as false and 0.
constexpr auto kReceiptFields = base::JsonFields(
    base::Key("at", &Receipt::At), base::Key("action", &Receipt::Action), base::Key("what", &Receipt::What),
    base::OmitEmpty("version", &Receipt::Version), base::Key("via", &Receipt::Via),
    base::Key("command", &Receipt::Command), base::Key("role", &Receipt::Role),
    base::OmitEmpty("machine", &Receipt::Machine), base::Key("ok", &Receipt::OK),
    base::OmitEmpty("error", &Receipt::Error), base::Key("tookMs", &Receipt::TookMs));
Json ToJSON(const Receipt& r) { return base::EncodeFields(r, kReceiptFields); }

// Puts each kept tool into at least one step, so a tool gap never yields an empty plan. As root on
// Linux with jq and node missing, mise present, and curl and xz absent, it gives apt for jq, curl,
// ca-certificates and xz-utils, then `mise use -g node@` with the pinned version. `present` may be
// empty, and programs then count as absent.
std::vector<Step> Plan(const std::vector<envstate::Gap>& gaps, const std::map<std::string, std::string>& pins,
                       std::string_view os, bool can_install, bool via_sudo,
                       const std::function<bool(std::string_view)>& present) {
  std::map<std::string, envstate::Gap> kept;  // by name, walked in byte order
  for (const auto& g : gaps) {
    // Gaps of another kind get no step. If a name comes twice, the later gap replaces the earlier
    // one.
    if (g.Kind == "tool") kept[g.Name] = g;
  }
  std::vector<Step> steps;
  if (kept.empty()) return steps;
  auto has = [&](std::string_view program) { return present && present(program); };
  // True when mise is a gap itself or a missing tool is installed through it, even if mise is
  // already in place.
  bool need_mise = kept.contains("mise");
  for (const auto& [name, g] : kept) need_mise = need_mise || miseTools().contains(name);
  // The package `table` names for each kept tool it knows, each such tool
  // listed in `s`.
  auto packagesOf = [&](const std::map<std::string, std::string>& table, Step& s) {
    std::vector<std::string> out;
    for (const auto& [name, g] : kept) {
      if (auto it = table.find(name); it != table.end()) {
        s.Tools.push_back(name);
        out.push_back(it->second);
      }
    }
    return out;
  };

  if (os == "linux") {
    Step s;
    std::vector<std::string> packages = packagesOf(aptPackages(), s);
    if (need_mise) {
      // The script that installs mise is fetched with curl. curl also goes into Tools and so gets
      // a receipt; ca-certificates and xz-utils are packages only and get none.
      if (!has("curl")) {
        packages.push_back("curl");
        packages.push_back("ca-certificates");
        s.Tools.push_back("curl");
      }
      if (!has("xz")) packages.push_back("xz-utils");
    }
    if (!packages.empty()) {
      const std::string p = base::Join(packages, " ");
      // Goes in front of both commands, since && joins two separate ones. With -n sudo fails at
      // once instead of waiting for a password.
      const std::string sudo = via_sudo ? "sudo -n " : "";
      const std::string apt =
          fmt::format("{}apt-get update -qq && {}apt-get install -y -qq --no-install-recommends {}", sudo, sudo, p);
      if (can_install) {
        s.Via = "apt";
        s.Script = "export DEBIAN_FRONTEND=noninteractive; " + apt;
      } else {
        s.Via = "manual";
        s.Manual = "as root: apt-get install -y " + p + " (apply has no root and no passwordless sudo here)";
      }
      steps.push_back(std::move(s));
    }
  } else if (os == "darwin") {
    Step s;
    std::vector<std::string> formulas = packagesOf(brewFormulas(), s);
    // When mise is a gap the table has already added its formula. This covers the case where only
    // a tool that needs mise is missing, without naming mise twice.
    if (need_mise && !kept.contains("mise") && !has("mise")) {
      s.Tools.push_back("mise");
      formulas.push_back("mise");
    }
    if (!formulas.empty()) {
      const std::string f = base::Join(formulas, " ");
      if (has("brew")) {
        s.Via = "brew";
        s.Script = "brew install " + f;
      } else {
        s.Via = "manual";
        s.Manual = fmt::format("install Homebrew ({}), then brew install {}", kHomebrewURL, f);
      }
      steps.push_back(std::move(s));
    }
  }

  // On macOS brew has dealt with mise above. Elsewhere the script is planned when mise is a gap,
  // or when a tool needs it and it is not found; with mise present and only node missing, no step
  // is added.
  if (os != "darwin" && (kept.contains("mise") || (need_mise && !has("mise")))) {
    steps.push_back(Step{.Tools = {"mise"},
                         .Via = "script",
                         .Version = "",
                         .Script = fmt::format("curl -fsSL {} | MISE_INSTALL_PATH=\"$HOME/.local/bin/mise\" sh",
                                               kMiseInstallURL),
                         .Manual = ""});
  }

  // A tool without a pin gets latest, and that word also lands in the step's Version and its
  // receipts.
  auto pinned = [&](const std::string& tool) {
    auto it = pins.find(tool);
    return it != pins.end() ? it->second : std::string("latest");
  };
  // Has to follow the steps that bring mise, because each of these scripts calls it.
  for (const auto& [name, g] : kept) {
    if (!miseTools().contains(name)) continue;
    const std::string v = pinned(name);
    steps.push_back(Step{.Tools = {name},
                         .Via = "mise",
                         .Version = v,
                         .Script = fmt::format("mise use -g {}@{}", name, versionWord(v)),
                         .Manual = ""});
  }

  if (kept.contains("playwright-deps")) {
    const std::string v = pinned("playwright");
    const std::string c = fmt::format("npx -y playwright@{} install-deps chromium", versionWord(v));
    Step s{.Tools = {"playwright-deps"}, .Via = "manual", .Version = "", .Script = "", .Manual = ""};
    if (os == "linux" && can_install) {
      s.Via = "playwright";
      s.Version = v;
      // sudo commonly resets PATH, and an npx from mise's folders would then not be found. The
      // calling shell expands $PATH before sudo starts, so the command keeps the step's own search
      // path.
      s.Script = "export DEBIAN_FRONTEND=noninteractive; " +
                 std::string(via_sudo ? "sudo -n env \"PATH=$PATH\" " : "") + c;
    } else if (os == "linux") {
      s.Manual = "as root: " + c;
    } else {
      s.Manual = "only Linux needs system libraries for Chromium";
    }
    steps.push_back(std::move(s));
  }

  // Catches tools no step covers yet, such as docker, or git on a system that is neither Linux nor
  // macOS. Apart from docker the text is the gap's own Fix, or "install" and the name when that is
  // blank.
  for (const auto& [name, g] : kept) {
    if (Lists(steps, name)) continue;
    std::string text = g.Fix;
    if (name == "docker" || name == "docker compose") {
      text = fmt::format("install Docker Engine ({}) yourself: apply does not start daemons or change groups",
                         kDockerEngineURL);
    } else if (base::TrimSpace(text).empty()) {
      text = "install " + name;
    }
    steps.push_back(Step{.Tools = {name}, .Via = "manual", .Version = "", .Script = "", .Manual = std::move(text)});
  }
  return steps;
}

// Returns whether system packages can be installed and whether that goes through sudo. Root needs
// no sudo; for others `sudo -n true` tries the right without a prompt, and a failure or no answer
// within three seconds counts as no.
std::pair<bool, bool> canInstallSystem() {
  if (::geteuid() == 0) return {true, false};
  auto sudo = proc::LookPath("sudo");
  if (!sudo) return {false, false};
  auto out = proc::Run(Context::Background(),
                       proc::Command{.argv = {*sudo, "-n", "true"}, .timeout = std::chrono::seconds(3)});
  if (out && out->exit_code == 0 && !out->timed_out) return {true, true};
  return {false, false};
}

// Works on the listing's text and runs nothing. It collects every absent library before answering,
// so the reason names them all at once.
envstate::Tool chromiumDeps(std::string_view listing) {
  std::vector<std::string> missing;
  for (std::string_view lib : kChromiumLibs) {
    if (listing.find(lib) == std::string_view::npos) missing.emplace_back(lib);
  }
  envstate::Tool t{.Name = "playwright-deps", .Found = false, .Path = "", .Version = "", .Reason = ""};
  if (missing.empty()) {
    t.Found = true;
    t.Version = "present";
  } else {
    t.Reason = "Chromium's system libraries are missing: " + base::Join(missing, ", ");
  }
  return t;
}

// Off Linux playwright-deps is reported as found, so a role that names it is not held back there.
std::vector<envstate::Tool> extraTools(const Context& ctx, std::string_view os) {
  if (os != "linux") {
    return {envstate::Tool{.Name = "playwright-deps", .Found = true, .Path = "",
                           .Version = "not needed on " + std::string(os), .Reason = ""}};
  }
  auto list = [&](const std::string& program) -> std::optional<std::string> {
    auto out = proc::Run(ctx, proc::Command{.argv = {program, "-p"}, .timeout = std::chrono::seconds(5)});
    if (!out || out->exit_code != 0 || out->timed_out) return std::nullopt;
    return out->out;
  };
  // An ordinary user's PATH often lacks /sbin, so the full path is tried next. If neither gives a
  // listing, the tool counts as missing with that as the reason, not as present.
  auto got = list("ldconfig");
  if (!got && base::Exists("/sbin/ldconfig")) got = list("/sbin/ldconfig");
  if (!got) {
    return {envstate::Tool{.Name = "playwright-deps", .Found = false, .Path = "", .Version = "",
                           .Reason = "cannot list system libraries (ldconfig -p failed)"}};
  }
  return {chromiumDeps(*got)};
}

// Puts two folders ahead of the inherited PATH: the one where Plan's script places mise, and the
// one with mise's shims for tools such as node. MISE_YES=1 lets mise go on without asking, as no
// one is there to answer.
std::vector<std::string> installEnv(const std::string& home) {
  const std::string path = base::Join(home, ".local/bin") + ":" + base::Join(home, ".local/share/mise/shims") + ":" +
                           proc::Getenv("PATH");
  std::vector<std::string> env;
  for (std::string& e : proc::ChildEnv()) {
    // The inherited PATH entry is dropped because its value is already part of `path`; a second
    // entry would leave it open which one a program reads.
    if (!e.starts_with("PATH=")) env.push_back(std::move(e));
  }
  env.push_back("PATH=" + path);
  env.push_back("MISE_YES=1");
  env.push_back("HOME=" + home);
  return env;
}

// Creates the folder first, since a first run may have none. The modes keep folder and file to
// their owner. One receipt is one line, so earlier ones stay untouched.
Result<> writeReceipt(const std::string& path, const Receipt& r) {
  if (auto made = base::MkdirAll(base::Dir(path), 0700); !made) return made;
  return base::AppendLine(path, base::Marshal(ToJSON(r)), 0600);
}

// Newlines at the end go first, or the split would yield an empty last piece that uses up one of
// the `n` lines. For three lines a, b, c and `n` of 2 the result is b and c; a text of `n` lines
// or fewer keeps them all.
std::string tail(std::string_view text, size_t n) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::vector<std::string> lines;
  for (auto line : base::Split(text, "\n")) lines.emplace_back(line);
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return base::Join(lines, "\n");
}

// Without a newline find gives npos, and substr then takes the whole text. Empty text stays empty.
std::string firstLine(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

std::shared_ptr<const Executor> shellExec() { return std::make_shared<ShellExec>(); }

}  // namespace qvl::envcli
