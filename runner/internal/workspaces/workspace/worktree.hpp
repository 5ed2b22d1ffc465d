// Git worktrees of a workspace: the commands the fleet's runs use to get a
// checkout of their own, the parsed `git worktree list --porcelain`, and the
// two path functions the workspace library compares folders with.
//
//   if (auto r = workspace::worktreeAdd(ctx, repo, path, "qx/run/" + id); !r) ...
//   auto list = workspace::worktreeList(ctx, repo);     // [{path, branch, head, ...}]
//   workspace::underPath(workspace::realPath(root + "/.worktrees"), workspace::realPath(p));
//
// Every command is one git run through the git runner; a branch or start
// point from a request is checked with `validRef` before git sees it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/git/gitrepo/repo.hpp"

namespace qvl::workspace {

// A worktree record and the reader of git's porcelain list are the git
// library's own.
using gitrepo::parseWorktreeList;
using gitrepo::WorktreeInfo;

// `git worktree add <path> -b <branch>` in `repo` (300 s).
[[nodiscard]] Result<> worktreeAdd(const Context& ctx, const std::string& repo, const std::string& path,
                                   const std::string& branch);
// `git worktree add --no-track -b <branch> <path> <start>` (300 s).
[[nodiscard]] Result<> worktreeAddFrom(const Context& ctx, const std::string& repo, const std::string& path,
                                       const std::string& branch, const std::string& start);
// `git worktree add --detach <path> HEAD` (300 s).
[[nodiscard]] Result<> worktreeAddDetached(const Context& ctx, const std::string& repo, const std::string& path);
// `git worktree remove [--force] <path>` (30 s).
[[nodiscard]] Result<> worktreeRemove(const Context& ctx, const std::string& repo, const std::string& path,
                                      bool force);
// `git worktree list --porcelain`, parsed.
[[nodiscard]] Result<std::vector<WorktreeInfo>> worktreeList(const Context& ctx, const std::string& repo);

// The path cleaned with links resolved; for a path that does not exist
// yet, its nearest existing parent resolved with the rest joined back.
using gitrepo::realPath;
// Both cleaned: true when equal or `path` lies under `folder`.
[[nodiscard]] bool underPath(std::string_view folder, std::string_view path);

}  // namespace qvl::workspace

namespace qvl::workspace {

// Who a worktree belongs to: kind "main", "room", "agent_run", "world",
// "desk" or "manual".
struct WorktreeOwner {
  std::string Kind;
  std::string ID;
  std::string Label;
};
[[nodiscard]] base::Json ToJSON(const WorktreeOwner& o);

// One worktree as served.
struct WorktreeEntry {
  std::string Path;
  std::string Branch;
  std::string Head;
  bool Main = false;
  bool Detached = false;
  bool Locked = false;
  bool Prunable = false;
  // Lies under the `.worktrees` folder of the workspaces root.
  bool AgentRun = false;
  bool Dirty = false;
  int64_t Changes = 0;
  // The workspace whose folder under the root is this worktree.
  std::string WsID;
  // Merged into the main worktree's branch, with commits of its own.
  bool Merged = false;
  WorktreeOwner Owner;
  // Unix seconds of the newest of its git index, HEAD and logs/HEAD.
  int64_t LastActivityAt = 0;
  // Its leftover git index lock, as JSON (null when none).
  base::Json Lock;
  // Its warm-up state, as JSON (absent for the main worktree).
  base::Json Warm;
  // Its stored lane port; 0 (not served) when none.
  int Port = 0;
};
[[nodiscard]] base::Json ToJSON(const WorktreeEntry& e);

// The sentinel of an add into a folder that holds something.
inline constexpr Sentinel ErrFolderExists{"that folder already exists and is not empty"};

// What `AddWorktree` made.
struct WorktreeAdded {
  std::string Path;
  std::string Branch;
  // The workspace id it got; empty when it is not a workspace of its own.
  std::string WsID;
  bool NewBranch = false;
};

// The sentinel of a removal refused for uncommitted changes.
inline constexpr Sentinel ErrDirtyWorktree{"this worktree has uncommitted changes"};

// One worktree left alone by a prune, and why: "lock", "owned",
// "recent_activity" or "ignored_files".
struct PruneSkip {
  std::string Path;
  std::string Reason;
};
[[nodiscard]] base::Json ToJSON(const PruneSkip& s);

// What a prune did (or, dry, would do).
struct WorktreePrune {
  std::vector<std::string> Pruned;
  std::vector<std::string> MergedClean;
  std::vector<PruneSkip> Skipped;
};
[[nodiscard]] base::Json ToJSON(const WorktreePrune& p);

// The owner rules, first match wins.
[[nodiscard]] WorktreeOwner worktreeOwnerOf(bool main, std::string_view real, std::string_view agent_area,
                                            std::string_view ws_id, std::string_view branch);

}  // namespace qvl::workspace
