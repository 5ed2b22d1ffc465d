#include "features/git/runner/repo_port.hpp"

namespace qvl::features::git {

namespace {

class GitRepoPort final : public Repo {
 public:
  explicit GitRepoPort(githttp::WorkspaceDirFn ws_dir) : h_(std::move(ws_dir)) {}

  void GitStatus(net::ResponseWriter& w, net::Request& r) override { h_.handleGitStatusCached(w, r); }
  void GitEvents(net::ResponseWriter& w, net::Request& r) override { h_.handleGitEvents(w, r); }
  void GitLockClear(net::ResponseWriter& w, net::Request& r) override { h_.handleGitLockClear(w, r); }
  void GitBlame(net::ResponseWriter& w, net::Request& r) override { h_.handleGitBlame(w, r); }
  void GitIdentity(net::ResponseWriter& w, net::Request& r) override { h_.handleGitIdentity(w, r); }
  void GitOutgoing(net::ResponseWriter& w, net::Request& r) override { h_.handleGitOutgoing(w, r); }

  // Not built yet: answered 503 "git_off", still counted as tree writes.
  void GitResolve(net::ResponseWriter& w, net::Request& r) override { offTree(w, r); }
  void GitRestore(net::ResponseWriter& w, net::Request& r) override { offTree(w, r); }
  void GitStash(net::ResponseWriter& w, net::Request& r) override { offTree(w, r); }
  void GitCherryPick(net::ResponseWriter& w, net::Request& r) override { offTree(w, r); }
  void GitRevert(net::ResponseWriter& w, net::Request& r) override { offTree(w, r); }

 protected:
  std::string_view OffMessage() const override { return "this git operation is not built into this runner"; }

 private:
  // The off answer inside treeWrite, as the built handler will run.
  void offTree(net::ResponseWriter& w, net::Request& r) {
    githttp::treeWrite([this](net::ResponseWriter& ww, net::Request&) { Off(ww); })(w, r);
  }

  githttp::Handlers h_;
};

}  // namespace

std::shared_ptr<Repo> NewGitRepoPort(githttp::WorkspaceDirFn ws_dir) {
  return std::make_shared<GitRepoPort>(std::move(ws_dir));
}

}  // namespace qvl::features::git
