// The settings file, the state of all seven settings, their change in a
// fixed order, and the /setup routes.
#include <unistd.h>

#include <climits>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/base/version.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/net/http.hpp"
#include "platform/proc/proc.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/foundation/profile/profile.hpp"
#include "runner/internal/service/machinesetup/machinesetup.hpp"

namespace qvl::machinesetup {

using base::Json;

namespace {

// The same words as kNoCINote in switches.cpp: this one is shown with the state, that one comes
// back when the switch is pressed. Change both together.
constexpr std::string_view kNoCI =
    "no CI runner is installed on this machine. Install it once with the script in infra/ci (a laptop) or "
    "infra/server (a server); after that this switch starts and stops it.";

// The most of `setup.json` that is read: it holds three small values.
constexpr size_t kMaxStoredBytes = 64 << 10;

std::string setupPath(const System& sys) {
  return base::Join(homedir::ProductHome(sys.home), "setup.json");
}

// The arguments of this process, from the kernel's copy of its command line.
std::vector<std::string> ownArgs() {
  // The kernel ends each argument with a zero byte, so "runner\0node\0-v\0" gives {"runner",
  // "node", "-v"}, and an empty argument stays an empty entry. The program's own name is then
  // dropped, which makes "node" args[0], as serviceSupported expects. If the file cannot be read
  // the list is empty, and the machine counts as not paired.
  std::vector<std::string> args;
  auto text = base::ReadFileLimit("/proc/self/cmdline", 1 << 20);
  if (!text) return args;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    args.emplace_back(text->substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

std::string ownExecutable() {
  char buf[PATH_MAX];
  // readlink writes no closing zero, so the string is built from the returned length. An empty
  // result makes serviceSupported and setService refuse to install.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// Whether the name is 1 to 64 bytes with no control character.
bool goodName(std::string_view name) {
  // The limit counts bytes, so 32 letters of two bytes each fill it. Through the cast, bytes from
  // 0x80 up pass, which lets UTF-8 names in.
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

// `installed` is only meant for the CI runner and `known` only for the lights, so the caller picks
// which of them appear; `how` is left out when there is nothing to say.
Json switchJSON(const Switch& s, bool with_installed, bool with_known) {
  Json o = Json::object({{"on", s.on}});
  if (with_installed) o["installed"] = s.installed;
  if (with_known) o["known"] = s.known;
  if (!s.how.empty()) o["how"] = s.how;
  return o;
}

using runnerkit::Refuse;

}  // namespace

// Binds the System record to the running process. The rest of the module reaches commands,
// environment and paths through this record. systemUnit, ledsDir and openRGBReleases are not set
// here and keep what the type gives them.
System FromProcess() {
  System sys;
  sys.os = std::string(base::BuildOS());
  // Runs a program to its end, for at most 30 seconds. `err` is set when it could not start, ran
  // out of time, was canceled or ended with a code other than 0. Except when it could not start,
  // `output` is filled as well, and readCI and firstLine depend on that.
  sys.run = [](const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
    proc::Command cmd;
    cmd.argv.reserve(args.size() + 1);
    cmd.argv.push_back(program);
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.timeout = std::chrono::seconds(30);
    cmd.max_output = size_t{1} << 20;
    // What systemctl, launchctl and docker print is read as English.
    cmd.fixed_locale = true;
    RunOutput out;
    auto ran = proc::Run(ctx, cmd);
    if (!ran) {
      out.err = ran.error();
      return out;
    }
    // Standard output comes before standard error, so firstLine quotes an error line only when the
    // program printed nothing on its normal output.
    out.output = ran->out + ran->err;
    // Time and cancellation are asked before the exit code, so that a command ended from here is
    // reported by that reason and not by its exit text.
    if (ran->timed_out) {
      out.err = Errorf("{} did not finish within 30s", program);
    } else if (ran->canceled) {
      out.err = Error(ErrCanceled);
    } else if (ran->exit_code != 0) {
      out.err = Error(proc::ExitText(*ran));
    }
    return out;
  };
  sys.lookPath = [](std::string_view program) -> std::string {
    auto found = proc::LookPath(program);
    return found ? *found : std::string();
  };
  sys.getenv = [](std::string_view name) { return proc::Getenv(name); };
  // Without a home folder sys.home stays empty; load then gives an empty record, and save and the
  // unit switches refuse.
  if (auto home = base::UserHomeDir()) sys.home = *home;
  sys.executable = ownExecutable();
  sys.args = ownArgs();
  sys.userID = std::to_string(::getuid());
  return sys;
}

// Writes only what differs from an empty record. `lights` has three states: never switched is left
// out, while switched off is written, so builds=false with lights=false gives {"lights": false}.
Json ToJSON(const Stored& s) {
  Json o = Json::object();
  if (!s.name.empty()) o["name"] = s.name;
  if (s.builds) o["builds"] = true;
  if (s.lights) o["lights"] = *s.lights;
  return o;
}

namespace {

// Whether the JSON is the record: an object whose members, when there,
// are of their kinds. A member of the wrong kind makes the whole file
// unreadable, as a decoder into the record would.
bool isStored(const Json& v) {
  // A null member passes like a missing one. Members with other names are not looked at, and save
  // does not write them back.
  if (!v.is_object()) return false;
  const Json& name = v["name"];
  const Json& builds = v["builds"];
  const Json& lights = v["lights"];
  return (name.is_null() || name.is_string()) && (builds.is_null() || builds.is_bool()) &&
         (lights.is_null() || lights.is_bool());
}

// Whether a file is at `path` that does not read as the record.
bool brokenFile(const std::string& path) {
  auto text = base::ReadFileLimit(path, kMaxStoredBytes);
  // A missing file is not broken. One that is there but cannot be read is, so save sets it aside
  // before it writes.
  if (!text) return !Is(text.error(), ErrNotExist);
  auto v = base::Unmarshal(*text);
  return !v || !isStored(*v);
}

}  // namespace

Stored StoredFromJSON(const Json& v) {
  Stored s;
  if (!isStored(v)) return s;
  const Json& name = v["name"];
  const Json& builds = v["builds"];
  const Json& lights = v["lights"];
  if (name.is_string()) s.name = name.as_string();
  // This runs for a missing member too, so it relies on as_bool giving false for null.
  s.builds = builds.as_bool();
  if (lights.is_bool()) s.lights = lights.as_bool();
  return s;
}

// Never fails: no home, no file, unreadable text and a wrong member kind all give the empty
// record. Callers cannot tell these cases apart, so save looks at the file again before replacing
// it.
Stored load(const System& sys) {
  if (sys.home.empty()) return {};
  auto text = base::ReadFileLimit(setupPath(sys), kMaxStoredBytes);
  if (!text) return {};
  auto v = base::Unmarshal(*text);
  if (!v) return {};
  return StoredFromJSON(*v);
}

Result<> save(const System& sys, const Stored& s) {
  if (sys.home.empty()) return Failf("$HOME is not defined");
  const std::string dir = homedir::ProductHome(sys.home);
  if (auto r = base::MkdirAll(dir, 0700); !r) return r;
  const std::string path = setupPath(sys);
  // A file that is there but does not read (a hand edit cut short) read as
  // empty; it is kept beside the new one rather than lost under it.
  if (brokenFile(path)) {
    // If the old file cannot be moved aside the save ends here, with that file still in its place.
    if (auto r = base::SetAsideBroken(path); !r) return r;
  }
  if (auto r = base::WriteFileAtomic(path, base::MarshalIndent(ToJSON(s)) + "\n", 0600); !r) return r;
  return base::Chmod(path, 0600);
}

// Fills the patch from the request body. A missing or null member leaves its optional empty, which
// Apply takes as "do not touch"; false is a real request to switch off.
Result<> FromJSON(const Json& v, Patch& p) {
  if (!v.is_object()) return Failf("the body is not a JSON object");
  auto text = [&](std::string_view key, std::optional<std::string>& out) -> Result<> {
    const Json& m = v[key];
    if (m.is_null()) return Ok();
    if (!m.is_string()) return Failf("{} must be a string", key);
    out = m.as_string();
    return Ok();
  };
  auto flag = [&](std::string_view key, std::optional<bool>& out) -> Result<> {
    const Json& m = v[key];
    if (m.is_null()) return Ok();
    if (!m.is_bool()) return Failf("{} must be true or false", key);
    out = m.as_bool();
    return Ok();
  };
  // All seven readers run, from left to right, before the loop looks at the first result. With
  // {"name": 5, "ci": true} the error is about name, yet p.ci is already set, so a patch from a
  // failed call must not be used.
  for (auto r : {text("name", p.name), text("profile", p.profile), flag("stayAwake", p.stayAwake),
                 flag("builds", p.builds), flag("ci", p.ci), flag("lights", p.lights), flag("service", p.service)}) {
    if (!r) return r;
  }
  return Ok();
}

Json ToJSON(const State& s, const std::vector<std::string>& problems) {
  Json o = Json::object();
  o["name"] = s.name;
  o["profile"] = s.profile;
  o["stayAwake"] = s.stayAwake;
  o["builds"] = s.builds;
  o["ci"] = switchJSON(s.ci, true, false);
  o["lights"] = switchJSON(s.lights, false, true);
  o["service"] = switchJSON(s.service, false, false);
  o["os"] = s.os;
  // Name, profile and builds are records of our own that need nothing from the system, so they are
  // supported everywhere; the other four depend on what this machine has.
  o["supported"] = Json::object({{"name", true},
                                 {"profile", true},
                                 {"stayAwake", s.supported.stayAwake},
                                 {"builds", true},
                                 {"ci", s.supported.ci},
                                 {"lights", s.supported.lights},
                                 {"service", s.supported.service}});
  Json notes = Json::object();
  if (!s.noteStayAwake.empty()) notes["stayAwake"] = s.noteStayAwake;
  if (!s.noteCI.empty()) notes["ci"] = s.noteCI;
  if (!s.noteLights.empty()) notes["lights"] = s.noteLights;
  if (!s.noteService.empty()) notes["service"] = s.noteService;
  if (!notes.empty()) o["notes"] = std::move(notes);
  if (!problems.empty()) {
    Json list = Json::array();
    for (const auto& p : problems) list.push_back(p);
    o["problems"] = std::move(list);
  }
  return o;
}

std::string Name(const System& sys) { return base::TrimSpace(load(sys).name); }

// Builds comes from the stored record, while ci is asked of the system and may run systemctl or
// docker on each call.
std::vector<std::string> Roles(const Context& ctx, const System& sys) {
  std::vector<std::string> roles;
  if (load(sys).builds) roles.emplace_back("builds");
  if (readCI(ctx, sys).on) roles.emplace_back("ci");
  return roles;
}

// Puts the state together from the stored record and from fresh questions to the system; nothing
// is cached, so each call may start several commands.
State Read(const Context& ctx, const System& sys) {
  const Stored stored = load(sys);
  State st;
  const Support awake = stayAwakeSupported(sys);
  st.noteStayAwake = awake.note;
  const CI ci = readCI(ctx, sys);
  st.noteCI = ci.installed ? "the CI runner is installed here as a " + ci.how + " service called " +
                                 std::string(kCIName) + "."
                           : std::string(kNoCI);
  const Lights lights = lightsSupported(sys);
  st.noteLights = lights.note;
  const Service service = readService(ctx, sys);
  const Support service_support = serviceSupported(sys, service);
  st.noteService = service_support.note;

  st.name = stored.name;
  st.profile = profile::Load();
  // The support check comes first, so where staying awake is not supported no command is run to
  // ask for it.
  st.stayAwake = awake.supported && stayAwakeOn(ctx, sys);
  st.builds = stored.builds;
  st.ci = {.on = ci.on, .installed = ci.installed, .known = false, .how = ci.how};
  // `known` separates "switched off" from "never switched here": both show on=false, but only the
  // first has a stored value. The value is the last one set through Apply, not a reading of the
  // lamps.
  st.lights = {.on = stored.lights.value_or(false), .installed = false, .known = stored.lights.has_value(),
               .how = lights.how};
  st.service = {.on = service.on, .installed = false, .known = false, .how = service.how};
  st.os = sys.os;
  st.supported = {.stayAwake = awake.supported,
                  .ci = ci.installed,
                  .lights = lights.supported,
                  .service = service_support.supported};
  return st;
}

// Works in two tiers. A failure with name, builds or profile ends the call with an error. A
// failure of one of the four system switches is only added to `problems`, and the next switch is
// still tried.
Result<Applied> Apply(const Context& ctx, const System& sys, const Patch& patch) {
  Stored stored = load(sys);
  if (patch.name) {
    std::string name = base::TrimSpace(*patch.name);
    if (!goodName(name)) return Failf("name must be 1 to 64 printable characters");
    stored.name = std::move(name);
  }
  if (patch.builds) stored.builds = *patch.builds;
  if (patch.name || patch.builds) {
    if (auto r = save(sys, stored); !r) return Fail(r.error());
  }
  if (patch.profile) {
    const std::string privacy = base::ToLower(base::TrimSpace(*patch.profile));
    if (!profile::Valid(privacy)) return Failf("profile must be personal or work");
    if (auto r = profile::Save({.Privacy = privacy}); !r) return Fail(r.error());
  }
  Applied out;
  if (patch.stayAwake) {
    if (auto r = setStayAwake(ctx, sys, *patch.stayAwake); !r) out.problems.push_back("stay awake: " + r.error().Message());
  }
  if (patch.ci) {
    if (auto r = setCI(ctx, sys, *patch.ci); !r) out.problems.push_back("ci: " + r.error().Message());
  }
  if (patch.lights) {
    if (auto r = setLights(ctx, sys, *patch.lights); !r) {
      out.problems.push_back("lights: " + r.error().Message());
    } else {
      // The record is loaded again because switching may have taken seconds, during which another
      // request can have saved a new name; writing `stored` would bring the old one back. The
      // value is kept only after the switch worked.
      Stored now = load(sys);
      now.lights = *patch.lights;
      if (auto saved = save(sys, now); !saved) {
        out.problems.push_back("lights: switched, but not remembered: " + saved.error().Message());
      }
    }
  }
  if (patch.service) {
    if (auto r = setService(ctx, sys, *patch.service); !r) out.problems.push_back("service: " + r.error().Message());
  }
  // Read last and from the system, so the answer shows what holds after the attempts, not what was
  // asked for.
  out.state = Read(ctx, sys);
  return out;
}

void handleSetupGet(net::ResponseWriter& w, net::Request& r, const System& sys) {
  (void)runnerkit::WriteJSONValue(w, 200, ToJSON(Read(r.Context(), sys)));
}

void handleSetupPatch(net::ResponseWriter& w, net::Request& r, const System& sys) {
  Patch patch;
  constexpr std::string_view kBadPatch =
      "body must be JSON with any of name, profile, stayAwake, builds, ci, lights, service";
  if (!runnerkit::DecodeInto(w, r, patch, kBadPatch)) return;
  // A request that came through the relay may not turn a work machine personal. The value is
  // trimmed and lowercased just as Apply does it, so " Personal " is caught too, and the refusal
  // comes before anything is changed.
  if (runnerkit::Relayed(r) && patch.profile && profile::Load() == profile::kWork &&
      base::ToLower(base::TrimSpace(*patch.profile)) == profile::kPersonal) {
    return Refuse(w, 403, "machine_setting_local_only",
                    "make a work machine personal on the machine itself: Quorvel desktop settings or qvl machine "
                    "profile");
  }
  auto applied = Apply(r.Context(), sys, patch);
  // Only the first tier of Apply leads here. Switches that failed are answered with 200 and listed
  // under `problems`.
  if (!applied) return Refuse(w, 400, "bad_setup", applied.error().Message());
  (void)runnerkit::WriteJSONValue(w, 200, ToJSON(applied->state, applied->problems));
}

// Both handlers hold a copy of the shared pointer, so the System lives as long as either of them.
runnerkit::Methods Routes(std::shared_ptr<const System> sys) {
  return {{"GET", [sys](net::ResponseWriter& w, net::Request& r) { handleSetupGet(w, r, *sys); }},
          {"PATCH", [sys](net::ResponseWriter& w, net::Request& r) { handleSetupPatch(w, r, *sys); }}};
}

}  // namespace qvl::machinesetup
