/*
 * Reads or changes the settings of another machine through its /setup path and prints the result
 * as a table. RunSetup and RunLights both reduce their arguments to a machine and a Changes, fetch
 * a token through live and hand over to runSetup. There an empty Changes becomes a GET and a
 * filled one a PATCH, and both answers go through the same code: cure words a refused status,
 * print lays out the state. Arguments are checked before the token, so a typing mistake returns 2
 * even when not signed in; later failures return 1.
 */
#include "runner/internal/cli/machinesetupcli/machinesetupcli.hpp"

#include <fmt/format.h>

#include <ostream>

#include "platform/base/context.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/cli/machinemanage/machinemanage.hpp"
#include "runner/internal/cli/machineupdate/devices.hpp"

namespace qvl::machinesetupcli {
namespace {

using base::Json;
using machinemanage::shown;

// Given both to the device listing and to the caller that sends the /setup request.
constexpr base::Duration kSetupTimeout = std::chrono::seconds(30);

constexpr std::string_view kNotSignedIn =
    "this terminal is not signed in: run `qvl login`, or put a service token in QUORVEL_M2M_TOKEN or "
    "~/.quorvel/m2m.token";

// "on" or "off", trimmed and in any case.
Result<bool> onOff(std::string_view flag, const std::string& word) {
  // " ON " is taken as on, while "yes" or "1" is refused. The error quotes the word as it was
  // typed, not the trimmed form.
  const std::string v = base::ToLower(base::TrimSpace(word));
  if (v == "on") return true;
  if (v == "off") return false;
  return Fail(Error(fmt::format("{} takes on or off, not {}", flag, base::Quote(word))));
}

// Setup's own words for a name that is not one machine.
constexpr machineupdate::PickWords kPickWords{.ask = ": ", .nobody = "none"};

// Why the machine is not asked, as a phrase after its name; empty when it
// can be reached.
std::string unreachable(const machineupdate::Device& d) {
  // Status is looked at before Online, so a pending machine that is also offline is reported as
  // waiting for approval and not as silent. "asleep" counts only while the machine is not online.
  if (d.Status == "pending") return "is waiting for approval in Devices";
  if (d.Status == "revoked") return "is revoked";
  if (!d.Online && d.State == "asleep") return "is asleep: wake it from Devices first";
  if (!d.Online) return "is not answering";
  return "";
}

// The token, or the failure to report.
Result<std::string> live() {
  auto bearer = machineupdate::serviceBearer();
  if (!bearer) return bearer;
  // An empty token arrives as a success, so it is turned into a failure here and callers have one
  // check to make.
  if (bearer->empty()) return Fail(Error(std::string(kNotSignedIn)));
  return bearer;
}

// A text the other machine sent, made safe to print.
std::string Text(const Json& v, std::string_view key) {
  return v.is_object() ? shown(v.value(key, std::string())) : "";
}
// A missing object reads as false, so an absent "ci" or "lights" part shows as off or unsupported
// instead of stopping the table.
bool Flag(const Json& v, std::string_view key) { return v.is_object() && v.value(key, false); }
std::string OnOff(bool on) { return on ? "on" : "off"; }

}  // namespace

// Decides between reading and changing in runSetup. A field counts once it holds a value, even
// false or an empty text, so `--builds off` is a change. A new field has to be added here and in
// ToJSON; left out here, setting it alone would send a GET.
bool Changes::empty() const { return !builds && !ci && !lights && !name && !profile && !service && !stayAwake; }

// Only fields that were set get a key, so the body tells "off" apart from "not mentioned": `--ci
// off` alone gives {"ci": false}.
Json Changes::ToJSON() const {
  Json j = Json::object();
  auto& o = j.as_object();
  if (builds) o.emplace_back("builds", *builds);
  if (ci) o.emplace_back("ci", *ci);
  if (lights) o.emplace_back("lights", *lights);
  if (name) o.emplace_back("name", *name);
  if (profile) o.emplace_back("profile", *profile);
  if (service) o.emplace_back("service", *service);
  if (stayAwake) o.emplace_back("stayAwake", *stayAwake);
  return j;
}

// Flags and the machine may come in any order, and a flag given twice keeps its last value. The
// first argument that cannot be used ends the parse with its error.
Result<Parsed> parseSetup(const std::vector<std::string>& args) {
  Parsed p;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Points at the field the current flag sets, so the five on/off flags share one path below. It
    // is reset for each argument; still null means --name, --profile or a word for machineArg.
    std::optional<bool>* toggle = nullptr;
    if (a == "--stay-awake") toggle = &p.changes.stayAwake;
    if (a == "--builds") toggle = &p.changes.builds;
    if (a == "--ci") toggle = &p.changes.ci;
    if (a == "--lights") toggle = &p.changes.lights;
    if (a == "--service") toggle = &p.changes.service;
    if (toggle != nullptr || a == "--name" || a == "--profile") {
      if (i + 1 >= args.size()) return Fail(Error(fmt::format("{} needs a value", a)));
      // Steps over the value as it is taken, so the loop does not read it again as a flag or a
      // machine.
      const std::string& v = args[++i];
      if (toggle != nullptr) {
        auto on = onOff(a, v);
        if (!on) return Fail(on.error());
        *toggle = *on;
      } else if (a == "--name") {
        // The name is kept exactly as typed, whereas the profile is trimmed and lowered: " Work "
        // becomes "work".
        p.changes.name = v;
      } else {
        const std::string prof = base::ToLower(base::TrimSpace(v));
        if (prof != "personal" && prof != "work") {
          return Fail(Error(fmt::format("--profile takes personal or work, not {}", base::Quote(prof))));
        }
        p.changes.profile = prof;
      }
    } else if (auto named = machineupdate::machineArg(a, p.machine); !named) {
      return Fail(named.error());
    }
  }
  // Checked only after the loop, because the machine may follow the flags.
  if (p.machine.empty()) {
    return Fail(Error(
        "name the machine\n  qvl machine setup attic-box --stay-awake on\n  qvl machine setup attic-box            "
        "(just read what it is set to)"));
  }
  return p;
}

// Picks the most specific explanation first: the 404 status, then known error codes, then the
// message in the body, and last the raw body with its status. A body that is not a JSON object
// leaves code and message empty and so falls through to the raw text.
std::string cure(int status, std::string_view body) {
  std::string code, message;
  if (auto doc = base::Unmarshal(body); doc && doc->is_object()) {
    code = doc->value("error", std::string());
    message = doc->value("message", std::string());
  }
  // Stands before the code checks, so a 404 is read as a missing /setup path whatever its body
  // says.
  if (status == 404) {
    return "this machine runs a build older than the setup door; update it first: qvl machine update (and run the "
           "installer once on the machine itself if that fails too)";
  }
  if (code == "proxy_path_not_allowed") {
    return "the cloud this terminal talks to is older than the setup door; it needs a deploy";
  }
  if (code == "not_your_machine") return "this machine belongs to whoever paired it: only they can set it up";
  if (code == "confirmation_required" || !base::TrimSpace(message).empty()) return shown(message);
  std::string text = base::TrimSpace(body);
  // The raw body is shortened before it is shown, so a long error page does not fill the terminal.
  // After trimming, a blank body with status 502 gives "HTTP 502 with no explanation".
  text.resize(base::CharStart(text, 200));
  if (text.empty()) return fmt::format("HTTP {} with no explanation", status);
  return fmt::format("HTTP {}: {}", status, shown(text));
}

// Formats only and sends nothing. The name goes in as given, so the caller passes it through
// shown; texts from the state go through Text, which does that itself.
std::string print(const std::string& name, const Json& state) {
  const Json& supported = state["supported"];
  const Json& notes = state["notes"];
  const Json& ci = state["ci"];
  const Json& lights = state["lights"];
  const Json& service = state["service"];
  // Support outranks the value: a setting the machine does not list under "supported" prints n/a
  // even when its value is true.
  auto gated = [&](std::string_view key, bool on) { return Flag(supported, key) ? OnOff(on) : std::string("n/a"); };

  std::string ci_note = Text(notes, "ci");
  // The machine's own note wins; this sentence fills the column only when there is none and the
  // service is installed.
  if (ci_note.empty() && Flag(ci, "installed")) ci_note = fmt::format("installed as a {} service", Text(ci, "how"));
  std::string lights_value = "n/a";
  // Three outcomes: n/a when unsupported, "not set from here" when supported but the state is not
  // known, otherwise on or off.
  if (Flag(supported, "lights")) lights_value = Flag(lights, "known") ? OnOff(Flag(lights, "on")) : "not set from here";
  std::string service_value = fmt::format("on ({})", Text(service, "how"));
  // A service that is on shows how it runs without asking "supported"; only when it is not on does
  // the gate choose between off and n/a.
  if (!Flag(service, "on")) service_value = gated("service", false);

  const std::vector<std::vector<std::string>> rows = {
      {"SETTING", "VALUE", "WHAT THE MACHINE SAYS"},
      {"name", Text(state, "name"), ""},
      {"profile", Text(state, "profile"), ""},
      {"stay awake", gated("stayAwake", Flag(state, "stayAwake")), Text(notes, "stayAwake")},
      {"builds", OnOff(Flag(state, "builds")), ""},
      {"ci", gated("ci", Flag(ci, "on")), ci_note},
      {"lights", lights_value, Text(notes, "lights")},
      {"service", service_value, Text(notes, "service")},
  };
  return fmt::format("{} ({})\n\n", name, Text(state, "os")) + base::Columns(rows);
}

int runSetup(const std::string& base, const std::string& token, const std::string& machine, const Changes& changes,
             std::ostream& out, std::ostream& err) {
  const Context ctx = SignalContext();
  machinemanage::caller c{.base = base, .token = token, .timeout = kSetupTimeout, .client = {}};
  auto devices = machineupdate::Devices(ctx, c.client, base, token, kSetupTimeout);
  if (!devices) {
    err << shown(fmt::format("machine setup: {}\n", devices.error().Message()));
    return 1;
  }
  auto d = machineupdate::pick(*devices, machine, kPickWords);
  if (!d) {
    err << shown(fmt::format("machine setup: {}\n", d.error().Message()));
    return 1;
  }
  if (const std::string why = unreachable(*d); !why.empty()) {
    err << fmt::format("machine setup: {} {}\n", shown(d->Name), why);
    return 1;
  }
  // forward hands back the status and the raw body, both of which cure needs to explain a refusal.
  // The two requests share path and size limit, and only the PATCH has a body.
  auto answer = changes.empty() ? c.forward(ctx, "GET", d->ID, "/setup", std::nullopt, kMaxSetupAnswer)
                                : c.forward(ctx, "PATCH", d->ID, "/setup", changes.ToJSON(), kMaxSetupAnswer);
  // The starting error is only a placeholder: each branch below replaces it. Transport errors,
  // refused statuses and a 2xx body that does not parse thus meet in one report.
  Result<Json> state = Fail(Error("no answer"));
  if (!answer) {
    state = Fail(answer.error());
  } else if (answer->status < 200 || answer->status > 299) {
    state = Fail(Error(cure(answer->status, answer->body)));
  } else {
    state = base::Unmarshal(answer->body);
  }
  if (!state) {
    err << fmt::format("machine setup: {}: {}\n", shown(d->Name), state.error().Message());
    return 1;
  }
  const Json& doc = *state;
  out << print(shown(d->Name), doc);
  // The table is already out at this point, so problems do not hide the state. Each text among
  // them goes to err and makes the exit code 1; entries that are not texts are passed over, so [3]
  // alone still returns 0.
  int code = 0;
  const Json& problems = doc["problems"];
  if (problems.is_array()) {
    for (const Json& p : problems.as_array()) {
      if (!p.is_string()) continue;
      err << fmt::format("machine setup: {}\n", shown(p.as_string()));
      code = 1;
    }
  }
  return code;
}

int RunSetup(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto parsed = parseSetup(args);
  if (!parsed) {
    err << shown(fmt::format("machine setup: {}\n", parsed.error().Message()));
    return 2;
  }
  auto token = live();
  if (!token) {
    err << fmt::format("machine setup: {}\n", token.error().Message());
    return 1;
  }
  return runSetup(machineupdate::controlBase(), *token, parsed->machine, parsed->changes, out, err);
}

// A short form of setup for one setting. It ends in the same runSetup, so even `status` prints the
// whole settings table and not just the lights.
int RunLights(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << "usage: qvl machine lights <machine> on|off|status\n";
    return 2;
  }
  // The machine alone means status. The word is trimmed and lowered, so "ON" works as well.
  const std::string action = args.size() > 1 ? base::ToLower(base::TrimSpace(args[1])) : "status";
  if (args.size() > 2) {
    err << shown(fmt::format("machine lights: unexpected argument {}\n", base::Quote(args[2])));
    return 2;
  }
  // Left empty for status, which makes runSetup read only. "off" stores false, which still counts
  // as a change and is sent as {"lights": false}.
  Changes changes;
  if (action == "on" || action == "off") {
    changes.lights = action == "on";
  } else if (action != "status") {
    err << shown(fmt::format("machine lights: say on, off or status, not {}\n", base::Quote(action)));
    return 2;
  }
  auto token = live();
  if (!token) {
    err << fmt::format("machine lights: {}\n", token.error().Message());
    return 1;
  }
  return runSetup(machineupdate::controlBase(), *token, args[0], changes, out, err);
}

}  // namespace qvl::machinesetupcli
