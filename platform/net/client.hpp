// The one outbound HTTP client (libcurl underneath).
//
//   qvl::net::Client client;
//   qvl::net::ClientRequest req;
//   req.method = "POST";
//   req.url = "http://127.0.0.1:7681/stop";
//   req.header.Set("Content-Type", "application/json");
//   req.body = R"({"by":"hotkey"})";
//   req.timeout = std::chrono::seconds(3);
//   auto resp = client.Do(ctx, req);
//   if (!resp) return qvl::Fail(resp.error());   // Post "http://...": ...
//   if (resp->status != 200) ...                 // resp->status_text "423 Locked"
//
// TLS peers are verified; loopback hosts never go through a proxy; a unix
// socket transport is one field away. Redirects are followed (at most 10)
// unless `follow_redirects` is off; then a 3xx answer is the response. A
// redirect never goes from https to plain http, nor from plain http on this
// machine to plain http anywhere else: such a hop fails the request.
// A streamed body goes to `on_body` chunk by chunk instead of `body`, on the
// calling thread, as it arrives; `on_response` sees the status first.
// Safe to use from many threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "platform/net/http.hpp"

namespace qvl::net {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Header header;
  // Headers the transport would add on its own that go out not at all
  // ("Accept", for one).
  std::vector<std::string> omit_headers;
  std::string body;
  // When set, the body is read from here as it is sent instead of from
  // `body`: it fills up to `n` bytes of `buf` and returns how many, 0 at
  // the end; an error stops the transfer. Called on the calling thread.
  std::function<Result<size_t>(char* buf, size_t n)> body_source;
  // The length of a body from `body_source`; -1 when unknown (it is then
  // sent chunked).
  int64_t body_size = -1;
  // The limit for the whole exchange, body included; zero means none.
  base::Duration timeout{0};
  // The largest body kept in `body`; more fails with ErrTooLarge. Not
  // applied to a streamed body.
  size_t max_body = size_t{64} << 20;
  // When not empty, the connection goes to this unix socket; the URL's
  // host then only names the Host header.
  std::string unix_socket;
  // When not empty, a PEM file of certificate authorities trusted for this
  // request beside the system's own (which stay trusted).
  std::string extra_ca_file;
  // When false, a redirect is never followed: the 3xx answer itself is
  // returned, Location and all (for replaying a request exactly once).
  bool follow_redirects = true;
  // When true, the URL's path goes out exactly as given, "." and ".."
  // segments included, instead of being resolved here first: the server
  // then judges the very path it was sent.
  bool path_as_is = false;
  // When true, the connection is kept open after the answer and later
  // requests with this flag to the same host and port reuse it, sparing a
  // connect and a fresh accept on the server. Off by default: a request
  // on a reused connection that dies before any answer is sent again.
  bool keep_alive = false;
  // When set, receives the body as it arrives instead of ClientResponse::body.
  // Returning false stops the transfer; Do then returns what it has.
  std::function<bool(std::string_view)> on_body;
  // When set, called once with the final response's status and header as
  // soon as they are in, before any of its body reaches `on_body` (for a
  // response without a body, before Do returns). Returning false stops the
  // transfer; Do then returns what it has.
  std::function<bool(int status, const Header& header)> on_response;
  // When set, called on the calling thread after every turn of the
  // transfer and at least every `tick` while it waits for the network
  // (for a caller that sends on what it gathered from `on_body` in time).
  std::function<void()> on_tick;
  base::Duration tick{0};
};

struct ClientResponse {
  int status = 0;
  // The status with its standard reason phrase: "404 Not Found".
  std::string status_text;
  Header header;
  std::string body;
};

class Client {
 public:
  Client();

  // Performs one request. A status of 4xx or 5xx is not an error; errors are
  // failures to connect, send or receive, in Go's form
  // (`Get "http://127.0.0.1:1/x": ...`, the query left out): ErrTimeout
  // when `timeout` passed, the context's error when `ctx` ended,
  // ErrTooLarge past `max_body`.
  [[nodiscard]] Result<ClientResponse> Do(const qvl::Context& ctx, const ClientRequest& req) const;
};

}  // namespace qvl::net
