// The fleet lines of `qvl machine status`: one line per machine of the
// account, asked of the control plane within a time budget.
#include <fmt/format.h>

#include <sstream>

#include "runner/internal/cli/machinemanage/machinemanage.hpp"

namespace qvl::machinemanage {
namespace {

constexpr std::string_view kPrefix = "fleet      ";

}  // namespace

std::vector<std::string> FleetLines(base::Duration budget) {
  std::ostringstream discard;
  auto cred = credentials(discard);
  if (!cred) return {"fleet      no service token here (~/.quorvel/m2m.token), so the other machines are not asked"};
  auto [ctx, cancel] = WithTimeout(Context::Background(), budget);
  auto lines = fleetLines(ctx, cred->first, cred->second, base::Time::Now());
  cancel();
  return lines;
}

std::vector<std::string> fleetLines(const Context& ctx, const std::string& base, const std::string& token,
                                    base::Time now) {
  caller c{.base = base, .token = token, .timeout = kFleetTimeout, .client = {}};
  auto devices = machineupdate::Devices(ctx, c.client, base, token, c.timeout);
  if (!devices) return {shown(fmt::format("{}the cloud did not answer: {}", kPrefix, devices.error().Message()))};
  std::vector<std::string> lines;
  for (const machineupdate::Device& d : *devices) {
    if (d.Name.starts_with("cloud:")) continue;
    if (!machineupdate::offlineReason(d).empty()) {
      lines.push_back(fmt::format("{}{}", kPrefix, offlineLine(d, now)));
      continue;
    }
    std::string text = shown(d.Name) + ": online through the cloud";
    if (d.OS == "linux") {
      base::Json report;
      if (auto r = c.call(ctx, "GET", d.ID, "/machine/tunnel", std::nullopt, &report);
          r && report.is_object() && report.value("installed", false)) {
        text += ", " + shown(report.value("line", std::string()));
      }
    }
    lines.push_back(fmt::format("{}{}", kPrefix, text));
  }
  return lines;
}

}  // namespace qvl::machinemanage
