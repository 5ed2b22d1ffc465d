// The four remote and key routes of a working copy. They read the remote
// with `remoteInfoOf`, change it only with git's own remote subcommands,
// and make no network request of their own except the remote check, which
// runs `git ls-remote` on the same credential road that pushes and fetches
// take.
//
//   qvl::forgehttp::RemoteHandlers remote(ws_dir, accounts);   // accounts may be null
//   remote.handleGitRemote(w, r);          // GET  /workspaces/{id}/git/remote
//   remote.handleGitRemoteProtocol(w, r);  // POST /workspaces/{id}/git/remote
//   remote.handleGitRemoteCheck(w, r);     // POST /workspaces/{id}/git/remote/check
//   remote.handleGitSSHKey(w, r);          // POST /workspaces/{id}/git/ssh-key
//
// Every refusal is {"error", "message"} with its status and changes nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/runnerkit/feature.hpp"
#include "runner/internal/forge/forge/remote.hpp"

namespace qvl::forge {
class AccountStore;
}

namespace qvl::forgehttp {

// Resolves the request's workspace folder; on failure it has answered the
// request itself (400 or 404) and gives nothing.
using WorkspaceDirFn = runnerkit::WorkspaceFolder;

// The longest login a remote switch writes into an address.
inline constexpr size_t kMaxLoginLength = 64;

// Whether `user` is a plain login fit to be written into a remote address:
// ASCII letters, digits, '-', '_' and '.', not starting with '-', at most
// `kMaxLoginLength` characters. Anything else ('@', ':', '/', blanks,
// control characters) could change which host or path the address names.
[[nodiscard]] bool plainLogin(std::string_view user);

// The outcome of a remote check: the failure code ("" on success, else a
// code of `gitops::remoteFailure`) and git's combined output, masked as
// git's shown text is.
struct RemoteCheck {
  std::string code;
  std::string output;
};
// Runs `git ls-remote --heads <remote>` in `dir` (60 s) with the credentials
// the runner lends to git.
[[nodiscard]] RemoteCheck checkRemote(const Context& ctx, std::string_view dir, std::string_view remote);

// The four handlers over one way of resolving workspaces and the forge
// account store (null: the remote description carries no account).
class RemoteHandlers {
 public:
  RemoteHandlers(WorkspaceDirFn ws_dir, std::shared_ptr<forge::AccountStore> accounts);

  // GET: the folder's `RemoteInfo` with the account that speaks for it.
  void handleGitRemote(net::ResponseWriter& w, net::Request& r) const;
  // POST {protocol, user, url}: adds the first remote (`url`) or switches
  // the existing one between the https and ssh roads.
  void handleGitRemoteProtocol(net::ResponseWriter& w, net::Request& r) const;
  // POST: whether the remote answers with the runner's credentials; 200
  // {ok, code, output} also when it does not.
  void handleGitRemoteCheck(net::ResponseWriter& w, net::Request& r) const;
  // POST: the machine's ~/.ssh/id_ed25519 key, made when it is missing;
  // 200 {key, created}.
  void handleGitSSHKey(net::ResponseWriter& w, net::Request& r) const;

  // `info` with the account the store picks for it (asked without an
  // access probe); unchanged without a store or an account.
  [[nodiscard]] forge::RemoteInfo withAccount(const Context& ctx, forge::RemoteInfo info) const;

 private:
  void addOrigin(net::ResponseWriter& w, net::Request& r, const std::string& dir, const std::string& address) const;

  WorkspaceDirFn ws_dir_;
  std::shared_ptr<forge::AccountStore> accounts_;
};

}  // namespace qvl::forgehttp
