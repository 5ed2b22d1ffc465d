// The pieces of the operations that bring other work into a working copy
// and of the small working-copy tools: the reply of a synchronising
// operation, the classification of git's remote errors, the three sides of
// a conflict and its resolution, restore, the stash, and the name checks of
// branches, tags, hashes and stash references.
//
//   auto r = qvl::gitops::finishSync(ctx, dir, output);     // state and conflicts after a merge
//   auto code = qvl::gitops::remoteFailure(output);          // "auth_required", "network", ...
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::gitops {

// The reply of a synchronising operation; its JSON shows `Output` through
// the shown-text mask of git's text.
struct syncResult {
  std::string Output;
  std::string State;
  std::vector<std::string> Conflicts;
};
[[nodiscard]] base::Json ToJSON(const syncResult& r);
// `output` with the merge state and the conflicts after the operation.
[[nodiscard]] syncResult finishSync(const Context& ctx, std::string_view dir, std::string_view output);

// git's remote error text as a code: "auth_required", "network",
// "not_found", "failed", or "" for an empty text.
[[nodiscard]] std::string remoteFailure(std::string_view text);

// The three sides of a conflicted file and the working file.
struct ConflictSides {
  std::string Path, Base, Ours, Theirs, Merged, OursLabel, TheirsLabel;
};
[[nodiscard]] base::Json ToJSON(const ConflictSides& c);
[[nodiscard]] Result<ConflictSides> conflictSides(const Context& ctx, std::string_view dir, std::string_view path);
// The names of the two sides (ours, theirs) of the conflict under way.
[[nodiscard]] std::pair<std::string, std::string> conflictLabels(const Context& ctx, std::string_view dir);
// Settles one conflicted file with a side ("ours", "theirs") or the given
// content; the paths still in conflict.
[[nodiscard]] Result<std::vector<std::string>> resolveWith(const Context& ctx, std::string_view dir,
                                                           std::string_view path, std::string_view take,
                                                           const std::optional<std::string>& content);

// Rolls `paths` back to HEAD: tracked ones restored in index and working
// tree, untracked ones removed.
[[nodiscard]] Result<> restorePaths(const Context& ctx, std::string_view dir, const std::vector<std::string>& paths);

// One stash entry.
struct StashEntry {
  std::string Ref;
  std::string Msg;
  int64_t At = 0;  // left out of JSON when 0
};
[[nodiscard]] base::Json ToJSON(const StashEntry& e);
[[nodiscard]] Result<std::vector<StashEntry>> stashList(const Context& ctx, std::string_view dir);
// "stash@{N}" and nothing else.
[[nodiscard]] Result<> validStashRef(std::string_view ref);
[[nodiscard]] std::vector<std::string> stashPushArgs(std::string_view message, bool include_untracked,
                                                     const std::vector<std::string>& paths);

// The ref rule, then git's own branch-name check.
[[nodiscard]] Result<> validBranchName(const Context& ctx, std::string_view dir, std::string_view name);
// 4 to 40 of 0-9a-f.
[[nodiscard]] Result<> validHash(std::string_view hash);

// git's combined output of a branch or tag command, and its error.
struct CommandOutcome {
  std::string output;
  std::optional<Error> error;
};
[[nodiscard]] CommandOutcome branchOp(const Context& ctx, std::string_view dir, std::string_view op,
                                      std::string_view name, std::string_view new_name, bool force,
                                      std::string_view upstream, std::string_view ref);
[[nodiscard]] CommandOutcome tagCreate(const Context& ctx, std::string_view dir, std::string_view name,
                                       std::string_view ref, std::string_view message);

}  // namespace qvl::gitops
