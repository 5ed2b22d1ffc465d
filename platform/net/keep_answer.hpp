// One request whose answer is read up to a bound that the caller sets: the
// status and header come back whole, and the body is its first bytes.
//
//   auto got = qvl::net::DoKeeping(ctx, client, std::move(req), size_t{1} << 20);
//   if (!got) return Fail(got.error());
//   ... got->status, got->body (at most 1 MiB) ...
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/net/client.hpp"
#include "platform/net/keep_body.hpp"

namespace qvl::net {

// Performs `req` with `client` and keeps at most `cap` bytes of the answer's
// body in the response's `body`. The transfer stops at the bound, so a longer
// answer comes back cut where `max_body` would fail the request. `req`'s own
// `on_body` is replaced.
[[nodiscard]] inline Result<ClientResponse> DoKeeping(const Context& ctx, const Client& client, ClientRequest req,
                                                      size_t cap) {
  std::string body;
  req.on_body = KeepUpTo(body, cap);
  auto resp = client.Do(ctx, req);
  if (!resp) return resp;
  resp->body = std::move(body);
  return resp;
}

}  // namespace qvl::net
