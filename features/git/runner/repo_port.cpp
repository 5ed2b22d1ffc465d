#include "features/git/runner/repo_port.hpp"

#include "runner/internal/forge/forgehttp/remote_routes.hpp"

namespace qvl::features::git {

namespace {

class GitRepoPort final : public Repo {
 public:
  GitRepoPort(githttp::Handlers h, forgehttp::RemoteHandlers remote) : h_(std::move(h)), remote_(std::move(remote)) {}

#define QVL_GIT_FORWARD(Op, handler) \
  void Op(net::ResponseWriter& w, net::Request& r) override { h_.handler(w, r); }
#define QVL_GIT_TREE_WRITE(Op, handler)                                                                   \
  void Op(net::ResponseWriter& w, net::Request& r) override {                                            \
    githttp::treeWrite([this](net::ResponseWriter& ww, net::Request& rr) { h_.handler(ww, rr); })(w, r); \
  }
  QVL_GIT_FORWARD(GitStatus, handleGitStatusCached)
  QVL_GIT_FORWARD(GitEvents, handleGitEvents)
  QVL_GIT_FORWARD(GitLockClear, handleGitLockClear)
  QVL_GIT_FORWARD(GitBlame, handleGitBlame)
  QVL_GIT_FORWARD(GitIdentity, handleGitIdentity)
  QVL_GIT_FORWARD(GitOutgoing, handleGitOutgoing)
  QVL_GIT_FORWARD(GitFetch, handleGitFetch)
  QVL_GIT_FORWARD(GitPull, handleGitPull)
  QVL_GIT_FORWARD(GitMerge, handleGitMerge)
  QVL_GIT_FORWARD(GitConflict, handleGitConflict)
  QVL_GIT_FORWARD(GitLog, handleGitLog)
  QVL_GIT_FORWARD(GitTrail, handleGitTrail)
  QVL_GIT_FORWARD(GitDiff, handleGitDiff)
  QVL_GIT_FORWARD(GitBranches, handleGitBranches)
  QVL_GIT_FORWARD(GitChanges, handleGitChanges)
  QVL_GIT_FORWARD(GitShow, handleGitShow)
  QVL_GIT_FORWARD(GitCommit, handleGitCommit)
  QVL_GIT_FORWARD(GitPush, handleGitPush)
  QVL_GIT_FORWARD(GitStashList, handleGitStashList)
  QVL_GIT_FORWARD(GitBranchOp, handleGitBranchOp)
  QVL_GIT_FORWARD(GitTag, handleGitTag)
  QVL_GIT_FORWARD(GitRebaseInteractive, handleGitRebaseInteractive)
  QVL_GIT_FORWARD(ReviewSettings, handleReviewSettings)
  QVL_GIT_FORWARD(GitCheckout, handleGitCheckoutSmart)
  QVL_GIT_FORWARD(GitBranchUpdate, handleGitBranchUpdate)
  QVL_GIT_FORWARD(GitUpdate, handleGitUpdate)
  QVL_GIT_FORWARD(GitAccountBind, handleGitAccountBind)
  QVL_GIT_FORWARD(GitAccountExport, handleGitAccountExport)
  void GitRemote(net::ResponseWriter& w, net::Request& r) override { remote_.handleGitRemote(w, r); }
  void GitRemoteProtocol(net::ResponseWriter& w, net::Request& r) override { remote_.handleGitRemoteProtocol(w, r); }
  void GitRemoteCheck(net::ResponseWriter& w, net::Request& r) override { remote_.handleGitRemoteCheck(w, r); }
  void GitSSHKey(net::ResponseWriter& w, net::Request& r) override { remote_.handleGitSSHKey(w, r); }
  QVL_GIT_TREE_WRITE(GitResolve, handleGitResolve)
  QVL_GIT_TREE_WRITE(GitRestore, handleGitRestore)
  QVL_GIT_TREE_WRITE(GitStash, handleGitStash)
  QVL_GIT_TREE_WRITE(GitCherryPick, handleGitCherryPick)
  QVL_GIT_TREE_WRITE(GitRevert, handleGitRevert)
#undef QVL_GIT_FORWARD
#undef QVL_GIT_TREE_WRITE

 protected:
  std::string_view OffMessage() const override { return "this git operation is not built into this runner"; }

 private:
  githttp::Handlers h_;
  forgehttp::RemoteHandlers remote_;
};

}  // namespace

std::shared_ptr<Repo> NewGitRepoPort(githttp::WorkspaceDirFn ws_dir,
                                     const std::function<void(githttp::Handlers&)>& configure) {
  githttp::Handlers h(ws_dir);
  if (configure) configure(h);
  // The remote routes see the same workspaces and account store.
  forgehttp::RemoteHandlers remote(std::move(ws_dir), h.accountStore());
  return std::make_shared<GitRepoPort>(std::move(h), std::move(remote));
}

}  // namespace qvl::features::git
