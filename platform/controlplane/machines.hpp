// The person's machines as the control plane lists them (GET /api/nodes,
// signed in with the machine's service token): the one lister that the
// fleet views and the fleet route finder share.
//
//   auto devices = controlplane::Machines(ctx, qvlauth::ControlURL(), token);
//   if (!devices) return Fail(devices.error());
//   for (const auto& d : *devices) if (d.Online && d.Status == "approved") ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::net {
class Client;
}  // namespace qvl::net

namespace qvl::controlplane {

// The limit of one listing.
inline constexpr base::Duration kMachinesTimeout = std::chrono::seconds(30);
// The largest listing read; a longer answer does not decode.
inline constexpr size_t kMachinesLimit = size_t{4} << 20;

// A listing the control plane answered with a status outside 200..299;
// the message is "HTTP <status>".
inline constexpr Sentinel ErrRefused{"the control plane refused the request"};

// A listing whose answer is not the list; the message is the decoder's.
inline constexpr Sentinel ErrUnreadable{"the control plane's answer does not decode"};

// One machine of the person's fleet.
struct Device {
  std::string ID;
  std::string Name;
  std::string OS;
  std::string Arch;
  std::string Status;  // "approved" once the person let it in
  bool Online = false;
  std::string State;    // "asleep" while it sleeps
  std::string Privacy;  // empty or "personal"
  // When the control plane last heard from it, in milliseconds since the
  // Unix epoch; 0 or less when unknown.
  int64_t LastSeen = 0;
};

[[nodiscard]] Result<> FromJSON(const base::Json& v, Device& d);

// GET <base>/api/nodes as `token`, within `timeout`: the `devices` of the
// answer, or the request's error: ErrRefused for a refusal, ErrUnreadable
// for an answer that is not the list, else the HTTP client's. `http` may
// be null.
[[nodiscard]] Result<std::vector<Device>> Machines(const Context& ctx, std::string_view base, std::string_view token,
                                                   const net::Client* http = nullptr,
                                                   base::Duration timeout = kMachinesTimeout);

// The devices of a listing's body; an error of kind ErrUnreadable.
[[nodiscard]] Result<std::vector<Device>> ParseDevices(std::string_view body);

}  // namespace qvl::controlplane
