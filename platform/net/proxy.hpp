// The one streaming reverse proxy: forwards a request to another HTTP
// server and streams its reply back as it arrives.
//
//   net::ProxyTarget to{.base = "http://127.0.0.1:11440", .path = "/v1/chat/completions"};
//   if (auto failed = net::Proxy(w, r, to, client)) {
//     if (!failed->replied) WriteErr(w, 502, "llm_failed", failed->err.Message());
//   }
//
// Neither body is held whole: the request body goes out as it is read from
// the client, and the reply is sent on as it comes: the first piece at
// once, later ones gathered for at most `flush_every` (50 ms) and 64 KiB,
// so the memory a forwarded exchange holds is bounded whatever the bodies'
// sizes, and a stream of small pieces costs few writes. Hop-by-hop fields stay on their own
// side; the query goes along unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "platform/net/http.hpp"

namespace qvl::net {

class Client;

struct ProxyTarget {
  // Scheme, host and port of the server, without a trailing "/".
  std::string base;
  // The path to ask for, decoded; it is escaped again on the way out and
  // sent as it is, dot segments and all.
  std::string path;
  // When set, the query sent (without "?") instead of the client's.
  std::optional<std::string> query;
  // When set, the request body sent instead of the client's (which the
  // caller has read).
  std::optional<std::string> body;
  // Request fields that are not passed on (beside the hop-by-hop ones).
  std::vector<std::string> drop_request_fields;
  // Sends the client's own Host field instead of the target's (a server
  // that builds addresses from it then names the proxy, not itself).
  bool keep_host = false;
  // Edits the request's fields after the drops, before they go out.
  std::function<void(Header&)> request_fields;
  // Edits the reply's fields before they go out.
  std::function<void(Header&)> reply_fields;
  // When not negative, the most of the client's body sent on: reading
  // past it fails the forward with ErrTooLarge, so a body without a
  // declared length is held to it too.
  int64_t max_body = -1;
  // Pieces of the reply that come within this time of the last send are
  // sent with the next one, no later than this after they came.
  base::Duration flush_every = std::chrono::milliseconds(50);
};

// Why forwarding failed, and whether the reply had already begun (then
// the client has the status and perhaps part of the body, and the reply is
// cut short; else the caller answers).
struct ProxyFailure {
  qvl::Error err;
  bool replied = false;
};

// Forwards `r` to `to` and streams the answer into `w`. Nothing when the
// exchange completed.
[[nodiscard]] std::optional<ProxyFailure> Proxy(ResponseWriter& w, Request& r, const ProxyTarget& to,
                                                const Client& client);

// A decoded path escaped for a request line: every byte other than
// letters, digits, "-._~!$&'()*+,;=:@/" as %XX.
[[nodiscard]] std::string EscapePathKeepSlash(std::string_view path);

}  // namespace qvl::net
