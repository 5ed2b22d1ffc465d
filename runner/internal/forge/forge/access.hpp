// Whether a token can see a repository on its forge: GET /repos/owner/repo
// with the token. The account store asks it to choose among several
// accounts on one host.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace qvl::forge
