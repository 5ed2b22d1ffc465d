// The "git" runner feature: the git HTTP surface of the runner (the three
// unpushed-work routes and the 43 repository routes) bound to the two
// ports the runner hands it. The feature owns no git logic: every
// repository route calls one operation of `Repo`, and the unpushed-work
// routes ask `Port` for reports and pushes.
//
//   runnerkit::Feature f = qvl::features::git::New(unpushed_port, repo_port);
//   if (auto r = f.Routes(mux, host); !r) return r;   // a conflicting pattern fails here
//
// Without a `Repo` every repository route answers 503 "git_off"; without a
// `Port` (or one that is not ready) the unpushed-work routes answer 503
// "unpushed_off". Methods a route does not list are answered 405 by the
// host's guard.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/json.hpp"
#include "platform/runnerkit/feature.hpp"
#include "runner/internal/features/featurehost/ports.hpp"

namespace qvl::features::git {

// The feature's name.
inline constexpr std::string_view kName = "git";
// The code of the 503 answer of a repository route without its operation.
inline constexpr std::string_view kOffCode = "git_off";

// The unpushed-work report and push (the runner's unpushed-work guard).
class Port {
 public:
  virtual ~Port() = default;
  // Pushes the working copy at `path` now, or runs one pass over all copies
  // when `path` is empty: the HTTP status and the reply.
  [[nodiscard]] virtual std::pair<int, base::Json> Push(const Context& ctx, std::string_view path) = 0;
  // Whether unpushed work is watched at all.
  [[nodiscard]] virtual bool Ready() = 0;
  // The report over all working copies; `fresh` asks for a recomputation.
  [[nodiscard]] virtual base::Json Report(const Context& ctx, bool fresh) = 0;
  // The report for one workspace folder's working copies.
  [[nodiscard]] virtual base::Json ReportFor(const Context& ctx, std::string_view folder, bool fresh) = 0;
};
// The key of the port "Unpushed".
inline constexpr featurehost::PortKey<Port> kUnpushedPort{"Unpushed"};

// The operations of the repository routes, in slot order. Each is a
// complete HTTP handler.
#define QVL_GIT_REPO_OPS(X)                                                                                      \
  X(GitAccess) X(GitAccountBind) X(GitAccountExport) X(GitAuth) X(GitBlame) X(GitBranchOp) X(GitBranchUpdate)   \
  X(GitBranches) X(GitChanges) X(GitCheckout) X(GitCherryPick) X(GitCommit) X(GitConflict) X(GitDiff)           \
  X(GitEvents) X(GitFetch) X(GitIdentity) X(GitLockClear) X(GitLog) X(GitMerge) X(GitOutgoing) X(GitPull)       \
  X(GitPullComments) X(GitPullReview) X(GitPulls) X(GitPush) X(GitRebaseInteractive) X(GitRemote)               \
  X(GitRemoteCheck) X(GitRemoteProtocol) X(GitResolve) X(GitRestore) X(GitRevert) X(GitSSHKey) X(GitShow)        \
  X(GitStash) X(GitStashList) X(GitStatus) X(GitTag) X(GitTrail) X(GitUpdate) X(ReviewCancel) X(ReviewCreate)   \
  X(ReviewGet) X(ReviewList) X(ReviewSettings)

// The repository routes' port. Every operation answers, until an
// implementation overrides it, 503 "git_off" with `OffMessage()`.
class Repo {
 public:
  virtual ~Repo() = default;
#define QVL_GIT_DECLARE_OP(Name) virtual void Name(net::ResponseWriter& w, net::Request& r);
  QVL_GIT_REPO_OPS(QVL_GIT_DECLARE_OP)
#undef QVL_GIT_DECLARE_OP

 protected:
  // The message of an operation this port does not serve.
  [[nodiscard]] virtual std::string_view OffMessage() const { return "this runner serves no git doors"; }
  // Answers 503 "git_off" with `OffMessage()`.
  void Off(net::ResponseWriter& w) const;
};
// The key of the port "GitRepo".
inline constexpr featurehost::PortKey<Repo> kGitRepoPort{"GitRepo"};

// One row of the repository route table: the pattern and, per method, the
// operation it calls.
struct RepoRoute {
  std::string_view pattern;
  struct Binding {
    std::string_view method;
    void (Repo::*op)(net::ResponseWriter&, net::Request&);
  };
  Binding bindings[2];
  int count;
};

// The 43 repository routes in registration order.
[[nodiscard]] std::span<const RepoRoute> RepoRoutes();

// The feature record over the two ports (either may be null): `Name`
// "git", `Routes` registering the unpushed-work routes and then the
// repository routes, each behind `Host::Guard`, and the answers table of
// the unpushed-work routes.
[[nodiscard]] runnerkit::Feature New(std::shared_ptr<Port> port, std::shared_ptr<Repo> repo);

}  // namespace qvl::features::git
