// The smart checkout: switching a working copy to another branch, tag or
// commit without ever losing the person's work silently. What stands in
// the way (changes the switch would overwrite, a lock, an operation under
// way, a branch another worktree holds, commits a detached HEAD would
// strand, a ref that does not exist) comes back as a blocked answer with
// choices; a repeated request names a strategy: keep the changes in the
// stash ("stash"), bring them along ("carry"), or throw them away after a
// copy of every file the switch would overwrite was set aside inside the
// git folder ("discard", which needs `confirm`).
//
//   auto r = qvl::gitops::smartCheckout(ctx, dir, "main", false, "stash", false, false);
//   if (!r && r.error().blocked) return answer409(r.error().blocked->body("checkout_blocked"));
//   // r->Stashed names the stash entry that holds the changes
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/git/gitops/blocked.hpp"

namespace qvl::gitops {

// A finished checkout.
struct CheckoutResult {
  // The branch now checked out, or "detached at " and the short hash.
  std::string Current;
  // The stash entry ("stash@{N}") holding the person's changes; null in
  // JSON when empty.
  std::string Stashed;
  bool Carried = false;
  // Paths left in conflict by carrying.
  std::vector<std::string> Conflicts;
  // The folder where copies of discarded files were set aside; null in
  // JSON when empty.
  std::string DiscardedTo;
  // Left out of JSON when empty.
  std::string Message;
};
[[nodiscard]] base::Json ToJSON(const CheckoutResult& r);

// Why a checkout did not finish, and what of the person's work it kept.
struct CheckoutFailure {
  enum class Kind {
    kInput,    // bad input: 400
    kBlocked,  // `blocked` says why: 409
    kFailed,   // git refused for a reason not classified: 409 "checkout_failed"
    kGit,      // any other failure: 500
  };
  Kind kind = Kind::kGit;
  // The text: the input error, git's output, or the failure.
  std::string message;
  std::optional<gitBlocked> blocked;
  // The stash entry that still holds the changes, or empty.
  std::string stashed;
  // The folder with the copies already set aside, or empty.
  std::string discardedTo;
};

// Switches `dir` to `ref` (with `create`: a new branch named `ref` at the
// current commit) under the repository's write guard. `strategy` is "",
// "none", "stash", "carry" or "discard"; `proceed` goes ahead although
// commits on a detached HEAD would be stranded.
[[nodiscard]] std::expected<CheckoutResult, CheckoutFailure> smartCheckout(const Context& ctx, std::string_view dir,
                                                                           std::string_view ref, bool create,
                                                                           std::string_view strategy, bool confirm,
                                                                           bool proceed);

// The stash message of a checkout to `ref`.
[[nodiscard]] std::string checkoutStashMessage(std::string_view ref);
// The first line of `text` that is not blank, trimmed.
[[nodiscard]] std::string firstLine(std::string_view text);
// "stash@{N}" of the entry whose commit is `hash`, or empty.
[[nodiscard]] std::string stashEntryOf(const Context& ctx, std::string_view dir, std::string_view hash);
// The commit of the newest stash entry, or empty.
[[nodiscard]] std::string stashTip(const Context& ctx, std::string_view dir);
// The commits of HEAD that no branch, tag or remote-tracking branch holds.
[[nodiscard]] int64_t orphanCommits(const Context& ctx, std::string_view dir);
// Another live worktree (not `dir`) that has `branch` checked out, or empty.
[[nodiscard]] std::string localBranchWorktree(const Context& ctx, std::string_view dir, std::string_view branch);

// The copies made before a discarding switch.
struct SetAside {
  // The folder, absolute.
  std::string folder;
  // How many files were moved or copied there.
  int kept = 0;
};
// Makes a new set-aside folder for `git_dir` (`quorvel/discarded/<Unix
// seconds>`, or that name with "-2", "-3", ... when it is taken): always a
// folder made here and now, never one an earlier discard filled.
[[nodiscard]] Result<std::string> newSetAsideFolder(std::string_view git_dir);
// Copies the file `rel` of the working copy at `dir` (a regular file with
// its mode bits, or a link as a link) to the same relative path under
// `folder`; `move` renames it there instead. Nothing is followed out of
// either tree. ErrNotExist when the source is gone.
[[nodiscard]] Result<> setAsideFile(std::string_view dir, std::string_view rel, std::string_view folder, bool move);
// The size of the copy a discarding switch keeps of `rel`, a changed path
// of the working copy at `dir`, looked at before anything is touched; none
// when there is nothing of it to keep (the file is gone, is no regular file
// or link, or the folder it is in leads out of the copy; a link is kept as
// a link, wherever it points). A look that fails for any other reason (the
// runner out of descriptors, a name the copy could not be made under) is a
// failure: the switch would otherwise overwrite a change of which no copy
// was made.
[[nodiscard]] Result<std::optional<int64_t>> keptCopySize(std::string_view dir, std::string_view rel);

}  // namespace qvl::gitops
