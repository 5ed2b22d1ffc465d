/*
 * Fetches the machine listing and decodes it into Device values. Machines looks at the transport
 * error first, then the status, and only then passes the body to ParseDevices, which also works
 * alone on any text. Decoding goes through a private wrapper for the outer object.
 */
#include "platform/controlplane/machines.hpp"

#include <fmt/format.h>

#include "platform/base/json_map.hpp"
#include "platform/base/unmarshal_as.hpp"
#include "platform/net/client.hpp"
#include "platform/net/keep_answer.hpp"

namespace qvl::controlplane {
namespace {

struct DeviceList {
  std::vector<Device> Devices;
};

Result<> FromJSON(const base::Json& v, DeviceList& l) {
  base::ObjectMapper m(v, "");
  m.Map("devices", l.Devices);
  return m.Done();
}

}  // namespace

Result<> FromJSON(const base::Json& v, Device& d) {
  base::ObjectMapper m(v, "device");
  m.Map("id", d.ID).Map("name", d.Name).Map("os", d.OS).Map("arch", d.Arch).Map("status", d.Status);
  m.Map("online", d.Online).Map("state", d.State).Map("privacy", d.Privacy).Map("lastSeen", d.LastSeen);
  return m.Done();
}

Result<std::vector<Device>> ParseDevices(std::string_view body) {
  auto list = base::UnmarshalAs<DeviceList>(body);
  // Keeps the decoder's message but sets the kind, so callers can test for ErrUnreadable and still
  // show the cause.
  if (!list) return Fail(Error(list.error().Message(), ErrUnreadable));
  return std::move(list->Devices);
}

Result<std::vector<Device>> Machines(const Context& ctx, std::string_view base, std::string_view token,
                                     const net::Client* http, base::Duration timeout) {
  static const net::Client shared;
  const net::Client& c = http != nullptr ? *http : shared;
  // Trimmed so that a base ending in "/" does not give "//api/nodes".
  std::string url(base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  net::ClientRequest req;
  req.url = url + "/api/nodes";
  req.header.Set("Authorization", fmt::format("Bearer {}", token));
  req.timeout = timeout;
  // What lies past the limit is cut, so an oversized answer fails to
  // decode rather than filling memory.
  auto resp = net::DoKeeping(ctx, c, std::move(req), kMachinesLimit);
  // Passed on unchanged, so ErrRefused is left to mean that an answer with a status did arrive.
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) return Fail(Error(fmt::format("HTTP {}", resp->status), ErrRefused));
  return ParseDevices(resp->body);
}

}  // namespace qvl::controlplane
