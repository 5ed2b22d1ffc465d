#include "runner/internal/forge/forge/resolver.hpp"

#include "platform/base/text.hpp"

namespace qvl::forge {

bool tokenRefused(std::string_view text) {
  const std::string t = base::ToLower(text);
  for (std::string_view p :
       {"authentication failed", "invalid username or password", "bad credentials", "requested url returned error: 401"}) {
    if (base::Contains(t, p)) return true;
  }
  return false;
}

CredentialResolver credentialResolverFor(std::shared_ptr<AccountStore> store) {
  return [store](const Context& ctx, std::string_view folder,
                 const std::vector<std::string>& args) -> std::shared_ptr<credentialSession> {
    const RemoteInfo info = remoteForCommand(ctx, folder, args);
    // No access probe yet: several accounts on one host fall back to the
    // default one (or a binding).
    auto choice = store->accountFor(ctx, nullptr, info);
    if (!choice) return nullptr;
    const GitHubAccount acct = choice->account;
    auto token = store->vault().Get(ctx, acct.host, acct.login);
    if (!token) {
      store->markNeedsSignIn(acct.id, true);
      return nullptr;
    }
    auto session = startCredentialSession(info.Host, acct.login, *token);
    std::fill(token->begin(), token->end(), '\0');
    if (!session) return nullptr;
    const bool push = !args.empty() && args.front() == "push";
    std::weak_ptr<credentialSession> weak = *session;
    (*session)->outcome = [store, id = acct.id, push, weak](bool ok, std::string_view stderr_text) {
      if (ok && push) {
        store->markNeedsSignIn(id, false);
        return;
      }
      auto s = weak.lock();
      if (!ok && s && s->served() && tokenRefused(stderr_text)) store->markNeedsSignIn(id, true);
    };
    return *session;
  };
}

gitops::AccountLookup identityLookupFor(std::shared_ptr<AccountStore> store) {
  return [store](const Context& ctx, std::string_view folder) -> std::optional<gitops::ForgeIdentity> {
    auto choice = store->accountFor(ctx, nullptr, remoteInfoOf(ctx, folder));
    if (!choice) return std::nullopt;
    return gitops::ForgeIdentity{
        .login = choice->account.login, .gitName = choice->account.gitName, .gitEmail = choice->account.gitEmail};
  };
}

}  // namespace qvl::forge
