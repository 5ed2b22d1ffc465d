// The runner's git handlers: each one a complete HTTP handler of one git
// route, resolving the workspace folder first. The git feature's repository
// port forwards its operations here.
//
//   qvl::githttp::Handlers git([&](auto& w, auto& r) { return host.WorkspaceDir(w, r); });
//   git.handleGitStatusCached(w, r);     // GET /workspaces/{id}/git/status
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/base/time.hpp"
#include "runner/internal/git/gitops/identity.hpp"

namespace qvl::net {
class ResponseWriter;
class Request;
}  // namespace qvl::net

namespace qvl::githttp {

// Resolves the request's workspace folder (links resolved); on failure it
// has answered the request itself (400 or 404) and gives nothing.
using WorkspaceDirFn = std::function<std::optional<std::string>(net::ResponseWriter& w, net::Request& r)>;

// A handler of one route.
using Handler = std::function<void(net::ResponseWriter& w, net::Request& r)>;

// Wraps `h` so that the tree-write generation moves once it has finished,
// however it answered.
[[nodiscard]] Handler treeWrite(Handler h);

// The ping interval of the event stream: 20 s (tests shorten it).
void setEventPingInterval(base::Duration d);

// The git handlers over one way of resolving workspaces.
class Handlers {
 public:
  explicit Handlers(WorkspaceDirFn ws_dir);
  // Gives the identity route the forge accounts (none: it never answers
  // "profile").
  void setAccounts(gitops::AccountLookup accounts);

  // GET /workspaces/{id}/git/status: the cached status with its ETag; 304
  // when If-None-Match holds the current revision and the record is not stale.
  void handleGitStatusCached(net::ResponseWriter& w, net::Request& r) const;
  // GET /workspaces/{id}/git/events: the repository's event stream.
  void handleGitEvents(net::ResponseWriter& w, net::Request& r) const;
  // POST /workspaces/{id}/git/lock/clear: removes a provably stale index lock.
  void handleGitLockClear(net::ResponseWriter& w, net::Request& r) const;
  // GET /workspaces/{id}/git/blame?path=&ref=: who last touched each line.
  void handleGitBlame(net::ResponseWriter& w, net::Request& r) const;
  // GET /workspaces/{id}/git/identity: the identity a commit would get.
  void handleGitIdentity(net::ResponseWriter& w, net::Request& r) const;
  // GET /workspaces/{id}/git/outgoing?remote=&branch=: commits the remote lacks.
  void handleGitOutgoing(net::ResponseWriter& w, net::Request& r) const;

 private:
  WorkspaceDirFn ws_dir_;
  gitops::AccountLookup accounts_;
};

}  // namespace qvl::githttp
