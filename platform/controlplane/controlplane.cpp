/*
 * Builds bearer-authorised JSON POSTs and sends them through a lent HTTP client or a shared one.
 * Deliver goes through PostJSON and then judges the status, which PostJSON leaves to its caller.
 * Sending changes no member.
 */
#include "platform/controlplane/controlplane.hpp"

#include <utility>

namespace qvl::controlplane {

namespace {

// Built on first use; the language runs this initialisation once even when several threads arrive
// together.
const net::Client& SharedHTTP() {
  static const net::Client client;
  return client;
}

}  // namespace

// `http` is kept as a bare pointer, so a lent client must outlive this object. With neither client
// nor timeout the limit is 8 s.
Client::Client(std::string_view base_url, std::string bearer, const net::Client* http,
               std::optional<base::Duration> timeout)
    : base_url_(base_url),
      bearer_(std::move(bearer)),
      http_(http),
      timeout_(timeout.value_or(http == nullptr ? kDefaultTimeout : base::Duration{0})) {
  while (base_url_.ends_with('/')) base_url_.pop_back();
}

Result<net::ClientResponse> Client::PostJSON(const Context& ctx, std::string_view path, std::string body,
                                             std::function<bool(std::string_view)> on_body) const {
  net::ClientRequest req;
  req.method = "POST";
  req.url = base_url_ + std::string(path);
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Authorization", "Bearer " + bearer_);
  req.body = std::move(body);
  req.timeout = timeout_;
  req.on_body = std::move(on_body);
  const net::Client& http = http_ != nullptr ? *http_ : SharedHTTP();
  return http.Do(ctx, req);
}

Result<> Client::Deliver(const Context& ctx, std::string_view path, std::string body, std::string_view who) const {
  auto resp = PostJSON(ctx, path, std::move(body));
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) return Failf("{}: the door answered {}", who, resp->status);
  return Ok();
}

}  // namespace qvl::controlplane
