// How this machine serves as a node, seen and changed in one place: its
// display name, its privacy profile, staying awake, offering builds, its CI
// runner, its case and keyboard lighting, and the runner as a login service.
//
// `Read` asks the system afresh every time (unit and container states, the
// agent and unit files, `setup.json`, the profile); `Apply` changes any
// subset in a fixed order. A setting the system cannot carry out never fails
// the request: it becomes a sentence in `problems`. The runner serves both
// on /setup:
//
//   auto sys = std::make_shared<const machinesetup::System>(machinesetup::FromProcess());
//   server->ServeRoute("registerMachine", "/setup", machinesetup::Routes(sys));
//
// Every outside program (systemctl, docker, openrgb) runs through `System::run`
// with a time limit, and every place on disk comes from `System`, so tests
// hand in a fake command runner, a temporary home and a fake LED folder.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/runnerkit/feature.hpp"

namespace qvl::machinesetup {

// What a switch that this machine cannot carry out fails with; its text is
// followed by ": " and the switch's note.
inline constexpr Sentinel ErrUnsupported{"this system does not support that setting"};

// The name of the CI runner's service and container.
inline constexpr std::string_view kCIName = "quorvel-ci-runner";

// The OpenRGB release page the lighting notes point to.
inline constexpr std::string_view kDefaultOpenRGBReleases = "https://openrgb.org/releases.html";

// The output of one outside program: standard output then standard error,
// and why it failed (could not start, non-zero exit, time limit), if it did.
struct RunOutput {
  std::string output;
  std::optional<Error> err;
};

// Everything the machine setup takes from the system.
struct System {
  // The operating system the runner is built for: "linux", "darwin", ...
  std::string os;
  // Runs `program` with `args` under `ctx` (FromProcess: platform/proc with
  // a time limit and a byte budget).
  std::function<RunOutput(const Context& ctx, const std::string& program, const std::vector<std::string>& args)>
      run;
  // The path of `program` on the search path; empty when it is not there.
  std::function<std::string(std::string_view program)> lookPath;
  // The value of an environment variable; empty when unset.
  std::function<std::string(std::string_view name)> getenv;
  // The home folder; empty when there is none.
  std::string home;
  // The kernel's LED folder (its entries' `brightness` files are the lights).
  std::string ledsDir = "/sys/class/leds";
  // The root-installed unit of the login service (only looked at).
  std::string systemUnit = "/etc/systemd/system/quorvel-node.service";
  // The runner's own executable; empty when the system names none.
  std::string executable;
  // The runner's own command-line arguments, without the program name.
  std::vector<std::string> args;
  // The numeric user id, as text.
  std::string userID;
  // The OpenRGB release page quoted in the lighting notes.
  std::string openRGBReleases = std::string(kDefaultOpenRGBReleases);
};

// The system of this process: the build's OS, platform/proc for programs
// (30 s each, 1 MiB of output), $HOME, /proc/self/exe and /proc/self/cmdline.
[[nodiscard]] System FromProcess();

// ---- The settings file and its records ----

// `setup.json` in `~/.quorvel`.
struct Stored {
  std::string name;
  bool builds = false;
  std::optional<bool> lights;
};
[[nodiscard]] base::Json ToJSON(const Stored& s);
// Reads the file's JSON; anything that is not the record reads as empty.
[[nodiscard]] Stored StoredFromJSON(const base::Json& v);
// The stored settings; empty when there is no home, no file or no JSON.
[[nodiscard]] Stored load(const System& sys);
// Writes `s` (folder 0700, file 0600, indented, one final line break); a
// file there that does not read as the record is kept as `setup.json.broken`.
[[nodiscard]] Result<> save(const System& sys, const Stored& s);

// The body of PATCH /setup: an absent key leaves its setting alone.
struct Patch {
  std::optional<std::string> name;
  std::optional<std::string> profile;
  std::optional<bool> stayAwake;
  std::optional<bool> builds;
  std::optional<bool> ci;
  std::optional<bool> lights;
  std::optional<bool> service;
};
// A key of the wrong kind is an error; unknown keys and nulls are ignored.
[[nodiscard]] Result<> FromJSON(const base::Json& v, Patch& p);

struct Switch {
  bool on = false;
  bool installed = false;  // ci only
  bool known = false;      // lights only
  std::string how;
};

// The answer of GET /setup.
struct State {
  std::string name;
  std::string profile;
  bool stayAwake = false;
  bool builds = false;
  Switch ci;
  Switch lights;
  Switch service;
  std::string os;
  struct Supported {
    bool stayAwake = false;
    bool ci = false;
    bool lights = false;
    bool service = false;
  } supported;
  // Notes under "stayAwake", "ci", "lights", "service"; empty ones left out.
  std::string noteStayAwake, noteCI, noteLights, noteService;
};
// The JSON of the state, with `problems` after it when there are any.
[[nodiscard]] base::Json ToJSON(const State& s, const std::vector<std::string>& problems = {});

// ---- The machine setup ----

// The stored name, trimmed; empty when none or unreadable.
[[nodiscard]] std::string Name(const System& sys);
// "builds" when builds are offered, then "ci" when the CI runner runs.
[[nodiscard]] std::vector<std::string> Roles(const Context& ctx, const System& sys);
[[nodiscard]] State Read(const Context& ctx, const System& sys);

struct Applied {
  std::vector<std::string> problems;
  State state;
};
// Changes what `patch` names; a bad name or profile, or a file that could
// not be written, is the error (what was done before it stays done).
[[nodiscard]] Result<Applied> Apply(const Context& ctx, const System& sys, const Patch& patch);

// GET and PATCH /setup.
void handleSetupGet(net::ResponseWriter& w, net::Request& r, const System& sys);
void handleSetupPatch(net::ResponseWriter& w, net::Request& r, const System& sys);
[[nodiscard]] runnerkit::Methods Routes(std::shared_ptr<const System> sys);

// ---- Shared routines of the switches ----

// The output trimmed, its first line trimmed, at most 200 bytes; when that
// is empty, the error's text.
[[nodiscard]] std::string firstLine(std::string_view output, const std::optional<Error>& err);
// ErrUnsupported followed by ": " and `note`.
[[nodiscard]] Error unsupported(std::string_view note);

// ---- Stay awake, CI runner, lights ----

struct Support {
  bool supported = false;
  std::string note;
};
[[nodiscard]] Support stayAwakeSupported(const System& sys);
[[nodiscard]] bool stayAwakeOn(const Context& ctx, const System& sys);
[[nodiscard]] Result<> setStayAwake(const Context& ctx, const System& sys, bool on);
// The keep-awake user unit with `inhibit` as the program.
[[nodiscard]] std::string awakeUnitBody(std::string_view inhibit);

struct CI {
  bool on = false;
  bool installed = false;
  std::string how;
};
[[nodiscard]] CI readCI(const Context& ctx, const System& sys);
[[nodiscard]] Result<> setCI(const Context& ctx, const System& sys, bool on);

struct Lights {
  bool supported = false;
  std::string how;
  std::string note;
};
[[nodiscard]] Lights lightsSupported(const System& sys);
[[nodiscard]] Result<> setLights(const Context& ctx, const System& sys, bool on);
// The `brightness` files under the LED folder, in name order.
[[nodiscard]] std::vector<std::string> ledBrightnessFiles(const System& sys);

// ---- Login service ----

struct Service {
  bool on = false;
  std::string how;
};
[[nodiscard]] Service readService(const Context& ctx, const System& sys);
[[nodiscard]] Support serviceSupported(const System& sys, const Service& current);
[[nodiscard]] Result<> setService(const Context& ctx, const System& sys, bool on);
[[nodiscard]] bool selfIsService(const System& sys);
[[nodiscard]] bool temporaryHome(std::string_view path);
// The runner's arguments without one-time pairing and takeover flags.
[[nodiscard]] std::vector<std::string> serviceArgs(const std::vector<std::string>& args);
// The environment the service runs with, as name and value pairs.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> serviceEnv(const System& sys);
// The systemd user unit of the login service.
[[nodiscard]] std::string serviceUnitBody(std::string_view exe, const std::vector<std::string>& args,
                                          const std::vector<std::pair<std::string, std::string>>& env);
// A word quoted for a systemd unit line.
[[nodiscard]] std::string unitWord(std::string_view s);

}  // namespace qvl::machinesetup
