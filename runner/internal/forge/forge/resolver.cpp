/*
 * Decides which credential a network git command runs with. credentialResolverFor works out the
 * command's remote and asks the account store; a match becomes a session over the vault token, and
 * no match falls through to cloudCredentialSession, which borrows from the published lender once
 * the machine's own helpers have had their chance. Lender and probe share one mutex-guarded state
 * that callers copy out before use. Each session gets an outcome hook that passes git's error text
 * through tokenRefused and reports a refusal back to the store or the lender.
 */
#include "runner/internal/forge/forge/resolver.hpp"

#include "runner/internal/forge/forge/client.hpp"

#include <mutex>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/ghlend/ghlend.hpp"
#include "runner/internal/forge/forge/detect.hpp"

namespace qvl::forge {

// The text is lowered first, so a new phrase in the list must be lower case to match. "fatal:
// Authentication failed for ..." matches; a 403 from the forge does not, since it is no proof of a
// bad token.
bool tokenRefused(std::string_view text) {
  const std::string t = base::ToLower(text);
  for (std::string_view p :
       {"authentication failed", "invalid username or password", "bad credentials", "requested url returned error: 401"}) {
    if (base::Contains(t, p)) return true;
  }
  return false;
}

namespace {

struct LendState {
  std::mutex mu;
  std::shared_ptr<TokenLender> lender;
  MachineHelperProbe probe;
};
// Built on the first call, so a setter may run during static initialisation of another unit.
LendState& lendState() {
  static LendState s;
  return s;
}

}  // namespace

void setTokenLender(std::shared_ptr<TokenLender> lender) {
  std::lock_guard lock(lendState().mu);
  lendState().lender = std::move(lender);
}

namespace {

class ghlendLender final : public TokenLender {
 public:
  explicit ghlendLender(std::shared_ptr<ghlend::Lender> l) : l_(std::move(l)) {}
  bool Lends(const Context& ctx, std::string_view folder) override { return l_->Lends(ctx, folder); }
  std::optional<LentToken> Borrow(const Context& ctx, std::string_view folder, std::string_view repo,
                                  std::string_view user) override {
    auto [token, status] = l_->Borrow(ctx, folder, repo, user);
    if (token.Value.empty()) return std::nullopt;
    return LentToken{.Username = std::move(token.Username), .Login = std::move(token.Login),
                     .Value = std::move(token.Value)};
  }
  void Forget(std::string_view repo, std::string_view user) override { l_->Forget(repo, user); }

 private:
  std::shared_ptr<ghlend::Lender> l_;
};

}  // namespace

std::shared_ptr<TokenLender> lenderOf(std::shared_ptr<ghlend::Lender> lender) {
  if (!lender) return nullptr;
  return std::make_shared<ghlendLender>(std::move(lender));
}

void setMachineHelperProbe(MachineHelperProbe probe) {
  std::lock_guard lock(lendState().mu);
  lendState().probe = std::move(probe);
}

bool machineHelpersAnswer(const Context& ctx, std::string_view folder, std::string_view repo, std::string_view user) {
  std::string input = "protocol=https\nhost=" + githubHost() + "\npath=" + std::string(repo) + ".git\n";
  if (!user.empty()) input += "username=" + std::string(user) + "\n";
  input += "\n";
  // A folder that no longer exists is passed on as an empty directory.
  const std::string dir = (!folder.empty() && base::Exists(std::string(folder))) ? std::string(folder) : "";
  // Empty askpass settings and the non-interactive switches keep this question from opening a
  // dialog; the five seconds bound a helper that hangs.
  gitrun::Exec e = gitrun::gitExecInput(ctx, dir, std::chrono::seconds(5),
                                        {"GIT_ASKPASS=", "SSH_ASKPASS=", "GCM_INTERACTIVE=never"},
                                        {"-c", "core.askPass=", "-c", "credential.interactive=false", "credential",
                                         "fill"},
                                        std::move(input));
  bool has = false;
  if (e) {
    for (const auto& l : base::Split(e.out, "\n")) {
      // "password=" is 9 characters long, so a line of exactly that length is an empty password
      // and does not count.
      if (base::HasPrefix(l, "password=") && l.size() > 9) has = true;
    }
  }
  std::fill(e.out.begin(), e.out.end(), '\0');
  return has;
}

std::shared_ptr<credentialSession> cloudCredentialSession(const Context& ctx, std::string_view folder,
                                                          const RemoteInfo& info) {
  std::shared_ptr<TokenLender> lender;
  MachineHelperProbe probe;
  {
    // Both are copied out so that the slow calls below run without the lock; a setter called
    // meanwhile affects the next command, not this one.
    std::lock_guard lock(lendState().mu);
    lender = lendState().lender;
    probe = lendState().probe;
  }
  if (!lender || info.Protocol != "https" || !base::HasPrefix(base::ToLower(base::TrimSpace(info.URL)), "https://") ||
      !base::EqualFold(info.Host, githubHost())) {
    return nullptr;
  }
  auto owner_repo = ownerRepoOf(info.Path);
  if (!owner_repo) return nullptr;
  {
    auto [lend_ctx, cancel] = WithTimeout(ctx, std::chrono::seconds(3));
    const bool lends = lender->Lends(lend_ctx, folder);
    cancel();
    if (!lends) return nullptr;
  }
  const std::string repo = owner_repo->first + "/" + owner_repo->second;
  // A helper that already holds a password wins, and no token is borrowed.
  const bool machine_has = probe ? probe(ctx, folder, repo, info.User) : machineHelpersAnswer(ctx, folder, repo, info.User);
  if (machine_has) return nullptr;
  const std::string user = info.User;
  const std::string dir(folder);
  // The callback may run after this call has returned, so it holds owned strings instead of the
  // caller's views.
  auto session = startLazySession(githubHost(),
                                  [lender, dir, repo, user](const Context& c)
                                      -> std::optional<std::pair<std::string, std::string>> {
                                    auto t = lender->Borrow(c, dir, repo, user);
                                    if (!t || t->Value.empty()) return std::nullopt;
                                    return std::pair{t->Username.empty() ? t->Login : t->Username, t->Value};
                                  });
  if (!session) return nullptr;
  // The session owns its outcome hook; a shared pointer back to it would be a cycle that keeps the
  // session alive for good.
  std::weak_ptr<credentialSession> weak = *session;
  (*session)->outcome = [lender, repo, user, weak](bool ok, std::string_view stderr_text) {
    auto s = weak.lock();
    // Without served(), a refusal of some other credential would drop a lent token that git had
    // not used.
    if (!ok && s && s->served() && tokenRefused(stderr_text)) lender->Forget(repo, user);
  };
  return *session;
}

CredentialResolver credentialResolverFor(std::shared_ptr<AccountStore> store) {
  return [store](const Context& ctx, std::string_view folder,
                 const std::vector<std::string>& args) -> std::shared_ptr<credentialSession> {
    const RemoteInfo info = remoteForCommand(ctx, folder, args);
    auto choice = store->accountFor(ctx, store->probe(), info);
    if (!choice) return cloudCredentialSession(ctx, folder, info);
    const GitHubAccount acct = choice->account;
    auto token = store->vault().Get(ctx, acct.host, acct.login);
    // An account was chosen but its token cannot be read: the account is marked and the lender is
    // not tried.
    if (!token) {
      store->markNeedsSignIn(acct.id, true);
      return nullptr;
    }
    auto session = startCredentialSession(info.Host, acct.login, *token);
    std::fill(token->begin(), token->end(), '\0');
    if (!session) return nullptr;
    // A successful fetch proves little, because a public repository can be read without a
    // credential.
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
    // No probe is passed here, unlike in the credential path.
    auto choice = store->accountFor(ctx, nullptr, remoteInfoOf(ctx, folder));
    if (!choice) return std::nullopt;
    return gitops::ForgeIdentity{
        .login = choice->account.login, .gitName = choice->account.gitName, .gitEmail = choice->account.gitEmail};
  };
}

}  // namespace qvl::forge
