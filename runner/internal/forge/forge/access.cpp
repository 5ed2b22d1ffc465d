#include "runner/internal/forge/forge/access.hpp"

#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"
#include "runner/internal/forge/forge/detect.hpp"

namespace qvl::forge {

using namespace std::chrono_literals;

std::optional<Error> ssoFromHeader(std::string_view value) {
  if (value.empty() || !base::Contains(value, "required")) return std::nullopt;
  for (const auto& part : base::Split(value, ";")) {
    const std::string p = base::TrimSpace(part);
    if (base::HasPrefix(p, "url=")) {
      return Error(std::string(ErrSSORequired.message) + ": " + p.substr(4), ErrSSORequired);
    }
  }
  return Error(ErrSSORequired);
}

Result<> repoAccessOn(const Context& ctx, std::string_view api, std::string_view, std::string_view token,
                      std::string_view owner, std::string_view repo) {
  net::ClientRequest req;
  req.url = std::string(api) + "/repos/" + std::string(owner) + "/" + std::string(repo);
  req.header.Set("Accept", "application/json");
  req.header.Set("Authorization", "token " + std::string(token));
  req.timeout = 15s;
  req.max_body = size_t{1} << 20;
  auto resp = net::Client().Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (auto sso = ssoFromHeader(resp->header.Get("X-GitHub-SSO"))) return Fail(*sso);
  if (resp->status == 200) return Ok();
  if (resp->status == 401) return Fail(Error(ErrTokenRejected));
  if (resp->status == 403 || resp->status == 404) return Fail(Error(ErrNoRepoAccess));
  return Failf("github answered {}", resp->status_text);
}

Result<> repoAccess(const Context& ctx, std::string_view token, std::string_view owner, std::string_view repo) {
  const auto* host = ctx.Value<std::string>(kForgeHostKey);
  auto f = forgeFor(ctx, host != nullptr ? std::string_view(*host) : kGitHubHost);
  if (!f) return Fail(f.error());
  return repoAccessOn(ctx, f->api, f->kind, token, owner, repo);
}

}  // namespace qvl::forge
