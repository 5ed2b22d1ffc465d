/*
 * Finds a folder's git directories, lets one guarded tree write at a time run per folder, and
 * judges whether an `index.lock` is leftover or in use. A write runs from beginGitWrite, which
 * marks the folder's shared record, to the returned release, which drops the cached status and
 * lets the next writer in. The lock checks find the file through gitDirsOf, scan /proc for git
 * processes and weigh the lock's age; clearIndexLock does so once, settleIndexLock repeats it
 * until the lock goes or time runs out. Caches, records, publisher and limits are process-wide,
 * behind mutexes or atomics.
 */
#include "runner/internal/git/gitrepo/repo.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <shared_mutex>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/git/gitrepo/table.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::gitrepo {

namespace {

using namespace std::chrono_literals;

// Compared with whole seconds, and the bound itself still counts as fresh: a lock of age 10 stays,
// one of age 11 may go.
constexpr int64_t kStaleAfterSec = 10;

// A linked worktree's git directory has a `commondir` file, often with a relative path: `../..`
// read in /r/.git/worktrees/w gives /r/.git. Without that file the directory is its own common
// one.
std::string commonDirOf(const std::string& git) {
  auto content = base::ReadFile(base::Join(git, "commondir"));
  if (!content) return git;
  std::string c = base::TrimSpace(*content);
  if (!base::HasPrefix(c, "/")) c = base::Join(git, c);
  return base::Clean(c);
}

// Holds just the answers that gitDirsOf had to ask git for; what it reads from a `.git` entry is
// read again at each call.
LockedTable<gitDirs>& dirCache() {
  static LockedTable<gitDirs> c;
  return c;
}

LockedTable<std::shared_ptr<repoState>>& registry() {
  static LockedTable<std::shared_ptr<repoState>> r;
  return r;
}

std::atomic<int64_t> g_tree_gen{0};

struct Publisher {
  std::shared_mutex mu;
  EventPublisher fn;
};
Publisher& publisher() {
  static Publisher p;
  return p;
}

// `stamp` is the lock's mtime and size, which tells a changed lock at the same path from the one
// checked; `at` is when the check ended, not when it began.
struct ProcCacheEntry {
  std::string stamp;
  base::Time at;
  ProcCheck check;
};
LockedTable<ProcCacheEntry>& procCache() {
  static LockedTable<ProcCacheEntry> c;
  return c;
}

// Kept as nanosecond counts in atomics, so that the setters can change a limit while other threads
// are in a lock check.
std::atomic<int64_t> g_lock_wait_ns{std::chrono::nanoseconds(20s).count()};
std::atomic<int64_t> g_probe_ns{std::chrono::nanoseconds(3s).count()};

// An mtime in the future, as after the clock was set back, gives 0, so such a lock counts as fresh
// and is not removed.
int64_t ageSeconds(const base::Time& mtime) {
  const auto d = base::Time::Now().Sub(mtime);
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : s;
}

// Shared by lockInfo and lockNow. The lock can vanish between the path lookup and the stat; both
// cases give none, so a caller sees "no lock" and not an error.
std::optional<LockInfo> describeLock(const Context& ctx, std::string_view folder, bool count_own, bool cached) {
  auto lock = indexLockPath(ctx, folder);
  if (!lock) return std::nullopt;
  auto st = base::Stat(*lock);
  if (!st) return std::nullopt;
  ProcCheck check =
      cached ? procCheckCached(ctx, folder, *lock, st->mtime, st->size) : gitProcessesOn(ctx, folder, *lock);
  LockInfo info;
  info.Path = displayLockPath(folder, *lock);
  info.AgeSec = ageSeconds(st->mtime);
  // `count_own` brings in a write begun through beginGitWrite, which may have no git process at
  // this moment for the scan to find.
  info.GitProcessRunning = !check.pids.empty() || (count_own && currentOp(folder).has_value());
  info.ProcessCheckFailed = check.failed;
  return info;
}

// Which file a lock path names: another git that takes the lock once the
// one looked at has gone makes a file of its own, of which a judgement of
// the first says nothing.
struct LockIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  // Time and size are compared too, since a file system may give a new file the inode number of
  // one just deleted.
  int64_t mtime_ns = 0;
  off_t size = 0;
  bool operator==(const LockIdentity&) const = default;
};

std::optional<LockIdentity> lockIdentity(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return LockIdentity{.dev = st.st_dev,
                      .ino = st.st_ino,
                      .mtime_ns = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).UnixNano(),
                      .size = st.st_size};
}

}  // namespace

// Walks up until a parent resolves, collecting the names it passes. For /a/b/c where only /a
// exists, `rest` grows from `c` to `b/c`, and the result is the resolved /a joined with `b/c`.
std::string realPath(std::string_view path) {
  std::string p = base::Clean(path);
  if (auto r = base::EvalSymlinks(p)) return *r;
  // Resolve the nearest existing parent and append the rest unchanged.
  std::string rest;
  std::string cur = p;
  while (true) {
    const std::string parent = base::Dir(cur);
    const std::string name = base::Base(cur);
    rest = rest.empty() ? name : base::Join(name, rest);
    // The top is its own parent; without this stop the loop would not end when nothing resolves.
    if (parent == cur) return p;
    if (auto r = base::EvalSymlinks(parent)) return base::Join(*r, rest);
    cur = parent;
  }
}

// Both paths must be cleaned and resolved alike, as this compares text only. The check for a slash
// keeps siblings apart: for /srv/repo and /srv/repo2 the character at index 9 is `2`, so the
// answer is false.
bool underPath(std::string_view folder, std::string_view path) {
  if (path == folder) return true;
  // The root already ends in the slash that the general test looks for one character later, so
  // /srv would fail there.
  if (folder == "/") return base::HasPrefix(path, "/");
  return path.size() > folder.size() && base::HasPrefix(path, folder) && path[folder.size()] == '/';
}

RepoKind repoKindOf(std::string_view folder) {
  const std::string f(folder);
  // Lstat does not follow a link, so a `.git` link whose target is gone still makes the folder a
  // working copy here.
  if (base::Lstat(base::Join(f, ".git"))) return RepoKind::kWorkTree;
  auto head = base::Stat(base::Join(f, "HEAD"));
  auto objects = base::Stat(base::Join(f, "objects"));
  auto refs = base::Stat(base::Join(f, "refs"));
  if (head && head->is_regular && objects && objects->is_dir && refs && refs->is_dir) return RepoKind::kBare;
  return RepoKind::kNone;
}

std::optional<Error> workTreeRefusal(std::string_view folder, bool bare_ok) {
  switch (repoKindOf(folder)) {
    case RepoKind::kWorkTree: return std::nullopt;
    case RepoKind::kBare:
      if (bare_ok) return std::nullopt;
      return Error(fmt::format("{} is a bare repository: it has no working tree", folder), ErrNoWorkTree);
    case RepoKind::kNone: break;
  }
  return Error(fmt::format("{} is not a git repository", folder), ErrNoWorkTree);
}

// Tries the cheapest source first: the `.git` entry, then the remembered answer, then git itself.
// The last covers a folder below the top of a working copy, and a bare repository, neither of
// which has a `.git` entry.
std::optional<gitDirs> gitDirsOf(const Context& ctx, std::string_view folder) {
  const std::string f(folder);
  const std::string dotgit = base::Join(f, ".git");
  if (auto st = base::Stat(dotgit)) {
    if (st->is_dir) {
      auto abs = base::Abs(dotgit);
      std::string g = abs ? *abs : dotgit;
      return gitDirs{.git = g, .common = commonDirOf(g)};
    }
    if (auto content = base::ReadFileLimit(dotgit, 64 * 1024)) {
      std::string c = base::TrimSpace(*content);
      if (base::HasPrefix(c, "gitdir:")) {
        std::string g = base::TrimSpace(std::string_view(c).substr(7));
        // A relative target counts from the folder that holds the `.git` file: `gitdir:
        // ../main/.git/worktrees/w` in /srv/w names /srv/main/.git/worktrees/w.
        if (!base::HasPrefix(g, "/")) {
          auto abs = base::Abs(f);
          g = base::Join(abs ? *abs : f, g);
        }
        g = base::Clean(g);
        // A target that no longer exists is not returned; control falls through to the cache and
        // then to git.
        if (base::Exists(g)) return gitDirs{.git = g, .common = commonDirOf(g)};
      }
    }
  }
  {
    std::lock_guard lock(dirCache().mu);
    // A remembered directory that has since been deleted is passed over, and git is asked anew.
    if (auto it = dirCache().entries.find(f); it != dirCache().entries.end() && base::Exists(it->second.git)) {
      return it->second;
    }
  }
  // Runs with the cache unlocked, so a slow git does not hold up lookups for other folders. Two
  // threads may both ask for the same folder; the later answer is the one kept.
  gitrun::Text out = gitrun::gitOut(ctx, f, gitrun::kDefaultTimeout, {"rev-parse", "--absolute-git-dir"});
  if (!out || out.text.empty()) return std::nullopt;
  gitDirs d{.git = out.text, .common = commonDirOf(out.text)};
  std::lock_guard lock(dirCache().mu);
  EntryOf(dirCache(), f, [] { return gitDirs{}; }) = d;
  return d;
}

std::optional<std::string> indexLockPath(const Context& ctx, std::string_view folder) {
  auto d = gitDirsOf(ctx, folder);
  if (!d) return std::nullopt;
  // Uses the working copy's own directory and not the common one, because each linked worktree has
  // an index, and so an index lock, of its own.
  std::string p = base::Join(d->git, "index.lock");
  if (!base::Exists(p)) return std::nullopt;
  return p;
}

std::string displayLockPath(std::string_view folder, std::string_view lock) {
  auto rel = base::Rel(realPath(folder), realPath(lock));
  if (!rel || base::HasPrefix(*rel, "..")) return std::string(lock);
  return *rel;
}

// The guard is a flag under a mutex, not a mutex held throughout, because a std::mutex must be
// unlocked by the thread that locked it and a release may come from another. It is not recursive:
// a holder that calls this again waits for itself.
void repoState::lockWrite() {
  std::unique_lock lock(write_mu_);
  write_cv_.wait(lock, [&] { return !writing_; });
  writing_ = true;
}

void repoState::unlockWrite() {
  {
    std::lock_guard lock(write_mu_);
    writing_ = false;
  }
  // Waking one waiter is enough, as just one can take the guard. It is done after the mutex is let
  // go, so the woken thread need not wait for it.
  write_cv_.notify_one();
}

std::shared_ptr<repoState> repoStateOf(std::string_view folder) { return repoStateOfReal(realPath(folder)); }

std::shared_ptr<repoState> repoStateOfReal(std::string_view real) {
  std::lock_guard lock(registry().mu);
  // A state someone still holds (a write under way, a status being
  // computed) stays even when its folder went: its holder still uses it.
  return EntryOf(registry(), real, [] { return std::make_shared<repoState>(); },
                 [](const std::shared_ptr<repoState>& st) { return st.use_count() > 1; });
}

// Takes the record's `mu`, so it must not be called with that mutex held.
std::optional<GitOp> currentOp(std::string_view folder) {
  auto st = repoStateOf(folder);
  std::lock_guard lock(st->mu);
  return st->op;
}

// Blocks with no time limit until the guard is free. The caller must run the returned function at
// some point, or later writes to this folder wait forever.
std::function<void()> beginGitWrite(std::string_view folder, std::string_view kind, std::string_view label) {
  auto st = repoStateOf(folder);
  st->lockWrite();
  {
    std::lock_guard lock(st->mu);
    st->op = GitOp{.Kind = std::string(kind), .Label = std::string(label), .StartedAt = base::Time::Now().Unix()};
    ++st->writesBegun;
  }
  const std::string f(folder);
  // Published after `mu` is let go, so a publisher may call currentOp for the same folder without
  // a deadlock.
  publishGitEvent(f, "op");
  auto once = std::make_shared<std::once_flag>();
  // The closure owns a reference to the record, which keeps it in the registry during the write.
  // The flag is shared because a std::function can be copied, and the copies together must release
  // once.
  return [st, f, once] {
    std::call_once(*once, [&] {
      {
        std::lock_guard lock(st->mu);
        // Cleared before the guard is freed: done afterwards, this could wipe the operation that
        // the next writer has just recorded.
        st->op.reset();
        st->last.reset();
        st->freshKey.clear();
      }
      st->unlockWrite();
      publishGitEvent(f, "op");
    });
  };
}

// One counter serves all repositories. The release from beginGitWrite does not advance it; a
// caller reports a finished write here separately.
void noteTreeWrite() { g_tree_gen.fetch_add(1); }
int64_t treeWriteGeneration() { return g_tree_gen.load(); }

void setGitEventPublisher(EventPublisher p) {
  std::unique_lock lock(publisher().mu);
  publisher().fn = std::move(p);
}

void publishGitEvent(std::string_view folder, std::string_view kind) {
  EventPublisher fn;
  {
    std::shared_lock lock(publisher().mu);
    // The function is copied and then called without the lock, so a slow publisher does not block
    // setGitEventPublisher. It also means that a replaced publisher may still be finishing a call.
    fn = publisher().fn;
  }
  if (fn) fn(folder, kind);
}

// Best effort: when the directories or the worktree list cannot be had, the roots found so far are
// returned. The same path may appear twice, which does no harm to a search for any match.
std::vector<std::string> repoRoots(const Context& ctx, std::string_view folder) {
  std::vector<std::string> roots{realPath(folder)};
  if (auto d = gitDirsOf(ctx, folder)) roots.push_back(realPath(d->common));
  if (auto wts = worktreeList(ctx, folder)) {
    for (const auto& w : *wts) roots.push_back(realPath(w.Path));
  }
  return roots;
}

namespace {

// The target of the link at `path` ("" when it cannot be read).
std::string readLink(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink cuts a long target short without an error, so a result that fills the buffer may be
  // incomplete and counts as unreadable. It adds no ending NUL either, hence the explicit length
  // below.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// Whether a process of /proc holds `file` open.
bool holds(const std::string& proc_dir, const std::string& file) {
  DIR* fds = ::opendir((proc_dir + "/fd").c_str());
  if (fds == nullptr) return false;  // gone, or another user's
  bool found = false;
  while (dirent* e = ::readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    // The links in /proc give resolved paths, so `file` must be resolved as well or nothing will
    // match.
    if (readLink(proc_dir + "/fd/" + e->d_name) == file) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

}  // namespace

// Read from /proc in this process: the processes holding the lock open, and
// the git processes (by name) whose current folder is in the repository.
// lsof, asked the same, reads all of every process of the machine (its
// mapped files, a stat of every file it holds), which passed the probe
// limit on a busy machine.
ProcCheck gitProcessesOn(const Context& parent, std::string_view folder, std::string_view lock_path) {
  // The limit comes on top of the caller's context, so cancelling the caller ends the scan too.
  // `cancel` is called on both ways out.
  auto [ctx, cancel] = WithTimeout(parent, base::Duration(g_probe_ns.load()));
  const std::string lock = realPath(lock_path);
  std::vector<int64_t> holders, workers;
  std::optional<std::vector<std::string>> roots;  // looked up at the first git found
  DIR* d = ::opendir("/proc");
  if (d == nullptr) {
    cancel();
    return ProcCheck{.pids = {}, .failed = true};
  }
  bool failed = false;
  while (dirent* e = ::readdir(d)) {
    // Looked at between processes, so one slow step can overrun the limit. Process ids found by
    // then are still returned along with `failed`.
    if (ctx.Done()) {
      failed = true;
      break;
    }
    // /proc also has entries that are not processes, such as `meminfo`; only positive numbers are
    // process ids.
    auto pid = base::ParseInt(e->d_name, 10, 64);
    if (!pid || *pid <= 0) continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    // Whoever has the lock open counts, whatever its name; the name test below applies just to
    // processes found by their current folder.
    if (holds(dir, lock)) holders.push_back(*pid);
    auto comm = base::ReadFile(dir + "/comm");
    if (!comm || base::TrimSpace(*comm) != "git") continue;
    const std::string cwd = readLink(dir + "/cwd");
    if (cwd.empty()) continue;
    // Listing the worktrees runs git, so it is put off until a git process turns up and is then
    // done once for the whole scan.
    if (!roots) roots = repoRoots(ctx, folder);
    const std::string real = realPath(cwd);
    for (const auto& r : *roots) {
      if (underPath(r, real)) {
        workers.push_back(*pid);
        break;
      }
    }
  }
  ::closedir(d);
  cancel();
  ProcCheck res{.pids = std::move(holders), .failed = failed};
  for (int64_t p : workers) {
    // A git that holds the lock and also runs inside the repository is in both lists but is
    // reported once.
    if (std::find(res.pids.begin(), res.pids.end(), p) == res.pids.end()) res.pids.push_back(p);
  }
  return res;
}

// The table is unlocked during the scan, so callers that miss at the same time each do their own.
// A failed check is kept just like a successful one.
ProcCheck procCheckCached(const Context& ctx, std::string_view folder, std::string_view lock_path,
                          const base::Time& lock_mtime, int64_t lock_size) {
  const std::string key = realPath(lock_path);
  const std::string stamp = std::to_string(lock_mtime.UnixNano()) + ":" + std::to_string(lock_size);
  const base::Time now = base::Time::Now();
  const base::Duration keep = ageSeconds(lock_mtime) <= 60 ? base::Duration(3s) : base::Duration(30s);
  {
    std::lock_guard lock(procCache().mu);
    if (auto it = procCache().entries.find(key);
        it != procCache().entries.end() && it->second.stamp == stamp && now.Sub(it->second.at) < keep) {
      return it->second.check;
    }
  }
  ProcCheck check = gitProcessesOn(ctx, folder, lock_path);
  std::lock_guard lock(procCache().mu);
  EntryOf(procCache(), key, [] { return ProcCacheEntry{}; }) =
      ProcCacheEntry{.stamp = stamp, .at = base::Time::Now(), .check = check};
  return check;
}

std::optional<LockInfo> lockInfo(const Context& ctx, std::string_view folder, bool count_own_write) {
  return describeLock(ctx, folder, count_own_write, true);
}

// settleIndexLock acts on this answer, and a remembered one could miss a git that started since.
// The runner's own write is left to clearIndexLock, which tests for it before removing anything.
std::optional<LockInfo> lockNow(const Context& ctx, std::string_view folder) {
  return describeLock(ctx, folder, false, false);
}

std::string lockBusyErr::Message() const {
  if (Reason == "git_process_running") return "a git process is still running in this repository";
  if (Reason == "process_check_failed") {
    return "could not check whether git is still running here, so the lock stays; close other git tools and remove "
           "it by hand if you are sure";
  }
  return "the lock is only " + std::to_string(AgeSec) + "s old; git may still be starting";
}

// Tests run from certain use to mere doubt: own write, processes found, failed check, age, changed
// file. With no lock there, `removed` is false and neither `busy` nor `error` is set.
ClearOutcome clearIndexLock(const Context& ctx, std::string_view folder) {
  ClearOutcome out;
  auto dirs = gitDirsOf(ctx, folder);
  if (!dirs) {
    out.error = Error("not a git repository");
    return out;
  }
  const std::string lock = base::Join(dirs->git, "index.lock");
  auto st = base::Stat(lock);
  if (!st) return out;
  // Taken before the process check, so that the comparison after it covers the whole time the
  // check took.
  const std::optional<LockIdentity> judged = lockIdentity(lock);
  out.age_sec = ageSeconds(st->mtime);
  if (currentOp(folder)) {
    out.busy = lockBusyErr{.Reason = "git_process_running", .Pids = {}, .AgeSec = out.age_sec};
    return out;
  }
  ProcCheck check = gitProcessesOn(ctx, folder, lock);
  // Comes before the test of `failed`: a check that ran out of time but had already found a git is
  // reported as a running git.
  if (!check.pids.empty()) {
    out.busy = lockBusyErr{.Reason = "git_process_running", .Pids = check.pids, .AgeSec = out.age_sec};
    return out;
  }
  if (check.failed) {
    out.busy = lockBusyErr{.Reason = "process_check_failed", .Pids = {}, .AgeSec = out.age_sec};
    return out;
  }
  if (out.age_sec <= kStaleAfterSec) {
    out.busy = lockBusyErr{.Reason = "too_fresh", .Pids = {}, .AgeSec = out.age_sec};
    return out;
  }
  // The process check takes a while. A lock that is not the one judged
  // (the stale one went, and a git that started since holds a new one) is
  // that git's: removing it would let a second writer at the index.
  if (auto now = lockIdentity(lock); now && now != judged) {
    if (auto st_now = base::Stat(lock)) out.age_sec = ageSeconds(st_now->mtime);
    out.busy = lockBusyErr{.Reason = "git_process_running", .Pids = {}, .AgeSec = out.age_sec};
    return out;
  }
  if (auto r = base::Remove(lock); !r && !Is(r.error(), ErrNotExist)) {
    out.error = r.error();
    return out;
  }
  publishGitEvent(folder, "lock");
  out.removed = true;
  return out;
}

void setLockWaitLimit(base::Duration limit) { g_lock_wait_ns.store(limit.count()); }
void setProbeLimit(base::Duration limit) { g_probe_ns.store(limit.count()); }

// Looks again after each pause until the lock goes, proves stale, cannot be checked or outlasts
// the limit. In the last two cases the lock comes back with an empty message, for the caller to
// deal with.
Settled settleIndexLock(const Context& ctx, std::string_view folder) {
  const base::Time start = base::Time::Now();
  auto words = [](base::Duration d) {
    // At least one second is named, so a wait of 300 ms reads "1 second" and not "0 seconds".
    int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return humanAge(std::max<int64_t>(s, 1));
  };
  std::optional<LockInfo> info = lockNow(ctx, folder);
  if (!info) return {};
  // The limit counts from after the first look, so the time that process check took is not charged
  // to the wait.
  const base::Time first = base::Time::Now();
  const base::Duration limit(g_lock_wait_ns.load());
  while (!info->ProcessCheckFailed) {
    if (!info->GitProcessRunning && info->AgeSec > kStaleAfterSec) {
      ClearOutcome c = clearIndexLock(ctx, folder);
      if (c.removed) {
        return {.message = "Removed a leftover " + info->Path + " (" + humanAge(c.age_sec) +
                           " old, no git was running).",
                .lock = std::nullopt};
      }
      // Nothing was removed, so the earlier `info` may be out of date. If clearing met no obstacle
      // and the lock is gone now, its owner released it during the check, which the message below
      // says.
      std::optional<LockInfo> again = lockNow(ctx, folder);
      if (c.busy || c.error || again) return {.message = "", .lock = again};
      return {.message = "Waited " + words(base::Time::Now().Sub(start)) + " for " + info->Path +
                         " to be released while checking it.",
              .lock = std::nullopt};
    }
    // Tested before the pause, so a limit of 0 gives a single look with no wait. A pause and a
    // check begun just inside the limit still run past it.
    if (base::Time::Now().Sub(first) >= limit) break;
    if (ctx.WaitFor(700ms)) break;
    info = lockNow(ctx, folder);
    if (!info) {
      return {.message = "Waited " + words(base::Time::Now().Sub(first)) +
                         " for another git in this repository to finish.",
              .lock = std::nullopt};
    }
  }
  return {.message = "", .lock = info};
}

std::string plural(int64_t n, std::string_view word) {
  if (n == 1) return "1 " + std::string(word);
  return std::to_string(n) + " " + std::string(word) + "s";
}

// The largest unit is tried first, and each starts at two of itself: 119 gives "119 seconds", 120
// "2 minutes", 7199 "119 minutes", 7200 "2 hours" and 172800 "2 days".
std::string humanAge(int64_t s) {
  if (s >= 48 * 3600) return plural(s / 86400, "day");
  if (s >= 2 * 3600) return plural(s / 3600, "hour");
  if (s < 120) return plural(s, "second");
  return plural(s / 60, "minute");
}

// A `worktree` line opens a record, and the lines after it fill the last one opened. The empty
// strings between records match no case and are skipped.
std::vector<WorktreeInfo> parseWorktreeList(std::string_view out) {
  std::vector<WorktreeInfo> list;
  // The length must be given: built from the literal alone, the view would end at the NUL and be
  // empty.
  for (const auto& line : base::Split(out, std::string_view("\0", 1))) {
    if (base::HasPrefix(line, "worktree ")) {
      WorktreeInfo w;
      w.Path = line.substr(9);
      list.push_back(std::move(w));
      continue;
    }
    if (list.empty()) continue;
    WorktreeInfo& w = list.back();
    if (base::HasPrefix(line, "HEAD ")) {
      w.Head = line.substr(5);
    } else if (base::HasPrefix(line, "branch ")) {
      // Just the leading part is cut, so refs/heads/feature/x becomes feature/x.
      w.Branch = std::string(base::TrimPrefix(std::string_view(line).substr(7), "refs/heads/"));
    } else if (line == "detached") {
      w.Detached = true;
    } else if (line == "bare") {
      w.Bare = true;
    } else if (line == "locked" || base::HasPrefix(line, "locked ")) {
      w.Locked = true;
    } else if (line == "prunable" || base::HasPrefix(line, "prunable ")) {
      w.Prunable = true;
    }
  }
  // Done at the end and not when the line is read: a record skipped there would have its HEAD and
  // branch lines written into the one before it.
  std::erase_if(list, [](const WorktreeInfo& w) { return w.Path.empty(); });
  return list;
}

Result<std::vector<WorktreeInfo>> worktreeList(const Context& ctx, std::string_view folder) {
  gitrun::Text out = gitrun::gitOut(ctx, folder, gitrun::kDefaultTimeout, kWorktreeListArgs);
  if (!out) return Fail(*out.error);
  return parseWorktreeList(out.text);
}

}  // namespace qvl::gitrepo
