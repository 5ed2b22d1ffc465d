// Rewriting the recent history of the current branch from a client's plan:
// keep, reword, squash, fix up or drop each commit, in the plan's order. The
// plan becomes git's to-do list, handed to `git rebase -i` through a
// sequence editor that only copies a prepared file.
//
//   auto out = qvl::gitops::rebaseInteractive(ctx, dir, "HEAD~3",
//                                             {{.Hash = "ab12", .Action = "pick"}, ...});
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::gitops {

// One step of a plan.
struct RebaseStep {
  std::string Hash;
  // "pick", "reword", "squash", "fixup" or "drop", exactly.
  std::string Action;
  // The new message of a reword (one line).
  std::string Message;
};

// The to-do text of a plan, or the bad-input error that refuses it.
[[nodiscard]] Result<std::string> rebasePlan(const std::vector<RebaseStep>& plan);

// Runs the plan onto `base`: git's combined output (trimmed) and its error.
[[nodiscard]] gitrun::Text rebaseInteractive(const Context& ctx, std::string_view dir, std::string_view base,
                                             const std::vector<RebaseStep>& plan);

}  // namespace qvl::gitops
