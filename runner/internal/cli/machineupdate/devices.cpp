/*
 * Finds the token, the control plane's address and the machine that the machine commands work
 * with. A command gets the token, fetches the list with Devices, narrows it with pick and asks
 * offlineReason before it calls the machine. Nothing is kept between calls, and failures come back
 * as results whose text the command prints.
 */
#include "runner/internal/cli/machineupdate/devices.hpp"

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "platform/qvlauth/qvlauth.hpp"
#include "runner/internal/models/message/message.hpp"
#include "runner/internal/models/roads/roads.hpp"

namespace qvl::machineupdate {
namespace {

// The names are joined as they came, unmasked, so a caller puts the finished message through shown
// before printing it.
std::string names(const std::vector<const Device*>& ds) {
  std::vector<std::string> out;
  out.reserve(ds.size());
  for (const Device* d : ds) out.push_back(d->Name);
  return base::Join(out, ", ");
}

}  // namespace

Result<std::string> serviceBearer() {
  auto cred = roads::Resolve();
  if (cred) return cred->Bearer;
  // Having no credentials is a normal answer here, an empty string. serviceToken turns that same
  // empty string into its refusal, as it does for a credential that has no bearer.
  if (Is(cred.error(), message::ErrNoCredentials)) return std::string();
  return Fail(cred.error());
}

Result<std::string> serviceToken() {
  auto bearer = serviceBearer();
  if (bearer && bearer->empty()) return Fail(Error(std::string(kNoServiceToken)));
  return bearer;
}

std::string controlBase() { return qvlauth::ControlURL(); }

Result<std::vector<Device>> Devices(const Context& ctx, const net::Client& client, std::string_view base,
                                    std::string_view token, base::Duration timeout) {
  auto got = controlplane::Machines(ctx, base, token, &client, timeout);
  // Only a refusal by the control plane gets the prefix; a transport error goes back unchanged.
  if (!got && Is(got.error(), controlplane::ErrRefused)) {
    return Fail(Error(fmt::format("the control plane answered {}", got.error().Message())));
  }
  return got;
}

// The result points into `devices`, so the list must outlive it. An exact id returns at once,
// which keeps a machine reachable by id when other names hold the same text.
std::vector<const Device*> matches(const std::vector<Device>& devices, std::string_view typed) {
  for (const Device& d : devices) {
    if (d.ID == typed) return {&d};
  }
  const std::string needle = base::ToLower(base::TrimSpace(typed));
  std::vector<const Device*> found;
  for (const Device& d : devices) {
    if (base::ToLower(d.Name).find(needle) != std::string::npos) found.push_back(&d);
  }
  return found;
}

Result<Device> pick(const std::vector<Device>& devices, std::string_view typed, const PickWords& words) {
  const std::vector<const Device*> found = matches(devices, typed);
  // The machine is copied out, so the answer stays valid after the list is gone.
  if (found.size() == 1) return *found.front();
  if (found.size() > 1) {
    return Fail(Error(fmt::format("{} matches {}{}say which one", base::Quote(typed), names(found), words.ask)));
  }
  std::vector<const Device*> all;
  for (const Device& d : devices) all.push_back(&d);
  const std::string listed = all.empty() && !words.nobody.empty() ? std::string(words.nobody) : names(all);
  return Fail(Error(fmt::format("no machine called {}; yours are: {}", base::Quote(typed), listed)));
}

std::string shown(std::string_view text) { return term::Visible(secretmask::Mask(text).text); }

Result<> machineArg(const std::string& arg, std::string& machine) {
  // Any word with a leading dash is refused here, so a command must take its own flags first.
  if (arg.starts_with("-")) return Fail(Error(fmt::format("unknown flag {}", base::Quote(arg))));
  if (!machine.empty()) return Fail(Error(fmt::format("unexpected argument {}", base::Quote(arg))));
  machine = arg;
  return Ok();
}

std::string offlineReason(const Device& d) {
  // The approval status is tested before the link, so a revoked machine that is online still gives
  // a reason. The state "asleep" counts only while the machine is offline.
  if (d.Status == "pending") return "waiting for approval";
  if (d.Status == "revoked") return "revoked";
  if (!d.Online && d.State == "asleep") return "asleep";
  if (!d.Online) return "not answering";
  return "";
}

}  // namespace qvl::machineupdate
