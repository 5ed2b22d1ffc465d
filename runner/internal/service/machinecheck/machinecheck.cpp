/*
 * Reports whether this machine has what is needed to open projects, and starts Apple's tools
 * installer on request. Both jobs reach the machine only through a `Lookups` value: `RealLookups`
 * fills it with real probes, and a caller can put in others. `Check` turns the probes into a list
 * of items plus one verdict, while `InstallCommandLineTools` gives either a result or an error
 * with a stable code. The ToJSON functions then shape a report or an install result for output.
 */
#include "runner/internal/service/machinecheck/machinecheck.hpp"

#include <chrono>

#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/base/version.hpp"
#include "platform/proc/proc.hpp"
#include "platform/sys/toolpath.hpp"

namespace qvl::machinecheck {

namespace {

using base::Json;
using namespace std::chrono_literals;

// Bounds the wait for the command that opens the installer, not the installation, which goes on in
// Apple's own window.
constexpr base::Duration kInstallerDeadline = 20s;

// `action` and `path` appear only when they hold something, so a reader must treat both keys as
// optional; the other five are always written.
Json itemJSON(const Item& i) {
  Json o = Json::object({{"id", i.ID}, {"status", i.Status}, {"code", i.Code}, {"title", i.Title},
                         {"message", i.Message}});
  if (!i.Action.empty()) o["action"] = i.Action;
  if (!i.Path.empty()) o["path"] = i.Path;
  return o;
}

// Shared by the two ways of finding this out: the probe before the launch and the installer's own
// words after it.
InstallResult alreadyInstalled() {
  return InstallResult{.Started = false, .AlreadyInstalled = true, .Message = "Command Line Tools are already installed."};
}

}  // namespace

Json ToJSON(const Report& r) {
  Json items = Json::array();
  for (const auto& i : r.Items) items.push_back(itemJSON(i));
  return Json::object({{"os", r.OS}, {"arch", r.Arch}, {"ready", r.Ready}, {"items", std::move(items)}});
}

// `alreadyInstalled` is written only when true, so its absence means false.
Json ToJSON(const InstallResult& r) {
  Json o = Json::object({{"started", r.Started}});
  if (r.AlreadyInstalled) o["alreadyInstalled"] = true;
  o["message"] = r.Message;
  return o;
}

// The system and architecture are fixed here once, but the probes are functions that look again on
// each call, so a later Check with the same value notices tools installed in between.
Lookups RealLookups(std::function<bool()> pinned, std::function<std::string()> ollama) {
  Lookups l;
  l.os = std::string(base::BuildOS());
  l.darwin = l.os == "darwin";
  l.arch = std::string(base::BuildArch());
  l.installed = [] { return sys::toolpath::CommandLineToolsInstalled(); };
  l.git = [] { return sys::toolpath::Git(); };
  l.ollama = std::move(ollama);
  l.pinned = std::move(pinned);
  l.installer = [](const Context& ctx) -> std::pair<std::string, std::optional<Error>> {
    proc::Command cmd{.argv = {"/usr/bin/xcode-select", "--install"}};
    cmd.timeout = kInstallerDeadline;
    auto out = proc::Run(ctx, cmd);
    if (!out) return {"", out.error()};
    // Both streams are joined because InstallCommandLineTools searches this text for a phrase,
    // whichever stream carried it.
    std::string text = out->out + out->err;
    // Tested before the exit status, so a run cut off by the deadline is reported as killed
    // whatever status it left.
    if (out->timed_out) return {text, Error("signal: killed")};
    if (out->exit_code != 0 || out->term_signal != 0) return {text, Error(proc::ExitText(*out))};
    return {text, std::nullopt};
  };
  // The line is passed as an argument, not as the format, so braces in a program's output are
  // printed as they are.
  l.log = [](std::string line) { base::Logf("{}", line); };
  return l;
}

// Adds the items in a fixed order: the tools (on a Mac only), git, the local engine, Ollama.
// Probes left empty are allowed and read as "not there".
Report Check(const EngineLookup& engine, const Lookups& l) {
  Report r{.OS = l.os, .Arch = l.arch, .Ready = false, .Items = {}};
  // Stays true off the Mac, where the tools are not looked for.
  bool tools_ok = true;
  if (l.darwin) {
    tools_ok = l.installed && l.installed();
    if (tools_ok) {
      r.Items.push_back({.ID = "command_line_tools", .Status = "ok", .Code = "command_line_tools_ok",
                         .Title = "Command Line Tools", .Message = "Apple's Command Line Tools are installed.",
                         .Action = "", .Path = ""});
    } else {
      r.Items.push_back({.ID = "command_line_tools", .Status = "missing", .Code = "command_line_tools_missing",
                         .Title = "Command Line Tools",
                         .Message = "Git on this Mac comes with Apple's Command Line Tools, and they are not "
                                    "installed yet. Installing them takes a few minutes.",
                         .Action = "install_command_line_tools", .Path = ""});
    }
  }
  auto git = l.git ? l.git() : Result<std::string>(std::unexpected(Error(sys::toolpath::ErrNoGit)));
  const bool git_ok = git.has_value();
  if (git_ok) {
    r.Items.push_back({.ID = "git", .Status = "ok", .Code = "git_ok", .Title = "Git", .Message = "Git is ready.",
                       .Action = "", .Path = *git});
  } else if (l.darwin) {
    // Matches the error by identity or by its text, so one rebuilt with the same message still
    // gets the tools code.
    const bool no_tools = Is(git.error(), sys::toolpath::ErrNoCommandLineTools) ||
                          git.error().Message() == sys::toolpath::ErrNoCommandLineTools.message;
    r.Items.push_back({.ID = "git", .Status = "missing", .Code = no_tools ? "command_line_tools_missing" : "git_missing",
                       .Title = "Git",
                       .Message = "Git comes with Apple's Command Line Tools. Install them to create and open projects.",
                       .Action = "install_command_line_tools", .Path = ""});
  } else {
    r.Items.push_back({.ID = "git", .Status = "missing", .Code = "git_missing", .Title = "Git",
                       .Message = "Git is needed to create and open projects, and it is not installed on this "
                                  "computer. Install git with this computer's package manager, then check again.",
                       .Action = "", .Path = ""});
  }
  if (engine.found) {
    r.Items.push_back({.ID = "local_engine", .Status = "ok", .Code = "engine_ok", .Title = "Local model engine",
                       .Message = "Local models can run on this computer.", .Action = "", .Path = engine.path});
  } else if (l.pinned && l.pinned()) {
    // A missing engine is "optional" in both branches; `pinned` only decides whether the message
    // promises an install with the first model.
    r.Items.push_back({.ID = "local_engine", .Status = "optional", .Code = "engine_missing",
                       .Title = "Local model engine",
                       .Message = "The local model engine installs together with your first local model.",
                       .Action = "", .Path = ""});
  } else {
    r.Items.push_back({.ID = "local_engine", .Status = "optional", .Code = "engine_no_build",
                       .Title = "Local model engine",
                       .Message = "There is no ready local model engine for this computer yet. Cloud models work "
                                  "as usual.",
                       .Action = "", .Path = ""});
  }
  const std::string ollama = l.ollama ? l.ollama() : "";
  if (!ollama.empty()) {
    r.Items.push_back({.ID = "ollama", .Status = "ok", .Code = "ollama_ok", .Title = "Ollama",
                       .Message = "Ollama is installed.", .Action = "", .Path = ollama});
  } else {
    r.Items.push_back({.ID = "ollama", .Status = "optional", .Code = "ollama_absent", .Title = "Ollama",
                       .Message = "Ollama is not installed. It is optional.", .Action = "", .Path = ""});
  }
  // The engine and Ollama have no say here: a machine with git, and on a Mac the tools, is ready
  // without them.
  r.Ready = git_ok && (!l.darwin || tools_ok);
  return r;
}

// The checks go from cheap to costly, and the installer starts only when none of them settles the
// matter.
std::variant<InstallResult, InstallError> InstallCommandLineTools(const Context& ctx, const Lookups& l) {
  if (!l.darwin) return InstallError{.Code = "not_macos", .Message = "Command Line Tools are only needed on a Mac."};
  if (l.installed && l.installed()) return alreadyInstalled();
  if (!l.installer) {
    return InstallError{.Code = "install_not_started",
                        .Message = "The installer did not open this time. Try again in a moment."};
  }
  auto [output, err] = l.installer(ctx);
  if (!err) {
    return InstallResult{.Started = true, .AlreadyInstalled = false,
                         .Message = "Apple's installer is open. Follow it, then check again."};
  }
  // xcode-select also fails when the tools are present, so this error counts as success. The text
  // is lowered first to make the match independent of case.
  if (base::Contains(base::ToLower(output), "already installed")) return alreadyInstalled();
  // The raw output goes only to the log; the caller gets a fixed message.
  if (l.log) l.log("machine check: xcode-select install: " + err->Message() + ": " + base::TrimSpace(output));
  return InstallError{.Code = "install_not_started",
                      .Message = "The installer did not open this time. Try again in a moment."};
}

}  // namespace qvl::machinecheck
