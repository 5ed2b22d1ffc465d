// `qvl machine tunnel` and `qvl machine heal`: another machine's tunnel as
// its watch last saw it, and asking that watch to look now.
#include <fmt/format.h>

#include <cmath>
#include <ostream>

#include "platform/base/text.hpp"
#include "runner/internal/cli/machinemanage/machinemanage.hpp"
#include "runner/internal/service/tunnelwatch/tunnelwatch.hpp"

namespace qvl::machinemanage {
namespace {

using base::Json;

constexpr std::string_view kTunnelUsage =
    "usage:\n"
    "  qvl machine tunnel <machine>   the WireGuard tunnel of that machine, as its\n"
    "                                 watch saw it\n"
    "  qvl machine heal <machine>     ask that machine's watch to look now and\n"
    "                                 restart the tunnel if it is unwell (through\n"
    "                                 the cloud, no ssh)\n";

// The watch's last action and when it was, when the report carries both.
std::optional<std::pair<std::string, double>> LastAction(const Json& report) {
  // A report that is not an object and one without "state" both end up as nullptr, so a single
  // test covers them.
  const Json* state = report.is_object() ? report.find("state") : nullptr;
  if (state == nullptr || !state->is_object()) return std::nullopt;
  const Json* action = state->find("lastAction");
  const Json* at = state->find("lastActionAt");
  // Both values must be present with the right type, as a half-filled record would give an action
  // without an age. The null tests stand first because the type tests go through the pointers.
  if (action == nullptr || !action->is_string() || at == nullptr || !at->is_number()) return std::nullopt;
  // The number is a Unix time in seconds, possibly with a fraction; runTunnel turns it into
  // milliseconds.
  return std::make_pair(action->as_string(), at->as_double());
}

}  // namespace

// Recognises one refusal by a phrase inside its text and replaces it with advice to update; any
// other message passes through unchanged. The match is case-sensitive, so a change to that phrase
// where it is written has to be made here too.
std::string tunnelRefusal(const Error& e) {
  const std::string text = e.Message();
  if (text.find("no Manage door") != std::string::npos) {
    return "that machine's runner has no tunnel door yet: update it with `qvl machine update <machine>`";
  }
  return text;
}

// The clock is read once here and passed down, so the offline line and the age of the last action
// are measured from the same moment.
int RunTunnel(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const base::Time now = base::Time::Now();
  auto cred = credentials(err);
  if (!cred) return 1;
  return runTunnel(args, cred->first, cred->second, now, out, err);
}

int runTunnel(const std::vector<std::string>& args, const std::string& base, const std::string& token,
              base::Time now, std::ostream& out, std::ostream& err) {
  // Exactly two words are accepted, and the size test comes first so that args[0] and args[1]
  // exist. A second word starting with a dash is refused instead of being looked up as a machine.
  if (args.size() != 2 || (args[0] != "tunnel" && args[0] != "heal") || args[1].starts_with("-")) {
    err << kTunnelUsage;
    return 2;
  }
  const std::string& cmd = args[0];
  const std::string& machine = args[1];
  const Context ctx = SignalContext();
  caller c{.base = base, .token = token, .timeout = kTunnelTimeout, .client = {}};
  // Uses the caller's own client and timeout, so the listing and the request that follows share
  // them.
  auto devices = machineupdate::Devices(ctx, c.client, base, token, c.timeout);
  if (!devices) {
    err << shown(fmt::format("machine {}: {}\n", cmd, devices.error().Message()));
    return 1;
  }
  auto d = machineupdate::pick(*devices, machine);
  if (!d) {
    err << shown(fmt::format("machine {}: {}\n", cmd, d.error().Message()));
    return 1;
  }
  // The reason serves only as a yes or no here; the printed wording comes from offlineLine, which
  // also takes the time.
  if (!machineupdate::offlineReason(*d).empty()) {
    err << fmt::format("machine {}: {}\n", cmd, offlineLine(*d, now));
    return 1;
  }
  // heal only passes the request on and prints the machine's reply line. It does not wait for a
  // result, which is why the output points to `qvl machine tunnel`.
  if (cmd == "heal") {
    Json answer;
    if (auto r = c.call(ctx, "POST", d->ID, "/machine/tunnel/heal", Json::object({{"confirm", "heal"}}), &answer);
        !r) {
      err << fmt::format("machine heal: {}\n", tunnelRefusal(r.error()));
      return 1;
    }
    // The suggested command repeats the machine as it was typed, while the line starts with the
    // full device name.
    out << fmt::format("{}: {}\n  `qvl machine tunnel {}` in a minute says what it found\n", shown(d->Name),
                       shown(answer.is_object() ? answer.value("line", std::string()) : ""), shown(machine));
    return 0;
  }
  Json report;
  if (auto r = c.call(ctx, "GET", d->ID, "/machine/tunnel", std::nullopt, &report); !r) {
    err << fmt::format("machine tunnel: {}\n", tunnelRefusal(r.error()));
    return 1;
  }
  std::string text = fmt::format("{}: online through the cloud, {}\n", shown(d->Name),
                                 shown(report.is_object() ? report.value("line", std::string()) : ""));
  // Without a complete last action the line is left out and the rest of the report still prints.
  // For the conversion, 12.3456 seconds becomes 12345.6 and is cut to 12345 milliseconds.
  if (auto last = LastAction(report)) {
    // The seconds are taken to whole milliseconds, the rest cut off.
    const auto at = base::Time::FromUnixMilli(static_cast<int64_t>(std::trunc(last->second * 1000)));
    text += fmt::format("  the watch last did {} {} ago\n", base::Quote(shown(last->first)), tunnelwatch::Ago(now.Sub(at)));
  }
  // A report that is not an object, or has no "installed", counts as not installed and gets the
  // hint. The hint does not change the exit code, which stays 0.
  if (!(report.is_object() && report.value("installed", false))) {
    text += fmt::format("  install the watch once on that machine: {}\n", installWatchCommand());
  }
  out << text;
  return 0;
}

}  // namespace qvl::machinemanage
