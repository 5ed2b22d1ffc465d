// Bringing branches up to date with their upstreams. A branch that is not
// checked out anywhere moves forward by refs alone (no working tree is
// touched); the working copy's own branch is updated in one go, and when it
// has gone its own way the pieces here offer a way out: recognise local
// commits that are upstream already, or park them, with any uncommitted
// files, on a "wip/" branch pushed to the default remote before the branch
// moves. Uncommitted files are kept on a recovery shelf (a stash entry that
// is applied back, never dropped).
//
//   auto up = qvl::gitops::upstreamOfBranch(ctx, dir, "feature");
//   if (up.refusal) return answer409(up.refusal->Code, up.refusal->Msg);
//   auto [ahead, behind, ok] = qvl::gitops::aheadBehind(ctx, dir, "origin/main");
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "runner/internal/git/gitops/plans.hpp"

namespace qvl::gitops {

// A local branch's upstream.
struct BranchUpstream {
  // A remote name, or "." for another local branch.
  std::string remote;
  // The upstream's full ref on that remote ("refs/heads/main").
  std::string mergeRef;
  // The local ref that receives it ("refs/remotes/origin/main", or the
  // merge ref itself for ".").
  std::string trackingRef;
  // "origin/main", or "main" for ".".
  std::string display;
  // Guessed from the default remote: recorded after the update.
  bool record = false;
  // "no_remote" or "no_upstream" when there is none to use.
  std::optional<syncRefusal> refusal;
};
[[nodiscard]] BranchUpstream upstreamOfBranch(const Context& ctx, std::string_view dir, std::string_view branch);

// The first live worktree (`dir` included) that has `branch` checked out.
[[nodiscard]] std::string branchWorktree(const Context& ctx, std::string_view dir, std::string_view branch);
// Whether refs/heads/<branch> exists (false for a name the ref rule
// refuses); a look-up that failed otherwise than by finding nothing (a
// repository git refuses to read) is its error.
[[nodiscard]] Result<bool> branchExists(const Context& ctx, std::string_view dir, std::string_view branch);

// Commits of HEAD the upstream lacks and commits of the upstream HEAD
// lacks; `ok` only when git answered two numbers.
struct AheadBehind {
  int64_t ahead = 0;
  int64_t behind = 0;
  bool ok = false;
};
[[nodiscard]] AheadBehind aheadBehind(const Context& ctx, std::string_view dir, std::string_view left,
                                      std::string_view right);

// Every local commit (none a merge) has an equivalent change upstream.
[[nodiscard]] bool allLocalUpstream(const Context& ctx, std::string_view dir, std::string_view upstream);
// Uncommitted changes or untracked files that are not ignored.
[[nodiscard]] bool treeDirty(const Context& ctx, std::string_view dir);

// The recovery shelf: stashes the uncommitted files under a unique message
// and gives the stash commit.
[[nodiscard]] Result<std::string> stashForUpdate(const Context& ctx, std::string_view dir);
// Moves the current branch to `upstream` keeping the uncommitted files
// (shelved first, applied back after); git's output.
struct MoveOutcome {
  std::string output;
  std::optional<Error> error;
};
[[nodiscard]] MoveOutcome moveToUpstream(const Context& ctx, std::string_view dir, std::string_view upstream);

// The author and committer address of a park snapshot in a repository
// without user.email.
inline constexpr std::string_view kParkEmail = "parked@quorvel.invalid";
// A commit on top of `head` whose tree is the whole working copy as
// `git add -A` would stage it, made with an index of its own so the
// repository's index and files stay as they are.
[[nodiscard]] Result<std::string> snapshotCommit(const Context& ctx, std::string_view dir, std::string_view head);
// "wip/<branch>-<local date>", then "-2" up to "-99" when taken.
[[nodiscard]] std::string parkName(const Context& ctx, std::string_view dir, std::string_view branch, std::time_t now);
// Parks HEAD (with a snapshot of uncommitted files) on a new "wip/" branch
// and pushes it to the default remote.
struct ParkOutcome {
  std::string name;
  std::string output;
  std::optional<Error> error;
};
[[nodiscard]] ParkOutcome parkLocal(const Context& ctx, std::string_view dir, std::string_view branch);

}  // namespace qvl::gitops
