// The person's other machines as the machine commands see them: the service
// token they ask with, the list the control plane keeps, how a machine is
// named on the command line and why one cannot be reached.
//
//   auto token = qvl::machineupdate::serviceToken();
//   if (!token) { err << "machine update: " << token.error().Message() << "\n"; return 1; }
//   auto list = qvl::machineupdate::Devices(ctx, client, base, *token, std::chrono::seconds(30));
//   auto dev = qvl::machineupdate::pick(*list, "lab");   // by id, or by part of the name
//   if (auto why = qvl::machineupdate::offlineReason(*dev); !why.empty()) ...  // never call it
//
// `qvl` never connects to another machine itself: everything goes through
// the control plane, which forwards one request to a machine's runner.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "platform/controlplane/machines.hpp"

namespace qvl::net {
class Client;
}  // namespace qvl::net

namespace qvl::machineupdate {

// One machine as the control plane lists it.
using Device = controlplane::Device;

// The failure of a machine command run without a service token.
inline constexpr std::string_view kNoServiceToken =
    "no service token: put it in QUORVEL_M2M_TOKEN or in ~/.quorvel/m2m.token (the same token `qvl on` uses)";

// The bearer half of the model credential, empty when there is none; a
// failure to resolve other than "no credentials" is returned.
[[nodiscard]] Result<std::string> serviceBearer();

// The service token: the bearer half of the model credential. A failure to
// resolve other than "no credentials" is returned; an empty bearer gives
// kNoServiceToken.
[[nodiscard]] Result<std::string> serviceToken();

// The control plane's base address without any trailing "/".
[[nodiscard]] std::string controlBase();

// The machines of the account (GET <base>/api/nodes as `token`, within
// `timeout`), in the control plane's order. A refusal reads "the control
// plane answered HTTP %d"; a failure to send is the HTTP client's error.
[[nodiscard]] Result<std::vector<Device>> Devices(const Context& ctx, const net::Client& client,
                                                  std::string_view base, std::string_view token,
                                                  base::Duration timeout);

// The machines `typed` may mean: the one whose id is exactly `typed`, else
// every one whose name holds `typed` (trimmed, case ignored), in list
// order.
[[nodiscard]] std::vector<const Device*> matches(const std::vector<Device>& devices, std::string_view typed);

// The words of pick's refusals: `ask` stands between the names of several
// matches and "say which one"; `nobody`, when set, stands in for the names
// of an empty list.
struct PickWords {
  std::string_view ask = " — ";
  std::string_view nobody = "";
};

// The machine the person means by `typed`: the one whose id is exactly
// `typed`, else the only one whose name holds `typed` (trimmed, case
// ignored). Several matches or none are refused with the names.
[[nodiscard]] Result<Device> pick(const std::vector<Device>& devices, std::string_view typed,
                                  const PickWords& words = {});

// Text from elsewhere made safe to print: secrets masked, controls shown.
[[nodiscard]] std::string shown(std::string_view text);

// A command's argument that is no flag it knows: the machine, when none
// was named yet. Refuses a flag ("unknown flag") and a second name
// ("unexpected argument").
[[nodiscard]] Result<> machineArg(const std::string& arg, std::string& machine);

// Why the machine cannot be reached now ("waiting for approval",
// "revoked", "asleep", "not answering"); empty when it can.
[[nodiscard]] std::string offlineReason(const Device& d);

}  // namespace qvl::machineupdate
