// The one HTTP road of the forge code, and the settings that say where the
// public GitHub lives. Every request to a forge (REST calls, identity and
// access checks, GitHub's sign-in endpoints) goes through `forgeHTTP`: 15 s
// for the whole exchange, and the extra certificate authorities of
// QUORVEL_FORGE_CA_FILE trusted beside the system's when that is set.
//
//   net::ClientRequest req{.url = githubAPI() + "/user"};
//   auto resp = qvl::forge::forgeHTTP(ctx, std::move(req));
//
// Settings (environment, read on each use; blank means the default):
//   QUORVEL_GITHUB_HOST     the public GitHub host          (github.com)
//   QUORVEL_GITHUB_API_URL  its REST API base               (https://api.github.com)
//   QUORVEL_GITHUB_WEB_URL  its web base (sign-in endpoints) (https://github.com)
//   QUORVEL_FORGE_CA_FILE   a PEM file of extra roots for forge requests
#pragma once

#include <string>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/net/client.hpp"

namespace qvl::forge {

// The public GitHub host, lower-cased.
[[nodiscard]] std::string githubHost();
// The public GitHub REST API base, without a trailing "/".
[[nodiscard]] std::string githubAPI();
// The public GitHub web base, without a trailing "/".
[[nodiscard]] std::string githubWeb();
// The extra CA file of forge requests, or empty.
[[nodiscard]] std::string forgeCAFile();

// The scheme (lower-cased) and the host without port or login (lower-cased)
// of an absolute URL; both empty when `url` has no "scheme://".
struct URLHost {
  std::string scheme;
  std::string host;
};
[[nodiscard]] URLHost urlHost(std::string_view url);

// The largest forge reply kept (REST calls).
inline constexpr size_t kForgeReplyLimit = size_t{1} << 20;

// Sends `req` with the forge client's time limit and trust settings. A
// `max_body` of the default is lowered to `kForgeReplyLimit`; a longer reply
// is cut there, not failed.
[[nodiscard]] Result<net::ClientResponse> forgeHTTP(const Context& ctx, net::ClientRequest req);

}  // namespace qvl::forge
