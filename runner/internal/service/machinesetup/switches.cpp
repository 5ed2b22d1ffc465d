// Stay awake, the CI runner and the lights. Each switch reads the system
// afresh; only the lighting is remembered, in `setup.json`, by the caller.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/service/machinesetup/machinesetup.hpp"

namespace qvl::machinesetup {

namespace {

constexpr std::string_view kAwakeUnit = "quorvel-awake.service";

constexpr std::string_view kNoCINote =
    "no CI runner is installed on this machine. Install it once with the script in infra/ci (a laptop) or "
    "infra/server (a server); after that this switch starts and stops it.";

// Does not look for an empty home, so setStayAwake has to check that before it calls.
std::string awakeUnitPath(const System& sys) {
  return base::Join(sys.home, ".config", "systemd", "user", kAwakeUnit);
}

// Removes `path`; a file that is not there is no error.
Result<> removeFile(const std::string& path) {
  auto r = base::Remove(path);
  if (!r && !Is(r.error(), ErrNotExist)) return r;
  return Ok();
}

// A program on the PATH wins over the two AppImage places under the home folder. The result is
// handed to sys.run as the program; empty means no OpenRGB was found.
std::string openRGBPath(const System& sys) {
  if (std::string found = sys.lookPath("openrgb"); !found.empty()) return found;
  if (sys.home.empty()) return "";
  for (const std::string& candidate : {base::Join(sys.home, "Applications", "OpenRGB.AppImage"),
                                       base::Join(sys.home, ".local", "bin", "OpenRGB.AppImage")}) {
    if (base::Exists(candidate)) return candidate;
  }
  return "";
}

// Writes `data` into the existing regular file `path` (a kernel attribute:
// it cannot be replaced by a rename), never following a link at its end
// and never waiting on something that is not a file.
Result<> writeInPlace(const std::string& path, std::string_view data) {
  // There is no O_CREAT, so a missing attribute is an error and no stray file appears. O_NOFOLLOW
  // concerns only the last part of the path, so the links that /sys/class/leds holds for its LEDs
  // are still followed. With O_NONBLOCK a pipe without a reader fails at once.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  struct stat st {};
  Result<> r = Ok();
  // Asks the open descriptor and not the path, so what is checked is what is written to. Every
  // branch only stores its error, which also reads errno before close can change it.
  if (::fstat(fd, &st) != 0) {
    r = Fail(ErrnoError("stat", path, errno));
  } else if (!S_ISREG(st.st_mode)) {
    r = Failf("{} is not a file", path);
  } else if (const ssize_t n = ::write(fd, data.data(), data.size()); n < 0) {
    r = Fail(ErrnoError("write", path, errno));
  } else if (static_cast<size_t>(n) != data.size()) {
    r = Failf("write {}: short write", path);
  }
  ::close(fd);
  return r;
}

// On sets a static color and off sets the mode "off"; the effect that ran before is not remembered
// or brought back.
Result<> setLightsOpenRGB(const Context& ctx, const System& sys, bool on) {
  const std::string path = openRGBPath(sys);
  if (path.empty()) return Fail(unsupported(lightsSupported(sys).note));
  const std::vector<std::string> args =
      on ? std::vector<std::string>{"--mode", "static", "--color", "ffffff"} : std::vector<std::string>{"--mode", "off"};
  RunOutput out = sys.run(ctx, path, args);
  if (out.err) return Failf("OpenRGB refused: {}", firstLine(out.output, out.err));
  return Ok();
}

// Writes to every LED even after one has failed, and collects the names of those that refused.
Result<> setLightsSysfs(const System& sys, bool on) {
  const std::vector<std::string> files = ledBrightnessFiles(sys);
  if (files.empty()) return Fail(unsupported("no LEDs under /sys/class/leds"));
  std::vector<std::string> failed;
  for (const auto& file : files) {
    const std::string dir = base::Dir(file);
    std::string value = "0";
    if (on) {
      auto max = base::ReadFileLimit(base::Join(dir, "max_brightness"), 64);
      // Each LED has its own scale, so "on" is the LED's own maximum: a max_brightness of 255
      // writes 255. If that file cannot be read or is empty, 1 is written.
      value = max ? base::TrimSpace(*max) : "";
      if (value.empty()) value = "1";
    }
    auto wrote = writeInPlace(file, value + "\n");
    // The attribute is called "brightness" for every LED, so the folder's name is what tells them
    // apart in the message.
    if (!wrote) failed.push_back(base::Base(dir));
  }
  if (failed.empty()) return Ok();
  const std::string names = base::Join(failed, ", ");
  // When all have failed the likely cause is missing rights, and the message says so. With one of
  // three failing, only that name is given.
  if (failed.size() == files.size()) {
    return Failf(
        "none of the LEDs could be written ({}): on most Linux machines /sys/class/leds belongs to root, so the node "
        "needs to run as a user that may write it",
        names);
  }
  return Failf("some LEDs refused the write: {}", names);
}

}  // namespace

// Picks the one line of a command's output that goes into an error message: "\nFailed to
// start.\nSee the log" gives "Failed to start.". The error's own text is used only when the
// command printed nothing.
std::string firstLine(std::string_view output, const std::optional<Error>& err) {
  std::string text = base::TrimSpace(output);
  if (const size_t nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  // Trimmed a second time because cutting at the line break can leave a carriage return or spaces
  // at the end.
  text = base::TrimSpace(text);
  if (!text.empty()) {
    text.resize(base::CharStart(text, 200));
    return text;
  }
  return err ? err->Message() : std::string();
}

Error unsupported(std::string_view note) {
  // ErrUnsupported goes along with the text, so that the error keeps its kind as well as its
  // wording.
  return Error(fmt::format("{}: {}", ErrUnsupported.message, note), ErrUnsupported);
}

// ---- Stay awake ----

Support stayAwakeSupported(const System& sys) {
  if (sys.os == "darwin") {
    return {true,
            "caffeinate -i -s runs as the launch agent com.quorvel.node.awake: no idle sleep and no system sleep on "
            "mains. A closed lid still sleeps, that is macOS."};
  }
  if (sys.os == "windows") {
    return {true,
            "vmIdleTimeout=-1 in .wslconfig plus the scheduled task 'Quorvel WSL keepalive' holding the WSL virtual "
            "machine open."};
  }
  if (sys.os == "linux") {
    // Both programs are needed: systemd-inhibit holds the lock, and systemctl keeps the unit that
    // runs it.
    if (sys.lookPath("systemd-inhibit").empty()) {
      return {false, "systemd-inhibit is not on this machine, so nothing here can hold sleep off."};
    }
    if (sys.lookPath("systemctl").empty()) {
      return {false, "there is no systemd here, so there is nowhere to keep the inhibitor alive."};
    }
    return {true,
            "a user unit (quorvel-awake.service) holds systemd-inhibit --what=sleep:idle. An explicit suspend by you "
            "still wins."};
  }
  return {false, "Quorvel knows no way to hold sleep off on " + sys.os + "."};
}

// On macOS the plist file counts and on Windows the existing task, but on Linux the unit must
// really be running.
bool stayAwakeOn(const Context& ctx, const System& sys) {
  if (sys.os == "darwin") {
    if (sys.home.empty()) return false;
    auto st = base::Stat(base::Join(sys.home, "Library", "LaunchAgents", "com.quorvel.node.awake.plist"));
    return st && !st->is_dir;
  }
  if (sys.os == "windows") return !sys.run(ctx, "schtasks", {"/Query", "/TN", "Quorvel WSL keepalive"}).err;
  if (sys.os != "linux") return false;
  RunOutput out = sys.run(ctx, "systemctl", {"--user", "is-active", std::string(kAwakeUnit)});
  // is-active ends with a code other than 0 for a unit that is not active. The prefix test also
  // turns down "inactive" and "activating", neither of which begins with "active".
  return !out.err && base::HasPrefix(base::TrimSpace(out.output), "active");
}

std::string awakeUnitBody(std::string_view inhibit) {
  std::string b;
  b += "[Unit]\n";
  b += "Description=Quorvel: hold sleep off while this machine is a compute\n";
  b += "\n";
  b += "[Service]\n";
  // The lock lasts as long as the command that systemd-inhibit runs, so "sleep infinity" holds it
  // until the unit is stopped.
  b += fmt::format("ExecStart={} --what=sleep:idle --who=Quorvel --why=quorvel-node --mode=block sleep infinity\n",
                   inhibit);
  b += "Restart=always\n";
  b += "RestartSec=5\n";
  b += "\n";
  b += "[Install]\n";
  b += "WantedBy=default.target\n";
  return b;
}

// Does not ask for the present state first. Switching on again writes the unit anew, which picks
// up a moved systemd-inhibit, and switching off twice succeeds both times.
Result<> setStayAwake(const Context& ctx, const System& sys, bool on) {
  const Support support = stayAwakeSupported(sys);
  if (!support.supported) return Fail(unsupported(support.note));
  // The macOS launch agent and the Windows keepalive task are not in this build.
  if (sys.os != "linux") return Fail(Error(ErrUnsupported));
  const std::string unit = std::string(kAwakeUnit);
  if (sys.home.empty()) return Failf("$HOME is not defined");
  const std::string path = awakeUnitPath(sys);
  if (!on) {
    (void)sys.run(ctx, "systemctl", {"--user", "disable", "--now", unit});
    // The result of disable above is not looked at, since the unit may never have been installed;
    // a file that cannot be removed is what makes switching off fail.
    if (auto r = removeFile(path); !r) return r;
    (void)sys.run(ctx, "systemctl", {"--user", "daemon-reload"});
    return Ok();
  }
  const std::string inhibit = sys.lookPath("systemd-inhibit");
  if (inhibit.empty()) return Fail(unsupported("systemd-inhibit is not on this machine"));
  if (auto r = base::MkdirAll(base::Dir(path), 0755); !r) return r;
  if (auto r = base::WriteFileAtomic(path, awakeUnitBody(inhibit), 0644); !r) return r;
  if (RunOutput out = sys.run(ctx, "systemctl", {"--user", "daemon-reload"}); out.err) {
    return Fail(Wrap(*out.err, "systemd would not reload its user units"));
  }
  // When this fails the unit file stays, unlike in setService. stayAwakeOn asks systemd and not
  // for the file, so the state still reads as off.
  if (RunOutput out = sys.run(ctx, "systemctl", {"--user", "enable", "--now", unit}); out.err) {
    return Failf("systemd refused the keep-awake unit: {}", firstLine(out.output, out.err));
  }
  return Ok();
}

// ---- CI runner ----

CI readCI(const Context& ctx, const System& sys) {
  const std::string unit = std::string(kCIName) + ".service";
  if (!sys.lookPath("systemctl").empty()) {
    // The output is read and the exit code ignored, because is-enabled also fails for a unit that
    // is installed but disabled: it prints "disabled", which counts as installed here. There is no
    // --user, so this asks for a system unit.
    const std::string enabled = base::TrimSpace(sys.run(ctx, "systemctl", {"is-enabled", unit}).output);
    if (!enabled.empty() && enabled.find("No such file") == std::string::npos &&
        !base::HasPrefix(enabled, "Failed")) {
      const std::string active = base::TrimSpace(sys.run(ctx, "systemctl", {"is-active", unit}).output);
      return {.on = base::HasPrefix(active, "active"), .installed = true, .how = "systemd"};
    }
  }
  // Docker is asked only when no systemd unit was found, so the unit wins if both exist. inspect
  // fails for an unknown container; for a stopped one it prints "false", which gives installed but
  // not on.
  if (!sys.lookPath("docker").empty()) {
    RunOutput out = sys.run(ctx, "docker", {"inspect", "-f", "{{.State.Running}}", std::string(kCIName)});
    if (!out.err) return {.on = base::TrimSpace(out.output) == "true", .installed = true, .how = "docker"};
  }
  return {};
}

// Only starts or stops what is already installed. Whether it starts at boot is left as it was,
// since nothing is enabled or disabled here.
Result<> setCI(const Context& ctx, const System& sys, bool on) {
  const CI ci = readCI(ctx, sys);
  if (!ci.installed) return Fail(unsupported(kNoCINote));
  if (ci.on == on) return Ok();
  const std::string verb = on ? "start" : "stop";
  if (ci.how == "docker") {
    RunOutput out = sys.run(ctx, "docker", {verb, std::string(kCIName)});
    if (out.err) return Failf("docker refused to {} {}: {}", verb, kCIName, firstLine(out.output, out.err));
    return Ok();
  }
  if (ci.how == "systemd") {
    RunOutput out = sys.run(ctx, "systemctl", {verb, std::string(kCIName) + ".service"});
    if (out.err) return Failf("systemd refused to {} {}: {}", verb, kCIName, firstLine(out.output, out.err));
    return Ok();
  }
  // readCI names only docker and systemd; this answers a further kind that is added there but not
  // here.
  return Fail(Error(ErrUnsupported));
}

// ---- Lights ----

std::vector<std::string> ledBrightnessFiles(const System& sys) {
  std::vector<std::string> files;
  auto entries = base::ReadDir(sys.ledsDir);
  // A folder that cannot be read gives the same empty list as one without LEDs, so lightsSupported
  // reports no lighting in both cases.
  if (!entries) return files;
  for (const auto& e : *entries) {
    const std::string file = base::Join(sys.ledsDir, e.name, "brightness");
    if (base::Exists(file)) files.push_back(file);
  }
  return files;
}

Lights lightsSupported(const System& sys) {
  if (sys.os == "darwin") {
    return {false, "",
            "macOS has no switch for case or keyboard lighting that Quorvel can press: Apple keeps it inside the "
            "system, and nothing here can reach it."};
  }
  if (sys.os == "linux") {
    // OpenRGB is preferred, and the LEDs are looked for only without it. The `how` given here
    // decides which of the two ways setLights takes.
    if (!openRGBPath(sys).empty()) return {true, "openrgb", "OpenRGB presses the switch."};
    if (!ledBrightnessFiles(sys).empty()) {
      return {true, "sysfs",
              "No OpenRGB here, so this writes the keyboard LEDs directly (/sys/class/leds). Case lighting on a "
              "desktop board needs OpenRGB: " +
                  sys.openRGBReleases};
    }
    return {false, "", "no OpenRGB and no LEDs under /sys/class/leds on this machine: " + sys.openRGBReleases};
  }
  // OpenRGB's Windows folders and logon task are not in this build.
  return {false, "", "Quorvel knows no way to switch lighting on " + sys.os + "."};
}

// There is no early return when the state seems right already: the real state of the lamps is not
// read, so each call writes it anew. Remembering the value is left to Apply.
Result<> setLights(const Context& ctx, const System& sys, bool on) {
  const Lights lights = lightsSupported(sys);
  if (!lights.supported) return Fail(unsupported(lights.note));
  if (lights.how == "sysfs") return setLightsSysfs(sys, on);
  return setLightsOpenRGB(ctx, sys, on);
}

}  // namespace qvl::machinesetup
