// The one client for what the runner posts to the control plane: crash
// reports, the route use tally and questions to the decision door.
//
// Each of them is an authorised JSON POST to a path under the control
// plane's base URL ("Content-Type: application/json", "Authorization:
// Bearer <token>"); callers keep their own paths and bodies.
//
//   controlplane::Client cp(qvlauth::ControlURL(), cred->Bearer);
//   if (!cp.Ready()) return;  // not signed in: nothing is sent
//   if (auto r = cp.Deliver(ctx, "/api/errors", body, "crash"); !r) keep(r.error());
//
// A client is a plain value and may be shared by any number of threads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "platform/net/client.hpp"

namespace qvl::controlplane {

// The limit for one request sent through this package's own HTTP client
// when the caller sets none.
inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(8);

class Client {
 public:
  // Posts to `base_url` (trailing "/" removed) as `bearer`. `http` is the
  // HTTP client to send with (a test's, say); null means this package's
  // shared one. `timeout` limits each request; without one, requests
  // through the shared client get kDefaultTimeout and requests through a
  // lent client none beyond the context (the lender set its own limits).
  Client(std::string_view base_url, std::string bearer, const net::Client* http = nullptr,
         std::optional<base::Duration> timeout = std::nullopt);

  // Whether there is both a base URL and a bearer; without them a caller
  // sends nothing.
  [[nodiscard]] bool Ready() const { return !base_url_.empty() && !bearer_.empty(); }
  // The base URL without its trailing "/".
  [[nodiscard]] const std::string& BaseURL() const { return base_url_; }

  // POSTs the JSON text `body` to BaseURL() + `path`. Any status is an
  // answer; the errors are the HTTP client's (connect, send, receive, time
  // limit, the context). With `on_body` the reply streams to it as
  // net::ClientRequest describes, and the response's body stays empty.
  [[nodiscard]] Result<net::ClientResponse> PostJSON(const Context& ctx, std::string_view path, std::string body,
                                                     std::function<bool(std::string_view)> on_body = {}) const;

  // As PostJSON, for uploads that only need to know they arrived: a status
  // outside 200..299 fails with "<who>: the door answered <status>".
  [[nodiscard]] Result<> Deliver(const Context& ctx, std::string_view path, std::string body,
                                 std::string_view who) const;

 private:
  std::string base_url_;
  std::string bearer_;
  const net::Client* http_;
  base::Duration timeout_;
};

}  // namespace qvl::controlplane
