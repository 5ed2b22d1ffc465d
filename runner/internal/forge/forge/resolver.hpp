// Where the credential of a network git command comes from: the person's
// forge account that fits the repository's https remote, with its token
// from the vault; failing that, for a repository on the public GitHub host,
// a token the control plane lends, borrowed only when git asks. A token
// the forge refused marks the account as needing a new sign-in (a push
// that succeeded clears the mark), or makes the lender forget a lent one.
//
//   qvl::forge::setGitCredentialResolver(qvl::forge::credentialResolverFor(store));
//   qvl::forge::setTokenLender(qvl::forge::lenderOf(qvl::ghlend::New(cloud, may_leave)));
//   qvl::gitrun::setGitIdentityResolver(
//       qvl::gitops::identityResolverFor(qvl::forge::identityLookupFor(store)));
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runner/internal/forge/forge/accounts.hpp"
#include "runner/internal/forge/forge/askpass.hpp"
#include "runner/internal/git/gitops/identity.hpp"

namespace qvl::ghlend {
class Lender;
}

namespace qvl::forge {

// A token the control plane lends for a GitHub repository.
struct LentToken {
  std::string Username;
  std::string Login;
  std::string Value;
};

// The lender of GitHub tokens (the provider accounts' token lender).
class TokenLender {
 public:
  virtual ~TokenLender() = default;
  // Whether tokens may be lent for repositories of `folder` at all.
  [[nodiscard]] virtual bool Lends(const Context& ctx, std::string_view folder) = 0;
  // A token for owner/repo, or none.
  [[nodiscard]] virtual std::optional<LentToken> Borrow(const Context& ctx, std::string_view folder,
                                                        std::string_view repo, std::string_view user) = 0;
  // Drops a token the forge refused.
  virtual void Forget(std::string_view repo, std::string_view user) = 0;
};
// Publishes the lender (none: nothing is lent).
void setTokenLender(std::shared_ptr<TokenLender> lender);
// The control plane's GitHub token lender as the forge's lender (null
// gives null). A lent token with an empty value counts as none.
[[nodiscard]] std::shared_ptr<TokenLender> lenderOf(std::shared_ptr<ghlend::Lender> lender);

// Whether the machine's own git credential helpers hold a password for the
// GitHub repository. Replaceable as a whole (tests).
[[nodiscard]] bool machineHelpersAnswer(const Context& ctx, std::string_view folder, std::string_view repo,
                                        std::string_view user);
using MachineHelperProbe =
    std::function<bool(const Context& ctx, std::string_view folder, std::string_view repo, std::string_view user)>;
void setMachineHelperProbe(MachineHelperProbe probe);

// A lazy session over a lent token for a repository on the public GitHub
// host, or none.
[[nodiscard]] std::shared_ptr<credentialSession> cloudCredentialSession(const Context& ctx, std::string_view folder,
                                                                        const RemoteInfo& info);

// The credential resolver over the account store.
[[nodiscard]] CredentialResolver credentialResolverFor(std::shared_ptr<AccountStore> store);
// Whether git's error text says the credential was refused.
[[nodiscard]] bool tokenRefused(std::string_view text);
// The account lookup of the commit identity over the account store.
[[nodiscard]] gitops::AccountLookup identityLookupFor(std::shared_ptr<AccountStore> store);

}  // namespace qvl::forge
