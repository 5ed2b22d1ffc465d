/*
 * Registers feature routes behind the host's guard and relays requests to the control plane.
 * RegisterOff builds a method table for each route and passes it to Guarded, which adds the
 * feature's name to a router error. CloudPass turns call failures into HTTP replies, so the error
 * it returns comes from writing.
 */
#include "platform/runnerkit/feature.hpp"

#include <algorithm>

#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"

namespace qvl::runnerkit {

Result<> CloudPass(net::ResponseWriter& w, net::Request& r, Machine& machine, std::string_view method,
                   std::string_view path, std::optional<std::string> body) {
  CloudBody send;
  if (body) send = CloudBody::Raw(std::move(*body));
  auto reply = machine.Cloud().Do(r.Context(), method, path, send, nullptr);
  if (!reply) {
    // Is sees through wrapping, so a wrapped ErrNotLinked still gives 409. An error status from
    // the control plane is a reply, not a failure, and passes through below.
    if (Is(reply.error(), ErrNotLinked)) {
      return WriteErr(w, 409, "device_not_linked",
                      "эта машина не связана с аккаунтом: положи бирюльку в QUORVEL_M2M_TOKEN или "
                      "~/.quorvel/m2m.token");
    }
    return WriteErr(w, 502, "cloud_failed", reply.error().Message());
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(reply->status);
  std::string_view out = reply->body;
  return w.Write(out.substr(0, std::min(out.size(), kMaxBodyBytes)));
}

Result<> Guarded(net::Mux& mux, Host& host, std::string_view feature, std::string_view pattern, Methods methods) {
  if (auto r = mux.Handle(pattern, host.Guard(std::move(methods))); !r) {
    return Fail(Wrapf(r.error(), "feature {}", feature));
  }
  return Ok();
}

Result<> RegisterOff(net::Mux& mux, Host& host, std::string_view feature, std::span<const OffRoute> routes) {
  for (const OffRoute& route : routes) {
    Methods methods;
    for (const std::string& method : base::Fields(route.methods)) {
      // The handler copies the views, not their text, so the code and message must outlive the
      // registered route.
      methods[method] = [code = route.code, message = route.message](net::ResponseWriter& w, net::Request&) {
        (void)WriteErr(w, 503, code, message);
      };
    }
    // Stops at the first refusal; routes already registered are not undone here.
    if (auto r = Guarded(mux, host, feature, route.pattern, std::move(methods)); !r) return r;
  }
  return Ok();
}

// Copies the views only, so the tables behind both spans must outlive the result.
std::vector<OffRoute> JoinRoutes(std::span<const OffRoute> first, std::span<const OffRoute> second) {
  std::vector<OffRoute> out(first.begin(), first.end());
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

}  // namespace qvl::runnerkit
