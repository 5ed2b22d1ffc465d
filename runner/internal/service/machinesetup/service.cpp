// The runner as a service of the person's account: a systemd user unit on
// Linux, so that the system starts the node at login and brings it back
// when it stops. The installed unit file is the state.
#include <algorithm>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/service/machinesetup/machinesetup.hpp"

namespace qvl::machinesetup {

namespace {

constexpr std::string_view kServiceUnit = "quorvel-node.service";
// systemctl adds the .service suffix itself, so this has to stay the stem of kServiceUnit, or the
// commands below would address another unit than the file that is written.
constexpr std::string_view kServiceName = "quorvel-node";

// The path of the user unit; empty when there is no home folder.
std::string serviceUnitPath(const System& sys) {
  if (sys.home.empty()) return "";
  return base::Join(sys.home, ".config", "systemd", "user", kServiceUnit);
}

std::string servicePlistPath(const System& sys) {
  if (sys.home.empty()) return "";
  return base::Join(sys.home, "Library", "LaunchAgents", "com.quorvel.node.plist");
}

// The path exists and is not a folder.
bool fileThere(const std::string& path) {
  // The path helpers above give an empty string without a home folder; that counts as not
  // installed, and Stat is not asked.
  if (path.empty()) return false;
  auto st = base::Stat(path);
  return st && !st->is_dir;
}

constexpr std::string_view kServiceOn = "the system starts the runner at login and brings it back if it stops.";

}  // namespace

// Judges by what the system puts into the environment of its services: systemd sets INVOCATION_ID,
// launchd puts the job's label into XPC_SERVICE_NAME. setService depends on the answer when it
// switches off, because stopping the unit would then stop this very process.
bool selfIsService(const System& sys) {
  if (sys.os == "linux") return !base::TrimSpace(sys.getenv("INVOCATION_ID")).empty();
  if (sys.os == "darwin") return sys.getenv("XPC_SERVICE_NAME").find("com.quorvel.node") != std::string::npos;
  return false;
}

// macOS runs a downloaded app from an AppTranslocation folder, and an AppImage runs from a
// /.mount_ folder. Both paths go away after the run, so a unit that names one would have nothing
// to start at the next login.
bool temporaryHome(std::string_view path) {
  return path.find("/AppTranslocation/") != std::string_view::npos || path.find("/.mount_") != std::string_view::npos;
}

// Drops the arguments that belong to one start only, since the unit repeats its command line at
// every start. {"node", "--pair", "X1", "--takeover", "-v"} becomes {"node", "-v"}; the order of
// the rest is kept.
std::vector<std::string> serviceArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--pair" || a == "-pair") {
      // When --pair is the last argument this steps past the end, and the loop condition then ends
      // the loop.
      i++;  // and the code after it
      continue;
    }
    if (base::HasPrefix(a, "--pair=") || base::HasPrefix(a, "-pair=")) continue;
    // Takeover has its value after an equals sign or none at all, so unlike with --pair the
    // argument that follows is kept.
    if (a == "--takeover" || a == "-takeover" || base::HasPrefix(a, "--takeover=") ||
        base::HasPrefix(a, "-takeover=")) {
      continue;
    }
    out.push_back(a);
  }
  return out;
}

// A unit does not inherit the environment of the shell that installed it, so the listed variables
// are copied into the unit file with the values they have now. An unset or empty one is left out.
// A later change in the shell does not reach an installed unit.
std::vector<std::pair<std::string, std::string>> serviceEnv(const System& sys) {
  static constexpr std::string_view kKept[] = {
      "HOME",           "PATH",          "WORKSPACES_DIR",         "RUNNER_PID_FILE",
      "RUNNER_LOG_FILE", "TERMINAL_ADDR", "RUNNER_ALLOWED_ORIGINS", "QUORVEL_CONTROL_URL",
      "QUORVEL_NODE_NAME", "QUORVEL_NODE_STATE", "QUORVEL_NODE_LISTEN"};
  std::vector<std::pair<std::string, std::string>> env;
  for (std::string_view name : kKept) {
    if (std::string value = sys.getenv(name); !value.empty()) env.emplace_back(std::string(name), std::move(value));
  }
  // Added whatever this process has in its own environment, so that the service's runner can be
  // told from one started by hand.
  env.emplace_back("QUORVEL_NODE_STANDBY", "1");
  return env;
}

// Quotes one word for a unit file. A backslash and a quote get a backslash in front, and a percent
// sign is doubled because systemd reads %h and the like as specifiers: 50%"x becomes "50%%\"x".
// Line breaks pass through unchanged, so setService refuses them before it gets here.
std::string unitWord(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string serviceUnitBody(std::string_view exe, const std::vector<std::string>& args,
                            const std::vector<std::pair<std::string, std::string>>& env) {
  std::string b;
  b += "[Unit]\n";
  b += "Description=Quorvel node: this machine as a compute\n";
  b += "After=network-online.target\n";
  b += "\n";
  b += "[Service]\n";
  b += "ExecStart=" + unitWord(exe);
  for (const auto& a : args) b += " " + unitWord(a);
  b += "\n";
  b += "Restart=always\n";
  b += "RestartSec=3\n";
  // Name and value are quoted together as one word; otherwise a value with a space, such as a PATH
  // entry, would be split into several assignments.
  for (const auto& [name, value] : env) b += "Environment=" + unitWord(name + "=" + value) + "\n";
  b += "\n";
  b += "[Install]\n";
  b += "WantedBy=default.target\n";
  return b;
}

// Finds the installed service by its file, or on Windows by a query that succeeds only when the
// task exists. It says nothing about whether the service is running at the moment.
Service readService(const Context& ctx, const System& sys) {
  if (sys.os == "darwin") {
    if (fileThere(servicePlistPath(sys))) return {true, "launchd"};
  } else if (sys.os == "linux") {
    // The system unit is looked at first, so when both units exist the answer is systemd-system,
    // which serviceSupported declines to switch.
    if (fileThere(sys.systemUnit)) return {true, "systemd-system"};
    if (fileThere(serviceUnitPath(sys))) return {true, "systemd-user"};
  } else if (sys.os == "windows") {
    if (!sys.run(ctx, "schtasks", {"/Query", "/TN", "Quorvel node"}).err) return {true, "task"};
  }
  return {};
}

// The order of the checks matters. An installed service is answered before the pairing, the
// executable and the temporary folder are looked at, so it can still be switched off from a runner
// that could not install it.
Support serviceSupported(const System& sys, const Service& current) {
  if (sys.os == "windows") {
    return {false, current.on ? "the scheduled task 'Quorvel node' keeps the runner on Windows. It is switched by the "
                                "installer, not from here."
                              : "on Windows the installer's scheduled task 'Quorvel node' is what keeps the runner, "
                                "and this switch does not create it."};
  }
  if (sys.os != "darwin" && sys.os != "linux") {
    return {false, "Quorvel knows no way to keep the runner without its window on " + sys.os + "."};
  }
  if (current.how == "systemd-system") {
    return {false,
            "a system service (quorvel-node.service) installed as root already keeps this machine. It is switched "
            "where it was installed."};
  }
  if (sys.os == "linux" && sys.lookPath("systemctl").empty()) {
    return {false, "there is no systemd here, so nothing can bring the runner back after a reboot."};
  }
  if (current.on) {
    std::string note(kServiceOn);
    if (!selfIsService(sys)) note += " It steps in the moment the runner working now stops; that one and its shells are left alone.";
    return {true, note};
  }
  if (sys.args.empty() || sys.args[0] != "node") {
    return {false,
            "this machine is not paired with Quorvel yet, and a runner nobody can reach has no reason to outlive its "
            "window."};
  }
  if (sys.executable.empty()) {
    return {false, "the runner cannot name its own file, so there is nothing to hand to the system."};
  }
  if (temporaryHome(sys.executable)) {
    return {false, "the runner is running from a temporary place (" + base::Dir(sys.executable) +
                       "). Move the app into its permanent place first."};
  }
  if (sys.os == "darwin") {
    return {true,
            "a launch agent (com.quorvel.node) starts the runner at login and brings it back if it stops, with no "
            "window open. macOS announces it as a background item, and a company profile may forbid it."};
  }
  return {true,
          "a user unit (quorvel-node.service) starts the runner at login and brings it back if it stops. `loginctl "
          "enable-linger` keeps it after logout."};
}

// Switches the user unit on or off. When the wanted state already holds, nothing is touched: a
// second "on" does not rewrite the unit, which keeps the command line and environment it was
// written with.
Result<> setService(const Context& ctx, const System& sys, bool on) {
  const Service current = readService(ctx, sys);
  if (current.on == on) return Ok();
  const Support support = serviceSupported(sys, current);
  if (!support.supported) return Fail(unsupported(support.note));
  // The launch agent of macOS is not in this build.
  if (sys.os != "linux") return Fail(Error(ErrUnsupported));

  const std::string path = serviceUnitPath(sys);
  if (path.empty()) return Failf("$HOME is not defined");
  if (!on) {
    // With --now systemd would stop the unit, and with it this process, before the file is removed
    // below. Without it the service is only kept from starting at the next login, and this runner
    // goes on until it ends.
    if (selfIsService(sys)) {
      (void)sys.run(ctx, "systemctl", {"--user", "disable", std::string(kServiceName)});
    } else {
      (void)sys.run(ctx, "systemctl", {"--user", "disable", "--now", std::string(kServiceName)});
    }
    // The unit is disabled first, while systemctl can still find its file. A file that has gone in
    // the meantime is no error, since that is the state asked for.
    if (auto r = base::Remove(path); !r && !Is(r.error(), ErrNotExist)) return r;
    (void)sys.run(ctx, "systemctl", {"--user", "daemon-reload"});
    return Ok();
  }
  if (sys.executable.empty()) return Failf("the runner cannot name its own file");
  if (auto r = base::MkdirAll(base::Dir(path), 0755); !r) return r;
  const std::vector<std::string> args = serviceArgs(sys.args);
  const auto env = serviceEnv(sys);
  // A line break in a word would end its unit line and start another one.
  auto controls = [](std::string_view w) {
    // The cast matters where char is signed: the byte 0xC3 of a UTF-8 letter would be -61 there,
    // below 0x20, and a path with an accent would be refused.
    return std::any_of(w.begin(), w.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  };
  bool refused = controls(sys.executable);
  for (const auto& a : args) refused = refused || controls(a);
  // Only the values are checked, as the names are the constants of serviceEnv.
  for (const auto& [name, value] : env) refused = refused || controls(value);
  if (refused) return Failf("the runner's command line or environment holds a control character, which a unit file cannot carry");
  const std::string body = serviceUnitBody(sys.executable, args, env);
  if (auto r = base::WriteFileAtomic(path, body, 0644); !r) return r;
  // systemd learns of a new unit file only by a reload, so this comes before enable. On failure
  // the file is taken away again, because readService would otherwise report a service that was
  // never switched on.
  if (RunOutput out = sys.run(ctx, "systemctl", {"--user", "daemon-reload"}); out.err) {
    (void)base::Remove(path);
    return Fail(Wrap(*out.err, "systemd would not reload its user units"));
  }
  if (RunOutput out = sys.run(ctx, "systemctl", {"--user", "enable", "--now", std::string(kServiceName)}); out.err) {
    (void)base::Remove(path);
    return Failf("systemd refused the unit: {}", firstLine(out.output, out.err));
  }
  return Ok();
}

}  // namespace qvl::machinesetup
