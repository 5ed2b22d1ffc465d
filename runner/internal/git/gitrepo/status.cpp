#include "runner/internal/git/gitrepo/status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/fnv.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/git/gitrepo/keywatch.hpp"
#include "runner/internal/git/gitrepo/lookups.hpp"
#include "runner/internal/git/gitrepo/repo.hpp"
#include "runner/internal/git/gitrepo/table.hpp"

namespace qvl::gitrepo {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxCountedUntracked = 200;
constexpr int64_t kMaxCountedBytes = 512 * 1024;
constexpr base::Duration kFreshFor = 5s;

struct OriginEntry {
  std::string stamp;
  std::string url;
};
LockedTable<OriginEntry>& originCache() {
  static LockedTable<OriginEntry> c;
  return c;
}



}  // namespace

StatusV2 parseStatusV2(std::string_view out) {
  StatusV2 r;
  bool skip_next = false;
  size_t pos = 0;
  while (pos <= out.size()) {
    size_t end = out.find('\0', pos);
    if (end == std::string_view::npos) end = out.size();
    const std::string_view f = out.substr(pos, end - pos);
    pos = end + 1;
    if (skip_next) {
      skip_next = false;
      continue;
    }
    if (f.empty()) {
      if (end == out.size()) break;
      continue;
    }
    auto entry = [&](std::string_view letters, std::string_view path) {
      if (letters.size() != 2) return;
      r.Entries.push_back(PorcelainEntry{.X = letters[0], .Y = letters[1], .Path = std::string(path)});
    };
    if (base::HasPrefix(f, "# branch.oid ")) {
      std::string_view v = f.substr(13);
      if (v != "(initial)") r.Commit = std::string(v);
    } else if (base::HasPrefix(f, "# branch.head ")) {
      std::string_view v = f.substr(14);
      if (v == "(detached)") {
        r.Detached = true;
      } else {
        r.Head = std::string(v);
      }
    } else if (base::HasPrefix(f, "# branch.upstream ")) {
      r.Upstream = std::string(f.substr(18));
    } else if (base::HasPrefix(f, "# branch.ab ")) {
      for (const auto& c : base::Fields(f.substr(12))) {
        const bool plus = base::HasPrefix(c, "+");
        const bool minus = base::HasPrefix(c, "-");
        std::string_view digits = c;
        while (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
        auto v = base::ParseInt(digits, 10, 64);
        if (!v) continue;
        if (plus) r.Ahead = *v;
        if (minus) r.Behind = *v;
      }
    } else if (base::HasPrefix(f, "1 ")) {
      auto p = base::SplitNView(f, ' ', 9);
      if (p.size() == 9) entry(p[1], p[8]);
    } else if (base::HasPrefix(f, "2 ")) {
      auto p = base::SplitNView(f, ' ', 10);
      if (p.size() == 10) entry(p[1], p[9]);
      skip_next = true;
    } else if (base::HasPrefix(f, "u ")) {
      auto p = base::SplitNView(f, ' ', 11);
      if (p.size() == 11) entry(p[1], p[10]);
    } else if (base::HasPrefix(f, "? ")) {
      r.Entries.push_back(PorcelainEntry{.X = '?', .Y = '?', .Path = std::string(f.substr(2))});
    }
    if (end == out.size()) break;
  }
  return r;
}

int64_t countLines(const std::string& path) {
  // The path itself, not what a link there leads to: git counts a link by
  // its target's name, and the target may be any file of the machine.
  auto st = base::Lstat(path);
  if (!st || !st->is_regular || st->size > kMaxCountedBytes || st->size == 0) return 0;
  auto data = base::ReadFileLimit(path, kMaxCountedBytes + 1);
  if (!data || data->empty()) return 0;
  const int64_t n = std::count(data->begin(), data->end(), '\n');
  return data->back() == '\n' ? n : n + 1;
}

std::vector<GitChange> changesFromV2(std::string_view folder, const std::vector<PorcelainEntry>& entries,
                                     const gitrun::Numstat& numstat) {
  std::vector<GitChange> out;
  out.reserve(entries.size());
  size_t untracked = 0;
  for (const auto& e : entries) {
    const char x = e.X == '.' ? ' ' : e.X;
    const char y = e.Y == '.' ? ' ' : e.Y;
    GitChange c;
    c.Path = e.Path;
    if (x == 'U' || y == 'U' || (x == 'A' && y == 'A') || (x == 'D' && y == 'D')) {
      c.Status = "C";
    } else if (x == '?') {
      c.Status = "U";
    } else if (x == 'R' || y == 'R') {
      c.Status = "R";
    } else if (x == 'A' || y == 'A') {
      c.Status = "A";
    } else if (x == 'D' || y == 'D') {
      c.Status = "D";
    } else {
      c.Status = "M";
    }
    c.Staged = !(c.Status == "C" || c.Status == "U" || x == ' ');
    if (c.Status == "U") {
      if (untracked < kMaxCountedUntracked) c.Add = countLines(base::Join(folder, e.Path));
      ++untracked;
    } else if (auto it = numstat.find(e.Path); it != numstat.end()) {
      c.Add = it->second.first;
      c.Del = it->second.second;
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::string detachedName(const Context& ctx, std::string_view folder, std::string_view head) {
  if (auto [onto, name] = rebaseNames(ctx, folder); !name.empty()) return name;
  if (!head.empty()) return "detached at " + std::string(head.substr(0, std::min<size_t>(7, head.size())));
  return "HEAD";
}

int64_t mtimeSec(const std::string& path) {
  auto st = base::Stat(path);
  return st ? st->mtime.Unix() : 0;
}

std::string statusRev(std::string_view folder, const Status& s) {
  Status copy = s;
  copy.Rev.clear();
  copy.Stale = false;
  copy.Op.reset();
  if (copy.Lock) {
    copy.Lock = LockInfo{.Path = copy.Lock->Path,
                         .AgeSec = 0,
                         .GitProcessRunning = copy.Lock->GitProcessRunning,
                         .ProcessCheckFailed = false};
  }
  const uint64_t h = base::Fnv1a64(base::Marshal(ToJSON(copy)));
  int64_t i = 0;
  int64_t r = 0;
  if (auto d = gitDirsOf(Context::Background(), folder)) {
    i = mtimeSec(base::Join(d->git, "index"));
    r = std::max(mtimeSec(base::Join(d->common, "packed-refs")), mtimeSec(base::Join(d->common, "refs/heads")));
  }
  return fmt::format("h:{}|i:{}|r:{}|c:{:x}", s.Head, i, r, h);
}

std::string originURL(const Context& ctx, std::string_view folder) {
  std::optional<std::string> st;
  if (auto d = gitDirsOf(ctx, folder)) {
    if (auto info = base::Stat(base::Join(d->common, "config"))) {
      st = std::to_string(info->mtime_unix_nano) + ":" + std::to_string(info->size);
    }
  }
  const std::string key(folder);
  if (st) {
    std::lock_guard lock(originCache().mu);
    if (auto it = originCache().entries.find(key); it != originCache().entries.end() && it->second.stamp == *st) {
      return it->second.url;
    }
  }
  gitrun::Text t = gitrun::gitOut(ctx, folder, gitrun::kDefaultTimeout, {"remote", "get-url", "origin"});
  std::string url = (t && !t.text.empty()) ? redactRemoteURL(t.text) : "local";
  // Kept only as git's own answer: a git that could not be started or
  // asked (no descriptor or process left, the request gone) says nothing
  // of the remote, which is asked again next time.
  if (st && (t || Is(*t.error, gitrun::ErrExitStatus))) {
    std::lock_guard lock(originCache().mu);
    EntryOf(originCache(), key, [] { return OriginEntry{}; }) = OriginEntry{.stamp = *st, .url = url};
  }
  return url;
}

namespace {

// The modification time of `name` in the folder open as `dir`, in Unix
// nanoseconds; 0 when it does not exist. Each look-up walks only the name,
// not the whole path from the root again.
int64_t mtimeAt(int dir, const char* name) {
  struct stat st {};
  if (dir < 0 || ::fstatat(dir, name, &st, 0) != 0) return 0;
  return base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).UnixNano();
}

}  // namespace

namespace {

// The change key of `folder`. With a reading of the key watch, every folder
// whose entries are read is watched first, so that any change after the
// look counts as a change of the key.
std::string readKey(std::string_view folder, std::string_view upstream_ref, KeyWatch::Reading* watch) {
  const auto watched = [&](const std::string& dir) {
    if (watch != nullptr) (void)watch->Watch(dir);
  };
  // A working copy's own `.git` folder without a `commondir` is both its
  // git directories: opened at once, without the general look-up.
  std::string git_path = std::string(folder) + "/.git";
  std::string common_path = git_path;
  base::Fd git(::open(git_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  base::Fd common_own;
  int common = git.get();
  if (!git || ::faccessat(git.get(), "commondir", F_OK, 0) == 0) {
    auto d = gitDirsOf(Context::Background(), folder);
    if (!d) return "";
    git_path = d->git;
    common_path = d->common;
    git = base::Fd(::open(d->git.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    common = git.get();
    if (d->common != d->git) {
      common_own = base::Fd(::open(d->common.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      common = common_own.get();
    }
  }
  watched(git_path);
  if (common_path != git_path) watched(common_path);
  std::string key;
  if (git) {
    base::Fd head(::openat(git.get(), "HEAD", O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    char buf[4096];
    ssize_t n = head ? ::read(head.get(), buf, sizeof buf) : -1;
    if (n > 0) key = base::TrimSpace(std::string_view(buf, static_cast<size_t>(n)));
  }
  const std::string head_text = key;
  key.reserve(key.size() + 256);
  for (const char* name : {"rebase-merge", "rebase-apply"}) {
    if (watch != nullptr && mtimeAt(git.get(), name) != 0) watched(git_path + "/" + name);
  }
  for (const char* name :
       {"index", "index.lock", "MERGE_HEAD", "CHERRY_PICK_HEAD", "REVERT_HEAD", "rebase-merge", "rebase-apply"}) {
    key += "|" + std::to_string(mtimeAt(git.get(), name));
  }
  if (watch != nullptr) {
    // The ref folders' own times move with what is made or removed in
    // them; one that is not there yet is seen being made in `refs`.
    watched(common_path + "/refs");
    for (const char* name : {"refs/heads", "refs/remotes"}) {
      if (mtimeAt(common, name) != 0) watched(common_path + "/" + name);
    }
  }
  for (const char* name : {"packed-refs", "refs/heads", "refs/remotes"}) {
    key += "|" + std::to_string(mtimeAt(common, name));
  }
  key += "|" + std::to_string(mtimeAt(git.get(), "FETCH_HEAD"));
  key += "|" + std::to_string(mtimeAt(common, "FETCH_HEAD"));
  const auto refKey = [&](const std::string& ref) {
    if (watch != nullptr) {
      // The ref's folder, or the nearest one above it that is there: a
      // missing folder (its refs packed away, none made yet) is seen being
      // made in its parent.
      std::string dir = ref;
      while (true) {
        const size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? std::string() : dir.substr(0, slash);
        if (dir.empty() || mtimeAt(common, dir.c_str()) != 0) break;
      }
      watched(dir.empty() ? common_path : common_path + "/" + dir);
    }
    return std::to_string(mtimeAt(common, ref.c_str()));
  };
  if (base::HasPrefix(head_text, "ref: ")) {
    key += "|" + refKey(base::TrimSpace(std::string_view(head_text).substr(5)));
  }
  if (!upstream_ref.empty()) {
    key += "|" + std::string(upstream_ref) + "=" + refKey("refs/remotes/" + std::string(upstream_ref));
  }
  return key;
}

// The change key through the key watch: read from the files only when a
// watched folder reported a change since it was last read, or it is not
// watched at all.
std::string watchedKey(std::string_view folder, std::string_view upstream_ref, bool drained = false) {
  KeyWatch& w = KeyWatch::Default();
  if (auto key = w.Unchanged(folder, upstream_ref, drained)) return *key;
  KeyWatch::Reading reading = w.Begin(folder, upstream_ref);
  std::string key = readKey(folder, upstream_ref, &reading);
  w.Store(reading, key);
  return key;
}

}  // namespace

std::string statusKey(std::string_view folder, std::string_view upstream_ref) {
  return readKey(folder, upstream_ref, nullptr);
}

Result<Status> statusOf(const Context& ctx, std::string_view folder) {
  gitrun::Exec e = gitrun::gitExecEnv(ctx, folder, gitrun::kDefaultTimeout, {},
                                      {"status", "--porcelain=v2", "-z", "--branch", "--untracked-files=all"});
  if (!e) return Fail(*e.error);
  StatusV2 p = parseStatusV2(e.out);
  Status s;
  s.Upstream = originURL(ctx, folder);
  s.UpstreamRef = p.Upstream;
  s.Ahead = p.Ahead;
  s.Behind = p.Behind;
  s.Detached = p.Detached;
  s.State = mergeStateOf(ctx, folder);
  s.Head = p.Commit.substr(0, std::min<size_t>(8, p.Commit.size()));
  s.Branch = p.Detached ? detachedName(ctx, folder, s.Head) : p.Head;
  gitrun::Numstat numstat;
  if (!p.Entries.empty() && !p.Commit.empty()) {
    // The "--" ends the revision: a file called "HEAD" would make it
    // ambiguous, and every change would count no lines.
    auto d = gitrun::gitDiffOut(ctx, folder, {"diff", "--numstat", "HEAD", "--"});
    if (d) numstat = gitrun::parseNumstat(*d);
  }
  s.Changes = changesFromV2(folder, p.Entries, numstat);
  for (const auto& c : s.Changes) {
    if (c.Status == "C") s.Conflicts.push_back(c.Path);
  }
  s.Lock = lockInfo(ctx, folder, true);
  s.Rev = statusRev(folder, s);
  return s;
}

namespace {

// A status through the cache: the shared record, and, when it was served
// during a guarded write, that write (the record is then stale).
struct Cached {
  std::shared_ptr<const Status> status;
  std::optional<GitOp> during;
};

Result<Cached> cachedShared(const Context& ctx, std::string_view folder, const std::shared_ptr<repoState>& st,
                            bool drained = false) {
  int64_t gen = 0;
  std::string ref;
  std::string key;
  int64_t writes_at_start = 0;
  for (;;) {
    gen = treeWriteGeneration();
    {
      std::lock_guard lock(st->mu);
      ref = st->last ? st->last->UpstreamRef : std::string();
    }
    key = watchedKey(folder, ref, drained);

    std::shared_ptr<statusFlight> flight;
    {
      std::unique_lock lock(st->mu);
      writes_at_start = st->writesBegun;
      if (st->op && st->last) return Cached{.status = st->last, .during = st->op};
      if (!st->op && st->last && !key.empty() && key == st->freshKey && gen == st->freshGen &&
          base::Time::Now().Sub(st->freshAt) < kFreshFor) {
        return Cached{.status = st->last, .during = std::nullopt};
      }
      if (st->flight) {
        flight = st->flight;
      } else {
        auto made = std::make_shared<statusFlight>();
        made->writes = writes_at_start;
        made->gen = gen;
        made->key = key;
        st->flight = std::move(made);
      }
    }
    if (!flight) break;

    // Registered before the flight's lock is taken: a context that has
    // already ended runs the callback here and now.
    auto reg = ctx.OnDone([&flight] {
      { std::lock_guard l(flight->mu); }
      flight->cv.notify_all();
    });
    std::unique_lock fl(flight->mu);
    flight->cv.wait(fl, [&] { return flight->done || ctx.Done(); });
    if (!flight->done) return Fail(ctx.Err().value_or(Error(ErrCanceled)));
    const bool began_before =
        flight->writes != writes_at_start || flight->gen != gen || flight->key != key;
    fl.unlock();
    // A computation that began before a write this caller has seen begin
    // or end, or before the key moved, may not show it: its answer is its
    // own callers'. This caller waits for it and looks again, unless the
    // computation is still the one on record (it then is all there is).
    if (began_before) {
      std::lock_guard lock(st->mu);
      if (st->flight != flight) continue;
    }
    if (flight->failed) return Fail(flight->err);
    return Cached{.status = flight->status, .during = std::nullopt};
  }

  std::shared_ptr<statusFlight> mine;
  {
    std::lock_guard lock(st->mu);
    mine = st->flight;
  }
  auto [run_ctx, cancel] = WithTimeout(WithoutCancel(ctx), gitrun::kDefaultTimeout);
  Result<Status> res = statusOf(run_ctx, folder);
  cancel();
  std::shared_ptr<const Status> made = res ? std::make_shared<const Status>(std::move(*res)) : nullptr;
  {
    std::lock_guard lock(st->mu);
    st->flight.reset();
    // A guarded write that began meanwhile, and may have ended already,
    // can have changed what the change key does not see (the working tree,
    // the configuration): the record is answered to its callers but not
    // kept for later ones.
    if (made && !st->op && st->writesBegun == writes_at_start) {
      st->last = made;
      st->freshKey = made->UpstreamRef == ref ? key : watchedKey(folder, made->UpstreamRef);
      st->freshAt = base::Time::Now();
      st->freshGen = gen;
    }
  }
  {
    std::lock_guard fl(mine->mu);
    mine->done = true;
    if (made) {
      mine->status = made;
      mine->failed = false;
    } else {
      mine->err = res.error();
    }
  }
  mine->cv.notify_all();
  if (!made) return Fail(res.error());
  return Cached{.status = std::move(made), .during = std::nullopt};
}

}  // namespace

Result<Status> cachedStatus(const Context& ctx, std::string_view folder) {
  auto c = cachedShared(ctx, folder, repoStateOf(folder));
  if (!c) return Fail(c.error());
  Status s = *c->status;
  if (c->during) {
    s.Stale = true;
    s.Op = std::move(c->during);
  } else {
    s.Op = currentOp(folder);
  }
  return s;
}

Result<StatusBrief> cachedBrief(const Context& ctx, std::string_view real_folder, bool drained) {
  auto c = cachedShared(ctx, real_folder, repoStateOfReal(real_folder), drained);
  if (!c) return Fail(c.error());
  const Status& s = *c->status;
  return StatusBrief{.Branch = s.Branch,
                     .Detached = s.Detached,
                     .Dirty = !s.Changes.empty() || !s.Conflicts.empty(),
                     .Upstream = s.Upstream,
                     .Head = s.Head};
}

}  // namespace qvl::gitrepo
