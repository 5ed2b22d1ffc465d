/*
 * Works out why a working copy cannot be moved and puts the answer into one structure that turns
 * itself into JSON. Refusals are found at two points: before git runs, from the repository's
 * state, and after a checkout has failed, from the text git printed. Both points use lockBlocked
 * for a lock, so the choices offered follow one rule. Reading git's text rests on its English
 * phrases and on the order in which they are tried.
 */
#include "runner/internal/git/gitops/blocked.hpp"

#include "platform/base/text.hpp"
#include "runner/internal/git/gitrepo/lookups.hpp"
#include "runner/internal/git/gitrepo/repo.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::gitops {

using base::Json;

// The keys up to "worktreePath" are present in every answer, with null for a missing lock or
// worktree, so a client need not test for them. "state" and "commits" are added only where they
// mean something.
Json gitBlocked::body(std::string_view code) const {
  Json j = Json::object();
  j["error"] = std::string(code);
  j["reason"] = Reason;
  j["message"] = Message;
  j["ref"] = Ref;
  j["files"] = Json(Files);
  j["lock"] = Lock ? gitrepo::ToJSON(*Lock) : Json(nullptr);
  j["options"] = Json(Options);
  j["worktreePath"] = WorktreePath.empty() ? Json(nullptr) : Json(WorktreePath);
  if (!State.empty()) j["state"] = State;
  // Goes by the reason and not by the number, so a count of 0 is still written.
  if (Reason == "detached_orphans") j["commits"] = Commits;
  return j;
}

gitBlocked lockBlocked(std::string_view ref, const gitrepo::LockInfo& lock) {
  gitBlocked b;
  b.Reason = "index_lock";
  b.Message = fmt::format("Git is locked by {} ({} old, {})", lock.Path, gitrepo::humanAge(lock.AgeSec),
                          lock.GitProcessRunning ? "a git process is still running" : "no git process running");
  b.Ref = std::string(ref);
  b.Lock = lock;
  // Removing the lock is offered only if the process check worked, found no git, and the lock is
  // older than 10 seconds: at 10 the choices are retry and cancel, at 11 clear_lock joins them.
  if (!lock.GitProcessRunning && !lock.ProcessCheckFailed && lock.AgeSec > 10) {
    b.Options = {"clear_lock", "retry", "cancel"};
  } else {
    b.Options = {"retry", "cancel"};
  }
  return b;
}

// The lock comes first, as settling it may remove a leftover one and let the move go on with a
// note. An operation under way is reported next, and conflicts are looked for only when there is
// none, so a rebase stopped at a conflict is named as a rebase.
std::pair<std::string, std::optional<gitBlocked>> preflightBlocked(const Context& ctx, std::string_view dir,
                                                                   std::string_view ref, std::string_view what) {
  gitrepo::Settled s = gitrepo::settleIndexLock(ctx, dir);
  if (s.lock) return {"", lockBlocked(ref, *s.lock)};
  const std::string state = gitrepo::mergeStateOf(ctx, dir);
  if (state == "clean") {
    auto conflicts = gitrepo::conflictsOf(ctx, dir);
    // A listing that fails counts as no conflicts and does not hold up the move.
    if (!conflicts || conflicts->empty()) return {s.message, std::nullopt};
    gitBlocked b;
    b.Reason = "unmerged";
    const size_t n = conflicts->size();
    b.Message = gitrepo::plural(static_cast<int64_t>(n), "file") + " still " + (n == 1 ? "has" : "have") +
                " unresolved conflicts. Resolve them before " + std::string(what);
    b.Ref = std::string(ref);
    b.Files = std::move(*conflicts);
    b.Options = {"open_conflicts", "cancel"};
    return {"", b};
  }
  gitBlocked b;
  b.Reason = "operation_in_progress";
  b.Message = fmt::format("A {} is in progress. Finish or abort it before {}", state, what);
  b.Ref = std::string(ref);
  b.State = state;
  b.Options = {"open_conflicts", "abort_operation", "cancel"};
  return {"", b};
}

// Git prints the paths one to a line behind a tab, among lines of prose that start without one.
// Quoted names are undone, so "b\303\251.txt" in quotes comes out with its real UTF-8 letter.
std::vector<std::string> indentedFiles(std::string_view output) {
  std::vector<std::string> out;
  for (const auto& line : base::Split(output, "\n")) {
    if (line.empty() || line.front() != '\t') continue;
    std::string p = gitrun::unquotePath(base::TrimSpace(line));
    if (!p.empty()) out.push_back(std::move(p));
  }
  return out;
}

// Searches from the end because git names the branch first: "'dev' is already checked out at
// '/src/wt'" gives /src/wt.
std::string lastQuoted(std::string_view text) {
  const size_t last = text.rfind('\'');
  // A quote at position 0 has none before it, and last - 1 would wrap round to the largest size
  // and find the same quote again.
  if (last == std::string_view::npos || last == 0) return "";
  const size_t before = text.rfind('\'', last - 1);
  if (before == std::string_view::npos) return "";
  return std::string(text.substr(before + 1, last - before - 1));
}

std::string lockPathFromOutput(std::string_view dir, std::string_view output) {
  constexpr std::string_view kPhrase = "Unable to create '";
  const size_t at = output.find(kPhrase);
  if (at == std::string_view::npos) return ".git/index.lock";
  const size_t start = at + kPhrase.size();
  const size_t end = output.find('\'', start);
  if (end == std::string_view::npos) return ".git/index.lock";
  return gitrepo::displayLockPath(dir, output.substr(start, end - start));
}

std::optional<gitBlocked> classifyCheckoutOutput(const Context& ctx, std::string_view dir, std::string_view ref,
                                                 std::string_view output) {
  gitBlocked b;
  b.Ref = std::string(ref);
  // Has to be tried before the next check: git's message for untracked files can also contain
  // "would be overwritten by checkout" and would then pass for changed files.
  if (base::Contains(output, "untracked working tree files would be overwritten")) {
    b.Reason = "untracked_overwrite";
    b.Files = indentedFiles(output);
    b.Message = gitrepo::plural(static_cast<int64_t>(b.Files.size()), "untracked file") +
                " would be overwritten by " + std::string(ref);
    b.Options = {"stash", "discard", "cancel"};
    return b;
  }
  if (base::Contains(output, "would be overwritten by checkout") ||
      base::Contains(output, "would be overwritten by switch")) {
    b.Reason = "dirty_conflict";
    b.Files = indentedFiles(output);
    b.Message = gitrepo::plural(static_cast<int64_t>(b.Files.size()), "file") +
                " you changed would be overwritten by " + std::string(ref);
    b.Options = {"stash", "carry", "discard", "cancel"};
    return b;
  }
  if (base::Contains(output, ".lock': File exists")) {
    // The lock may be gone by now. One is then made up from git's text with age 0, which
    // lockBlocked answers with retry and cancel.
    std::optional<gitrepo::LockInfo> lock = gitrepo::lockInfo(ctx, dir, false);
    if (!lock) {
      lock = gitrepo::LockInfo{
          .Path = lockPathFromOutput(dir, output), .AgeSec = 0, .GitProcessRunning = false, .ProcessCheckFailed = false};
    }
    return lockBlocked(ref, *lock);
  }
  if (base::Contains(output, "is already checked out at") || base::Contains(output, "is already used by worktree at")) {
    b.Reason = "checked_out_elsewhere";
    b.WorktreePath = lastQuoted(output);
    b.Message = std::string(ref) + " is already checked out in another worktree at " + b.WorktreePath;
    b.Options = {"open_worktree", "cancel"};
    return b;
  }
  if (base::Contains(output, "invalid reference") || base::Contains(output, "did not match any file(s) known to git")) {
    b.Reason = "unknown_ref";
    b.Message = "No branch, tag or commit named \"" + std::string(ref) + "\". Fetch first if it lives on the remote.";
    b.Options = {"fetch", "cancel"};
    return b;
  }
  // Text that fits no class gives no answer, and runSwitch then passes it on as a plain failure.
  return std::nullopt;
}

}  // namespace qvl::gitops
