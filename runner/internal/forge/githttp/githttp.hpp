// The runner's git handlers: each one a complete HTTP handler of one git
// route, resolving the workspace folder first. The git feature's repository
// port forwards its operations here.
//
//   qvl::githttp::Handlers git([&](auto& w, auto& r) { return host.WorkspaceDir(w, r); });
//   git.handleGitStatusCached(w, r);     // GET /workspaces/{id}/git/status
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/git/gitops/identity.hpp"
#include "platform/runnerkit/busy.hpp"
#include "platform/runnerkit/feature.hpp"

namespace qvl::forge {
class AccountStore;
}

namespace qvl::githttp {

// Resolves the request's workspace folder (links resolved); on failure it
// has answered the request itself (400 or 404) and gives nothing.
using WorkspaceDirFn = runnerkit::WorkspaceFolder;

// A handler of one route.
using Handler = runnerkit::Handler;

// Wraps `h` so that the tree-write generation moves once it has finished,
// however it answered.
[[nodiscard]] Handler treeWrite(Handler h);

// Answers a failed read-only git query: 504 "git_timeout" when git ran
// out of time (an answer cut off is not an empty one), else 500
// "git_failed"; both with the error's text.
void writeGitFailed(net::ResponseWriter& w, const Error& err);

// Answers 409 "not_a_repo" with the reason when `dir` has no working tree
// (a bare repository, or no repository at all) and returns true.
[[nodiscard]] bool refusedWithoutWorkTree(net::ResponseWriter& w, std::string_view dir);

// The ping interval of the event stream: 20 s (tests shorten it).
void setEventPingInterval(base::Duration d);

// The git handlers over one way of resolving workspaces.
class Handlers {
 public:
  explicit Handlers(WorkspaceDirFn ws_dir);
  // Gives the identity route the forge accounts (none: it never answers
  // "profile").
  void setAccounts(gitops::AccountLookup accounts);
  // The forge account store (none: the account routes answer 503
  // "accounts_unavailable").
  void setAccountStore(std::shared_ptr<forge::AccountStore> store);
  // The forge account store given with `setAccountStore` (may be null).
  [[nodiscard]] std::shared_ptr<forge::AccountStore> accountStore() const { return store_; }
  // POST /workspaces/{id}/git/account: binds the repository to an account.
  void handleGitAccountBind(net::ResponseWriter& w, net::Request& r) const;
  // POST /workspaces/{id}/git/account/export: hands an account's token to
  // the machine's git credential helper.
  void handleGitAccountExport(net::ResponseWriter& w, net::Request& r) const;
  // The runner's busy meter: long git operations count in it while they run.
  void setJobs(runnerkit::busyMeter* jobs);
  // The search index's nudge after a change to a working tree.
  void setRecallKick(std::function<void()> kick);
  // The review to start after a successful push (in a task of its own).
  void setReviewAfterPush(std::function<void(const std::string& folder)> review);
  // How long a blame may run before git is ended and the route answers 504
  // (git's usual 30s unless set).
  void setBlameLimit(base::Duration limit);

  // POST /workspaces/{id}/git/fetch, /pull, /merge; GET /conflict; POST /resolve.
  void handleGitFetch(net::ResponseWriter& w, net::Request& r) const;
  void handleGitPull(net::ResponseWriter& w, net::Request& r) const;
  void handleGitMerge(net::ResponseWriter& w, net::Request& r) const;
  void handleGitConflict(net::ResponseWriter& w, net::Request& r) const;
  void handleGitResolve(net::ResponseWriter& w, net::Request& r) const;
  // GET /log, /trail, /diff, /branches, /changes, /show; POST /commit, /push.
  void handleGitLog(net::ResponseWriter& w, net::Request& r) const;
  void handleGitTrail(net::ResponseWriter& w, net::Request& r) const;
  void handleGitDiff(net::ResponseWriter& w, net::Request& r) const;
  void handleGitBranches(net::ResponseWriter& w, net::Request& r) const;
  void handleGitChanges(net::ResponseWriter& w, net::Request& r) const;
  void handleGitShow(net::ResponseWriter& w, net::Request& r) const;
  void handleGitCommit(net::ResponseWriter& w, net::Request& r) const;
  void handleGitPush(net::ResponseWriter& w, net::Request& r) const;
  // POST /restore; GET and POST /stash; POST /cherry-pick, /revert, /branch;
  // POST and DELETE /tag.
  void handleGitRestore(net::ResponseWriter& w, net::Request& r) const;
  void handleGitStashList(net::ResponseWriter& w, net::Request& r) const;
  void handleGitStash(net::ResponseWriter& w, net::Request& r) const;
  void handleGitCherryPick(net::ResponseWriter& w, net::Request& r) const;
  void handleGitRevert(net::ResponseWriter& w, net::Request& r) const;
  void handleGitBranchOp(net::ResponseWriter& w, net::Request& r) const;
  void handleGitTag(net::ResponseWriter& w, net::Request& r) const;
  // GET and PUT /workspaces/{id}/git/review/settings: whether a review runs
  // after each push, and whether the product's folder is shared (not ignored).
  void handleReviewSettings(net::ResponseWriter& w, net::Request& r) const;
  // POST /workspaces/{id}/git/rebase: an interactive rebase from a plan.
  void handleGitRebaseInteractive(net::ResponseWriter& w, net::Request& r) const;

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

  // POST /workspaces/{id}/git/checkout: the smart checkout, which answers
  // what stands in the way with choices and never drops uncommitted work.
  void handleGitCheckoutSmart(net::ResponseWriter& w, net::Request& r) const;
  // POST /workspaces/{id}/git/branch/update: moves a branch that no
  // worktree has checked out forward to its upstream.
  void handleGitBranchUpdate(net::ResponseWriter& w, net::Request& r) const;
  // POST /workspaces/{id}/git/update: brings the current branch up to date,
  // with a way out of a diverged one.
  void handleGitUpdate(net::ResponseWriter& w, net::Request& r) const;

 private:
  // The workspace folder a request names and its body, an object or none.
  struct FolderAndBody {
    std::string dir;
    std::optional<base::Json> body;
  };
  // Nullopt once answered: no such workspace, a folder that is no work tree
  // when `work_tree` asks for one, or a body that is no object.
  [[nodiscard]] std::optional<FolderAndBody> folderAndBody(net::ResponseWriter& w, net::Request& r,
                                                           bool work_tree) const;
  // Runs one history-changing command under the write guard and answers.
  void runSyncOp(net::ResponseWriter& w, net::Request& r, const std::string& dir, std::string_view failed_code,
                 std::string_view conflict_code, const std::vector<std::string>& args,
                 const std::string& upstream) const;
  void pickish(net::ResponseWriter& w, net::Request& r, std::vector<std::string> verb, std::string_view failed_code,
               std::string_view conflict_code) const;
  // Answers a diverged branch in fast-forward mode: its choices, or the
  // move to the upstream when the local commits are there already or were
  // parked.
  void divergedWayOut(net::ResponseWriter& w, const Context& ctx, const std::string& dir, const std::string& branch,
                      const std::string& upstream, int64_t ahead, int64_t behind, bool park, bool fetched,
                      const std::string& note) const;
  [[nodiscard]] std::function<void()> beginBusy() const;
  void kick() const;

  WorkspaceDirFn ws_dir_;
  gitops::AccountLookup accounts_;
  std::shared_ptr<forge::AccountStore> store_;
  runnerkit::busyMeter* jobs_ = nullptr;
  base::Duration blame_limit_;
  std::function<void()> recall_kick_;
  std::function<void(const std::string&)> review_after_push_;
};

}  // namespace qvl::githttp
