// The structured "blocked" answer of an operation that would move a working
// copy and cannot or should not go ahead: a reason from a fixed vocabulary,
// a sentence, the files, the lock or worktree in the way, the operation
// under way, and the choices a client may offer. Beside it, the preflight
// check that runs before every such move, and the reading of a failed
// checkout's output.
//
//   auto [note, blocked] = qvl::gitops::preflightBlocked(ctx, dir, "main", "switching to main");
//   if (blocked) return answer409(blocked->body("checkout_blocked"));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/git/gitrepo/status_types.hpp"

namespace qvl::gitops {

// A blocked answer.
struct gitBlocked {
  // "index_lock", "unmerged", "operation_in_progress", "untracked_overwrite",
  // "dirty_conflict", "checked_out_elsewhere", "unknown_ref", "detached_orphans".
  std::string Reason;
  std::string Message;
  std::string Ref;
  std::vector<std::string> Files;
  std::optional<gitrepo::LockInfo> Lock;
  std::string WorktreePath;
  std::vector<std::string> Options;
  std::string State;
  int64_t Commits = 0;
  // The JSON body of the 409 answer with `error` = `code`.
  [[nodiscard]] base::Json body(std::string_view code) const;
};

// The "index_lock" answer for `lock`.
[[nodiscard]] gitBlocked lockBlocked(std::string_view ref, const gitrepo::LockInfo& lock);
// Before a move: settles the index lock, then refuses a repository with
// conflicts or an operation under way. The note says what was done about a
// lock (empty when nothing); with a block the note is dropped.
[[nodiscard]] std::pair<std::string, std::optional<gitBlocked>> preflightBlocked(const Context& ctx,
                                                                                 std::string_view dir,
                                                                                 std::string_view ref,
                                                                                 std::string_view what);
// A failed checkout's combined output read into a blocked answer, or none.
[[nodiscard]] std::optional<gitBlocked> classifyCheckoutOutput(const Context& ctx, std::string_view dir,
                                                               std::string_view ref, std::string_view output);
// The tab-indented paths of git's output.
[[nodiscard]] std::vector<std::string> indentedFiles(std::string_view output);
// The text between the last two single quotes.
[[nodiscard]] std::string lastQuoted(std::string_view text);
// The lock named by "Unable to create '...'", shown relative to `dir`;
// ".git/index.lock" when not named.
[[nodiscard]] std::string lockPathFromOutput(std::string_view dir, std::string_view output);

}  // namespace qvl::gitops
