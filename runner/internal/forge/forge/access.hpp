// Whether a token can see a repository on its forge: GET /repos/owner/repo
// with the token. The account store asks it to choose among several
// accounts on one host.
//
//   if (auto r = forge::repoAccess(ctx, token, "owner", "repo"); !r) {
//     if (Is(r.error(), forge::ErrSSORequired)) show(forge::ssoURLOf(r.error()));
//   }
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace qvl::forge {

// The forge refused the token (401).
inline constexpr Sentinel ErrTokenRejected{"github rejected this token"};
// The token works but does not see the repository (403, 404).
inline constexpr Sentinel ErrNoRepoAccess{"this account does not see the repository"};
// The token is not authorized for the organization's single sign-on.
inline constexpr Sentinel ErrSSORequired{"the token is not authorized for this organization (SAML SSO)"};

// The context key under which the forge host travels to `repoAccess`.
inline constexpr std::string_view kForgeHostKey = "qvl.forge.host";

// GET api + "/repos/" + owner + "/" + repo with the token.
[[nodiscard]] Result<> repoAccessOn(const Context& ctx, std::string_view api, std::string_view kind,
                                    std::string_view token, std::string_view owner, std::string_view repo);
// `repoAccessOn` at the forge of the host that `ctx` carries (the public
// GitHub host when none).
[[nodiscard]] Result<> repoAccess(const Context& ctx, std::string_view token, std::string_view owner,
                                  std::string_view repo);
// The single-sign-on error of an X-GitHub-SSO reply header, or none.
[[nodiscard]] std::optional<Error> ssoFromHeader(std::string_view value);
// The authorisation address carried by a single-sign-on error anywhere in
// `err`'s chain (empty when it names none).
[[nodiscard]] std::string ssoURLOf(const Error& err);

// Who a token belongs to, as the forge says.
struct Identity {
  std::string login;
  std::string name;
  std::string avatarUrl;
  std::vector<std::string> orgs;
  std::vector<std::string> scopes;
  // The address to commit with (may be empty).
  std::string email;
};
// The identity of a token on the forge at `api` of `kind` ("github" or
// "forgejo"). ErrTokenRejected when the forge refuses the token (or a
// Forgejo answer has no login); any other failure is another error.
[[nodiscard]] Result<Identity> identityOn(const Context& ctx, std::string_view api, std::string_view kind,
                                          std::string_view token);
// The scopes of an X-OAuth-Scopes header: split at ",", trimmed, empty
// pieces dropped.
[[nodiscard]] std::vector<std::string> parseScopes(std::string_view header);
// `path` with the home folder written "~" ("~/rest" inside it); a path
// outside the home folder, an empty path or an unknown home stays as it is.
[[nodiscard]] std::string tildePath(std::string_view path);
// The web host of GitHub's no-reply commit addresses for an API base.
[[nodiscard]] std::string noreplyHostOf(std::string_view api);

}  // namespace qvl::forge
