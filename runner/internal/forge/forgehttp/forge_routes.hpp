// The forge routes of the git feature: a working copy's pull requests,
// review comments and reviews over its forge's REST API; the git access
// answer for a pasted repository address (can this machine reach it, and
// if not, what the person must do); and token sign-in for a working copy's
// https remote.
//
//   qvl::forgehttp::ForgeHandlers forge(ws_dir, accounts);   // accounts may be null
//   forge.handleGitPulls(w, r);          // GET, POST /workspaces/{id}/git/pulls
//   forge.handleGitPullComments(w, r);   // GET, POST /workspaces/{id}/git/pulls/{number}/comments
//   forge.handleGitPullReview(w, r);     // POST /workspaces/{id}/git/pulls/{number}/review
//   forge.handleGitAccess(w, r);         // POST /git/access
//   forge.handleGitAuth(w, r);           // POST /workspaces/{id}/git/auth
//
// A token from a request is never part of an answer, an error text or a log
// line; it reaches the forge only in the Authorization header.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "runner/internal/forge/forgehttp/remote_routes.hpp"

namespace qvl::forge {
class AccountStore;
struct GitHubAccount;
struct RemoteInfo;
}  // namespace qvl::forge

namespace qvl::forgehttp {

// Answers a failure of the pull-request road with `prErr`'s status and
// {error: code, message: the error's text}.
void writePRErr(net::ResponseWriter& w, const Error& err);
// The path value "number" as a whole number above 0; otherwise answers 400
// and gives nothing.
[[nodiscard]] std::optional<int64_t> prNumberOf(net::ResponseWriter& w, net::Request& r);

// The verdict of a stored account's token on the remote's repository:
// (code, sentence), both empty when it sees it or the path is not
// owner/repo.
[[nodiscard]] std::pair<std::string, std::string> repoVerdict(const Context& ctx, std::string_view token,
                                                              const forge::GitHubAccount& account,
                                                              const forge::RemoteInfo& remote);

class ForgeHandlers {
 public:
  ForgeHandlers(WorkspaceDirFn ws_dir, std::shared_ptr<forge::AccountStore> accounts);

  void handleGitPulls(net::ResponseWriter& w, net::Request& r) const;
  void handleGitPullComments(net::ResponseWriter& w, net::Request& r) const;
  void handleGitPullReview(net::ResponseWriter& w, net::Request& r) const;
  void handleGitAccess(net::ResponseWriter& w, net::Request& r) const;
  void handleGitAuth(net::ResponseWriter& w, net::Request& r) const;

 private:
  WorkspaceDirFn ws_dir_;
  std::shared_ptr<forge::AccountStore> accounts_;
};

}  // namespace qvl::forgehttp
