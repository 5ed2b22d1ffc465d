/*
 * Turns repository requests into calls on one of four targets: the git handlers, the remote
 * handlers, the forge handlers or the code reviews. Many operations are plain forwarding; the
 * logic sits in the checks that run before a call, which refuse relayed requests or resolve the
 * workspace, and in the wrapper around tree writes. The factory builds the handler sets in a fixed
 * order, because the remote and forge sets take the account store from the git handlers.
 */
#include "features/git/runner/repo_port.hpp"

#include "platform/base/json.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/forge/forgehttp/forge_routes.hpp"
#include "runner/internal/forge/forgehttp/remote_routes.hpp"

namespace qvl::features::git {

namespace {

// Owns its three handler sets and shares the reviews. When a check stops a request, the answer is
// already written, so the operation must return without using the writer again.
class GitRepoPort final : public Repo {
 public:
  GitRepoPort(githttp::Handlers h, forgehttp::RemoteHandlers remote, forgehttp::ForgeHandlers forge,
              githttp::WorkspaceDirFn ws_dir, std::shared_ptr<review::Reviews> reviews)
      : h_(std::move(h)),
        remote_(std::move(remote)),
        forge_(std::move(forge)),
        ws_dir_(std::move(ws_dir)),
        reviews_(std::move(reviews)) {}

// Passes the request to the named member of h_. With override, an Op that is not an operation of
// Repo fails to build.
#define QVL_GIT_FORWARD(Op, handler) \
  void Op(net::ResponseWriter& w, net::Request& r) override { h_.handler(w, r); }
// The handler runs inside githttp::treeWrite. The wrapper is built and called in the same
// statement, so the captured this outlives its use.
#define QVL_GIT_TREE_WRITE(Op, handler)                                                                   \
  void Op(net::ResponseWriter& w, net::Request& r) override {                                            \
    githttp::treeWrite([this](net::ResponseWriter& ww, net::Request& rr) { h_.handler(ww, rr); })(w, r); \
  }
  // The handler is named separately because it does not always follow from the operation:
  // GitStatus goes to the cached variant and GitCheckout to handleGitCheckoutSmart.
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
  void GitAccountExport(net::ResponseWriter& w, net::Request& r) override {
    if (!refusedRelayed(w, r)) h_.handleGitAccountExport(w, r);
  }
  void GitAccess(net::ResponseWriter& w, net::Request& r) override {
    if (!refusedRelayed(w, r)) forge_.handleGitAccess(w, r);
  }
  void GitAuth(net::ResponseWriter& w, net::Request& r) override {
    if (!refusedRelayed(w, r)) forge_.handleGitAuth(w, r);
  }
  void GitPulls(net::ResponseWriter& w, net::Request& r) override { forge_.handleGitPulls(w, r); }
  void GitPullComments(net::ResponseWriter& w, net::Request& r) override { forge_.handleGitPullComments(w, r); }
  void GitPullReview(net::ResponseWriter& w, net::Request& r) override { forge_.handleGitPullReview(w, r); }
  // The code reviews; a runner built without them lists none, finds none
  // and starts none.
  void ReviewList(net::ResponseWriter& w, net::Request& r) override {
    // Resolved first even when there are no reviews, so a workspace that is not found gets its own
    // error and not an empty list.
    if (!ws_dir_(w, r)) return;
    if (reviews_) {
      reviews_->handleReviewList(w, r);
      return;
    }
    base::Json j = base::Json::object();
    j["reviews"] = base::Json::array();
    (void)runnerkit::WriteJSONValue(w, 200, j);
  }
  void ReviewGet(net::ResponseWriter& w, net::Request& r) override {
    oneReview(w, r, &review::Reviews::handleReviewGet);
  }
  void ReviewCancel(net::ResponseWriter& w, net::Request& r) override {
    oneReview(w, r, &review::Reviews::handleReviewCancel);
  }
  void ReviewCreate(net::ResponseWriter& w, net::Request& r) override {
    // The folder is kept here, unlike in the other review routes, because handleReviewCreate takes
    // it as an argument.
    auto dir = ws_dir_(w, r);
    if (!dir) return;
    if (reviews_) {
      reviews_->handleReviewCreate(w, r, *dir);
    } else {
      (void)runnerkit::WriteErr(w, 503, "review_off", "code review is not built into this runner");
    }
  }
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
  // A route of one review in the workspace: answered by the reviews, or
  // "no such review" in a runner built without them.
  void oneReview(net::ResponseWriter& w, net::Request& r,
                 void (review::Reviews::*handle)(net::ResponseWriter&, net::Request&)) {
    if (!ws_dir_(w, r)) return;
    if (reviews_) {
      ((*reviews_).*handle)(w, r);
    } else {
      (void)runnerkit::WriteErr(w, 404, "not_found", "no such review");
    }
  }

  // The routes that take a token or hand one out answer only calls made on
  // this machine: a call the relay brought from another device is refused.
  static bool refusedRelayed(net::ResponseWriter& w, const net::Request& r) {
    // False means nothing was written and the caller goes on; true means the 403 is the whole
    // answer.
    if (!runnerkit::Relayed(r)) return false;
    (void)runnerkit::WriteErr(w, 403, "relay_door_closed",
                              "this door of the machine is not reachable through Quorvel cloud: use it on the "
                              "machine itself");
    return true;
  }

  githttp::Handlers h_;
  forgehttp::RemoteHandlers remote_;
  forgehttp::ForgeHandlers forge_;
  githttp::WorkspaceDirFn ws_dir_;
  // Null in a runner without code reviews, so each use tests it first.
  std::shared_ptr<review::Reviews> reviews_;
};

}  // namespace

std::shared_ptr<Repo> NewGitRepoPort(githttp::WorkspaceDirFn ws_dir,
                                     const std::function<void(githttp::Handlers&)>& configure,
                                     std::shared_ptr<review::Reviews> reviews) {
  githttp::Handlers h(ws_dir);
  // Runs before the account store is read and before h is moved, so what it sets is already in h
  // by then. An empty function is skipped, since calling one throws.
  if (configure) configure(h);
  if (reviews) {
    // The push handler starts this in a task of its own after a push that
    // succeeded; the registry is held weakly so a late task finds it gone.
    std::weak_ptr<review::Reviews> weak = reviews;
    // Captures the weak pointer by value, since this function's locals are gone when a push calls
    // the hook. A successful lock() keeps the reviews alive until reviewAfterPush returns.
    h.setReviewAfterPush([weak](const std::string& folder) {
      if (auto rv = weak.lock()) rv->reviewAfterPush(folder);
    });
  }
  // The remote routes see the same workspaces and account store.
  forgehttp::RemoteHandlers remote(ws_dir, h.accountStore());
  forgehttp::ForgeHandlers forge(ws_dir, h.accountStore());
  // The moves come last: both accountStore() calls above need h intact, and ws_dir has by now been
  // handed to all three handler sets.
  return std::make_shared<GitRepoPort>(std::move(h), std::move(remote), std::move(forge), std::move(ws_dir),
                                       std::move(reviews));
}

}  // namespace qvl::features::git
