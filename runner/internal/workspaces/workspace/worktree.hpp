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

namespace qvl::workspace {

// One record of `git worktree list --porcelain`.
struct WorktreeInfo {
  std::string Path;
  // Without "refs/heads/"; empty when detached.
  std::string Branch;
  std::string Head;
  bool Detached = false;
  bool Locked = false;
  bool Prunable = false;
};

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
// Parses the porcelain output of `git worktree list`.
[[nodiscard]] std::vector<WorktreeInfo> parseWorktreeList(std::string_view out);

// The path cleaned with links resolved; for a path that does not exist
// yet, its parent resolved the same way with the last element joined back.
[[nodiscard]] std::string realPath(std::string_view path);
// Both cleaned: true when equal or `path` lies under `folder`.
[[nodiscard]] bool underPath(std::string_view folder, std::string_view path);

}  // namespace qvl::workspace
