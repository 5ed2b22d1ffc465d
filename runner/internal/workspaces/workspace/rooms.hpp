// Room worktrees: each participant of a room works in a git worktree of
// its own, on a branch of its own, beside the workspace's working copy.
//
//   auto got = m.EnsureRoomWorktree(ctx, "proj", "Plan: beta", "Ana María");
//   // got->Path ".../.worktrees/proj/room/Plan--beta/Ana-Mar-a",
//   // got->Branch "qx/room/Plan--beta/Ana-Mar-a", got->Fresh true
//   auto swept = m.SweepAllRoomWorktrees(ctx, std::chrono::hours(24));
//
// The topic and the participant come from the room and from requests; both
// reach the disk and git only through `safeSegment`, so neither can name a
// folder outside the workspace's room folder or read as a git option.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::workspace {

// The folder of the room worktrees of every workspace, under the root.
inline constexpr std::string_view kRoomFolder = "room";
// The branch prefix of the room worktrees.
inline constexpr std::string_view kRoomBranchPrefix = "qx/room/";
// The refusal of an ensure without a topic or a participant.
inline constexpr std::string_view kRoomNamesMessage = "topic and participant are required";

// One room worktree as answered.
struct RoomWorktree {
  std::string Path;
  std::string Branch;
  // Made by this call.
  bool Fresh = false;
};
[[nodiscard]] base::Json ToJSON(const RoomWorktree& w);

// Every character other than A-Z, a-z, 0-9, "-" and "_" becomes one "-"
// (one for each character of a multi-byte one too); an empty text becomes
// "unnamed".
[[nodiscard]] std::string safeSegment(std::string_view text);
// "qx/room/<topic>/<participant>", both through `safeSegment`.
[[nodiscard]] std::string roomBranch(std::string_view topic, std::string_view participant);
// `git status --porcelain` in `folder` (30 s): the number of lines that
// are not blank.
[[nodiscard]] Result<int64_t> worktreeDirtyCount(const Context& ctx, const std::string& folder);
// True when `refs/heads/<branch>` exists in `repo` (30 s); false for a
// branch that is not a plain ref.
[[nodiscard]] bool branchExists(const Context& ctx, const std::string& repo, const std::string& branch);
// `git worktree add <path> <branch>` of an existing branch (300 s).
[[nodiscard]] Result<> worktreeCheckout(const Context& ctx, const std::string& repo, const std::string& path,
                                        const std::string& branch);

}  // namespace qvl::workspace
