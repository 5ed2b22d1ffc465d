// The person's forge accounts (GitHub, GitHub Enterprise, Forgejo), which
// one is the default, and which account a repository is bound to, in
// `github-accounts.json` in the product home (0600 in a 0700 folder; no
// token is ever written there: tokens live in the vault). `accountFor`
// decides which account speaks for a repository's remote.
//
//   auto store = qvl::forge::NewAccountStore(home);
//   auto acct = (*store)->Add(ctx, token, {.host = "github.com", .login = "ann"});
//   auto pick = (*store)->accountFor(ctx, nullptr, qvl::forge::remoteInfoOf(ctx, dir));
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/forge/forge/remote.hpp"
#include "runner/internal/forge/forge/vault.hpp"

namespace qvl::forge {

// No account has that id.
inline constexpr Sentinel ErrAccountNotFound{"account not found"};

// One forge account.
struct GitHubAccount {
  std::string id;  // host ":" login, lower-cased, fixed when first added
  std::string host;
  std::string login;
  std::string name;
  std::string avatarUrl;
  std::vector<std::string> orgs;
  std::vector<std::string> scopes;
  bool isDefault = false;  // JSON "default"
  std::string addedAt;
  std::string gitName;
  std::string gitEmail;
  bool needsSignIn = false;
};
[[nodiscard]] base::Json ToJSON(const GitHubAccount& a);
[[nodiscard]] GitHubAccount accountFromJSON(const base::Json& j);

// How `accountFor` found the account.
struct AccountChoice {
  GitHubAccount account;
  // "pinned", "only", "probe" or "default".
  std::string source;
};

// Whether an account's token can see owner/repo on the forge.
using AccessProbe =
    std::function<bool(const Context& ctx, std::string_view owner, std::string_view repo, const GitHubAccount& a)>;

// The account store.
class AccountStore {
 public:
  // The store over `<dir>/github-accounts.json` and `vault`.
  AccountStore(std::string dir, std::shared_ptr<tokenVault> vault);

  [[nodiscard]] Result<std::vector<GitHubAccount>> List();
  [[nodiscard]] Result<GitHubAccount> Add(const Context& ctx, std::string_view token, GitHubAccount account);
  [[nodiscard]] Result<> Remove(const Context& ctx, std::string_view id);
  [[nodiscard]] Result<> SetDefault(std::string_view id);
  // Binds the repository key (host "/" path) to an account; an empty id unbinds.
  [[nodiscard]] Result<> Bind(std::string_view key, std::string_view id);
  void markNeedsSignIn(std::string_view id, bool flag);
  // Whether the account's token sees owner/repo (a refused token marks the
  // account as needing a new sign-in).
  [[nodiscard]] bool seesRepo(const Context& ctx, std::string_view owner, std::string_view repo,
                              const GitHubAccount& account);
  // The store's own `seesRepo` as an access probe.
  [[nodiscard]] AccessProbe probe();
  // The account for a remote, or none.
  [[nodiscard]] std::optional<AccountChoice> accountFor(const Context& ctx, const AccessProbe& sees,
                                                        const RemoteInfo& info);
  [[nodiscard]] tokenVault& vault() { return *vault_; }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  struct File {
    std::vector<GitHubAccount> accounts;
    std::map<std::string, std::string> bindings;
    // What the file holds beside the members this store knows (written by a
    // newer version or by hand): carried through every rewrite, at the top
    // and in each account by its id.
    base::Json::Object others;
    std::map<std::string, base::Json::Object> accountOthers;
  };
  [[nodiscard]] Result<File> read() const;
  [[nodiscard]] Result<> write(const File& f) const;

  std::mutex mu_;
  std::string dir_;
  std::string path_;
  std::shared_ptr<tokenVault> vault_;
  struct Probe {
    std::string accountID;
    base::Time at;
  };
  std::map<std::string, Probe> access_;
};

// The store in `product_home`, with this machine's vault.
[[nodiscard]] Result<std::shared_ptr<AccountStore>> NewAccountStore(std::string product_home);

// The one GitHub token of machine-wide work (the list of repositories to
// clone, the send gate) when no account is named.
struct MachineToken {
  std::string token;
  std::string login;
  // "profile" (a stored account's), "gh" or "git" (held outside the
  // runner), empty when there is none.
  std::string source;
  std::string accountID;
};
// The first usable public-GitHub account of `store` (the default first,
// then the list's order; none marked as needing sign-in, its token in the
// vault), else the token held outside the runner for the public GitHub host
// (the installed ambient lookup, from the home folder). Accounts of other
// hosts are never the machine's token.
[[nodiscard]] MachineToken machineToken(const Context& ctx, AccountStore* store);

// "owner/repo" → (owner, repo); none for any other shape.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> ownerRepoOf(std::string_view path);

}  // namespace qvl::forge
