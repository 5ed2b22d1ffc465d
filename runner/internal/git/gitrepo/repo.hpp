// What the runner knows about one working copy apart from git's answers:
// where its git directories are, the one record per repository that
// serialises the runner's own tree writes and holds the cached status, the
// count of finished tree writes, and the leftover `index.lock` (how old it
// is, whether any git still works in the repository, and removing it when
// that is provably safe).
//
//   auto release = qvl::gitrepo::beginGitWrite(dir, "checkout", "Switching to main");
//   ... run git under the guard, answer the request ...
//   release();                                  // idempotent
//
//   if (auto info = qvl::gitrepo::lockInfo(ctx, dir, true)) {
//     // info->AgeSec, info->GitProcessRunning
//   }
//
// Locks are taken in one order: a repository's write guard before its
// record's `mu`; `mu` is never held while git or a probe runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/git/gitrepo/status_types.hpp"

namespace qvl::gitrepo {

// A working copy's git directories.
struct gitDirs {
  // The working copy's own git directory, absolute.
  std::string git;
  // The common git directory: `git` for a main working copy, the main
  // repository's git directory for a linked worktree.
  std::string common;
};

// The git directories of `folder`, or none when it is not in a working
// copy. A `.git` folder or `gitdir:` file is read without running git.
[[nodiscard]] std::optional<gitDirs> gitDirsOf(const Context& ctx, std::string_view folder);

// What a workspace folder is to git, read from its own entries without
// running git: a `.git` entry (a folder, or the file of a linked worktree)
// makes a working copy; HEAD, `objects` and `refs` without one a bare
// repository; anything else is no repository, even inside another
// repository's tree (git would walk up and answer for that one instead).
enum class RepoKind { kWorkTree, kBare, kNone };
[[nodiscard]] RepoKind repoKindOf(std::string_view folder);

// The kind of the refusal of a folder that is no working copy.
inline constexpr Sentinel ErrNoWorkTree{"no working tree"};
// Nothing for a working copy; otherwise the refusal (ErrNoWorkTree) that
// names why: "<folder> is not a git repository", or, unless `bare_ok`,
// "<folder> is a bare repository: it has no working tree".
[[nodiscard]] std::optional<Error> workTreeRefusal(std::string_view folder, bool bare_ok = false);

// The path of "index.lock" in the folder's own git directory, when it exists.
[[nodiscard]] std::optional<std::string> indexLockPath(const Context& ctx, std::string_view folder);

// `lock` relative to `folder` (both with links resolved), or unchanged when
// it lies outside.
[[nodiscard]] std::string displayLockPath(std::string_view folder, std::string_view lock);

// The cleaned path with symbolic links resolved; for a path that does not
// exist, the nearest existing parent resolved and the rest appended. Never
// fails.
[[nodiscard]] std::string realPath(std::string_view path);

// True when `path` equals `folder` or lies below it.
[[nodiscard]] bool underPath(std::string_view folder, std::string_view path);

// One repository's state record. Reached through `repoStateOf`; its fields
// are the status cache's and the write guard's.
struct repoState {
  // The write guard: one runner-driven tree write at a time. Taken with
  // `lockWrite`, released with `unlockWrite` from any thread.
  void lockWrite();
  void unlockWrite();

  // Guards the fields below; held only briefly, never while git runs.
  std::mutex mu;
  // The write under way, or none.
  std::optional<GitOp> op;
  // The last status computed (status cache), shared with its readers: a
  // record is never changed once stored.
  std::shared_ptr<const Status> last;
  // The status computation under way, or none.
  std::shared_ptr<statusFlight> flight;
  // When `last` was computed, its change key and the tree-write generation
  // at its start.
  base::Time freshAt;
  std::string freshKey;
  int64_t freshGen = 0;
  // How many guarded writes have begun: a status computation that one
  // began during is not kept, even when it has ended by then.
  int64_t writesBegun = 0;

 private:
  std::mutex write_mu_;
  std::condition_variable write_cv_;
  bool writing_ = false;
};

// The record of `folder`'s repository, by the folder's real path; created on
// first use and kept for the life of the process.
[[nodiscard]] std::shared_ptr<repoState> repoStateOf(std::string_view folder);
// `repoStateOf` for a folder whose real path the caller already has.
[[nodiscard]] std::shared_ptr<repoState> repoStateOfReal(std::string_view real);

// A copy of the write under way in `folder`, or none.
[[nodiscard]] std::optional<GitOp> currentOp(std::string_view folder);

// Takes `folder`'s write guard (waiting while another guarded write runs),
// records the write as `kind`/`label` and publishes "op". The returned
// release clears the write and the cached status, frees the guard and
// publishes "op" again; only its first call acts.
[[nodiscard]] std::function<void()> beginGitWrite(std::string_view folder, std::string_view kind,
                                                  std::string_view label);

// Counts one finished tree write: every cached status goes stale.
void noteTreeWrite();
// The tree-write generation.
[[nodiscard]] int64_t treeWriteGeneration();

// Where the events of a repository go ("op", "lock", "head", ...). The git
// watcher installs the one publisher; without it publishing does nothing.
using EventPublisher = std::function<void(std::string_view folder, std::string_view kind)>;
void setGitEventPublisher(EventPublisher publisher);
// Publishes one event of `kind` for `folder`.
void publishGitEvent(std::string_view folder, std::string_view kind);

// The leftover index lock of `folder`, or none. With `count_own_write`, the
// runner's own guarded write counts as a running git.
[[nodiscard]] std::optional<LockInfo> lockInfo(const Context& ctx, std::string_view folder, bool count_own_write);
// The same from a fresh process check, not counting the runner's own write.
[[nodiscard]] std::optional<LockInfo> lockNow(const Context& ctx, std::string_view folder);

// The process ids of git processes that work on the repository (holding the
// lock open, or with their current folder in it), and whether the check
// failed.
struct ProcCheck {
  std::vector<int64_t> pids;
  bool failed = false;
};
[[nodiscard]] ProcCheck gitProcessesOn(const Context& ctx, std::string_view folder, std::string_view lock_path);
// `gitProcessesOn` through the per-lock-file cache: reused for 3 s while the
// lock is at most 60 s old, for 30 s after, dropped when the file changes.
[[nodiscard]] ProcCheck procCheckCached(const Context& ctx, std::string_view folder, std::string_view lock_path,
                                        const base::Time& lock_mtime, int64_t lock_size);

// The folders that belong to the repository: the folder, its common git
// directory and every worktree, with links resolved.
[[nodiscard]] std::vector<std::string> repoRoots(const Context& ctx, std::string_view folder);


// Why a lock was not removed.
struct lockBusyErr {
  // "git_process_running", "process_check_failed" or "too_fresh".
  std::string Reason;
  std::vector<int64_t> Pids;
  int64_t AgeSec = 0;
  // The sentence for people.
  [[nodiscard]] std::string Message() const;
};

// The outcome of `clearIndexLock`.
struct ClearOutcome {
  bool removed = false;
  int64_t age_sec = 0;
  // Set when the lock stays because it may still be in use.
  std::optional<lockBusyErr> busy;
  // Any other failure ("not a git repository", a removal error).
  std::optional<Error> error;
};

// Removes `folder`'s index lock when it is provably stale: no git works in
// the repository, the check did not fail, the lock is older than 10 s, and
// the runner's own write is not under way.
[[nodiscard]] ClearOutcome clearIndexLock(const Context& ctx, std::string_view folder);

// The outcome of `settleIndexLock`.
struct Settled {
  // What was done, for people; may be empty.
  std::string message;
  // The lock that is still there, or none.
  std::optional<LockInfo> lock;
};
// Before a checkout: removes a stale lock at once, or waits (up to the lock
// wait limit, 20 s by default) for another git to release it.
[[nodiscard]] Settled settleIndexLock(const Context& ctx, std::string_view folder);
// Sets the lock wait limit of `settleIndexLock`.
void setLockWaitLimit(base::Duration limit);
// Sets how long the process check of the lock checks may take (3 s by
// default; past it the check has failed and the lock stays).
void setProbeLimit(base::Duration limit);

// "1 file", "0 files", "2 commits": only an "s" is added.
[[nodiscard]] std::string plural(int64_t n, std::string_view word);
// An age in one unit, rounded down: seconds under 2 minutes, minutes under 2
// hours, hours under 48 hours, else days.
[[nodiscard]] std::string humanAge(int64_t seconds);

// One record of `git worktree list --porcelain`.
struct WorktreeInfo {
  std::string Path;
  // Without "refs/heads/"; empty when detached.
  std::string Branch;
  std::string Head;
  bool Detached = false;
  bool Bare = false;
  bool Locked = false;
  bool Prunable = false;
};
// The arguments that list a repository's worktrees for parseWorktreeList:
// the porcelain records with NUL-ended lines, so that a path holding a
// newline is read whole.
inline const std::vector<std::string> kWorktreeListArgs = {"worktree", "list", "--porcelain", "-z"};
// The records of `git worktree list --porcelain -z` output, in its order; a
// record without a path is left out.
[[nodiscard]] std::vector<WorktreeInfo> parseWorktreeList(std::string_view out);
// The worktrees of the repository.
[[nodiscard]] Result<std::vector<WorktreeInfo>> worktreeList(const Context& ctx, std::string_view folder);

}  // namespace qvl::gitrepo
