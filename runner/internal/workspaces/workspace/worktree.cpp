/*
 * Builds the argument lists of the git worktree commands and runs each in the repository through
 * the git runner, with 300 s for commands that check out files and 30 s for the others. Names of
 * branches and start points pass validRef first, and git's own failure is returned to the caller
 * unchanged.
 */
#include "runner/internal/workspaces/workspace/worktree.hpp"

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"

namespace qvl::workspace {

using namespace std::chrono_literals;

Result<> worktreeAdd(const Context& ctx, const std::string& repo, const std::string& path, const std::string& branch) {
  if (auto r = validRef(branch); !r) return r;
  return gitrun::gitRun(ctx, repo, 300s, {"worktree", "add", path, "-b", branch});
}

Result<> worktreeAddFrom(const Context& ctx, const std::string& repo, const std::string& path,
                         const std::string& branch, const std::string& start) {
  if (auto r = validRef(branch); !r) return r;
  if (auto r = validRef(start); !r) return r;
  // Without --no-track, a start point that is a remote-tracking branch could become the upstream
  // of the new branch.
  return gitrun::gitRun(ctx, repo, 300s, {"worktree", "add", "--no-track", "-b", branch, path, start});
}

Result<> worktreeAddDetached(const Context& ctx, const std::string& repo, const std::string& path) {
  // Detached, the new tree takes no branch, so several trees can stand on the same commit.
  return gitrun::gitRun(ctx, repo, 300s, {"worktree", "add", "--detach", path, "HEAD"});
}

Result<> worktreeRemove(const Context& ctx, const std::string& repo, const std::string& path, bool force) {
  std::vector<std::string> args{"worktree", "remove"};
  // Without the flag git refuses to remove a tree with modified or untracked files.
  if (force) args.emplace_back("--force");
  args.push_back(path);
  return gitrun::gitRun(ctx, repo, 30s, args);
}

Result<std::vector<WorktreeInfo>> worktreeList(const Context& ctx, const std::string& repo) {
  auto t = gitrun::gitText(ctx, repo, 30s, gitrepo::kWorktreeListArgs);
  if (!t) return Fail(t.error());
  return parseWorktreeList(*t);
}

// Compares names only; callers that may meet symlinks resolve both sides with realPath first.
bool underPath(std::string_view folder, std::string_view path) {
  return gitrepo::underPath(base::Clean(folder), base::Clean(path));
}

}  // namespace qvl::workspace
