// Where the credential of a network git command comes from: the person's
// forge account that fits the repository's https remote, with its token
// from the vault. A token the forge refused marks the account as needing a
// new sign-in; a push that succeeded clears the mark.
//
//   qvl::forge::setGitCredentialResolver(qvl::forge::credentialResolverFor(store));
//   qvl::gitrun::setGitIdentityResolver(
//       qvl::gitops::identityResolverFor(qvl::forge::identityLookupFor(store)));
#pragma once

#include <memory>
#include <string_view>

#include "runner/internal/forge/forge/accounts.hpp"
#include "runner/internal/forge/forge/askpass.hpp"
#include "runner/internal/git/gitops/identity.hpp"

namespace qvl::forge {

// The credential resolver over the account store.
[[nodiscard]] CredentialResolver credentialResolverFor(std::shared_ptr<AccountStore> store);
// Whether git's error text says the credential was refused.
[[nodiscard]] bool tokenRefused(std::string_view text);
// The account lookup of the commit identity over the account store.
[[nodiscard]] gitops::AccountLookup identityLookupFor(std::shared_ptr<AccountStore> store);

}  // namespace qvl::forge
