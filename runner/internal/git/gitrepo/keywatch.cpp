#include "runner/internal/git/gitrepo/keywatch.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#if defined(__linux__)
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "platform/base/time.hpp"

namespace qvl::gitrepo {

namespace {

// The most repositories (and folders) whose keys are watched; past it keys
// are read. Each takes up to eight of the user's change watches, which the
// person's own tools (editors, file watchers) draw on too.
constexpr size_t kMaxRepos = 128;

// Identity of a folder's `.git` entry: a new or moved one is another
// repository (or none), whatever was watched before.
struct Entry {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t mtime_ns = 0;
  bool ok = false;
  bool dir = false;
  bool operator==(const Entry&) const = default;
};

struct Repo {
  bool armed = false;
  bool changed = true;
  uint64_t epoch = 0;
  // Moves with every change reported, and with every new reading.
  uint64_t generation = 0;
  std::string ref;
  std::string key;
  Entry dotgit;
};

using Clock = std::chrono::steady_clock;

struct State {
  std::mutex mu;
  int ifd = -1;
  // When the notice instance may next be asked for, after one was refused.
  Clock::time_point next_init{};
  // Stand-ins for the kernel's call and the clock (tests); empty: the real ones.
  std::function<int()> init;
  std::function<Clock::time_point()> now;
  std::map<int, std::set<std::string>> repos_of;  // watch -> repository folders
  std::map<std::string, Repo, std::less<>> repos;
  // The last reading's number, for every repository: an entry dropped and
  // made again never takes the number of a reading begun before.
  uint64_t epochs = 0;
  std::atomic<uint64_t> answered{0};
};

State& state() {
  static State s;
  return s;
}

#if defined(__linux__)

// Asks for the notice instance when none is held and the last refusal is
// old enough. Under the state's lock.
void ensureInstance(State& s) {
  if (s.ifd >= 0) return;
  const Clock::time_point now = s.now ? s.now() : Clock::now();
  if (now < s.next_init) return;
  s.ifd = s.init ? s.init() : ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (s.ifd < 0) s.next_init = now + KeyWatch::kInitRetry;
}

Entry entryOf(std::string_view folder) {
  struct stat st {};
  if (::lstat((std::string(folder) + "/.git").c_str(), &st) != 0) return {};
  return Entry{.dev = st.st_dev,
               .ino = st.st_ino,
               .mtime_ns = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).UnixNano(),
               .ok = true,
               .dir = S_ISDIR(st.st_mode)};
}

// File systems whose every change is made, and so reported, by this
// kernel: local disks and memory.
bool trusted(const std::string& dir) {
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // xfs
    case 0x9123683EUL:  // btrfs
    case 0x01021994UL:  // tmpfs
    case 0xF2F52010UL:  // f2fs
      return true;
    default:
      return false;
  }
}

// Reads every notice queued so far and marks the repositories they touch.
// Under the state's lock.
void drain(State& s) {
  if (s.ifd < 0) return;
  alignas(struct inotify_event) char buf[16384];
  while (true) {
    const ssize_t n = ::read(s.ifd, buf, sizeof buf);
    if (n <= 0) return;  // EAGAIN: nothing more
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        for (auto& [folder, repo] : s.repos) {
          repo.changed = true;
          ++repo.generation;
        }
        continue;
      }
      auto it = s.repos_of.find(ev->wd);
      if (it == s.repos_of.end()) continue;
      for (const auto& folder : it->second) {
        if (auto r = s.repos.find(folder); r != s.repos.end()) {
          r->second.changed = true;
          ++r->second.generation;
        }
      }
      // The folder went: its watch is gone with it. A repository left with
      // no watch at all was removed (or its git folders were): its entry
      // goes too, or the removed ones would fill the table for good and no
      // repository made after them would be watched again.
      if (ev->mask & IN_IGNORED) {
        const std::set<std::string> folders = std::move(it->second);
        s.repos_of.erase(it);
        for (const auto& folder : folders) {
          const bool watched = std::any_of(s.repos_of.begin(), s.repos_of.end(),
                                           [&](const auto& w) { return w.second.contains(folder); });
          if (!watched) s.repos.erase(folder);
        }
      }
    }
  }
}

#endif

}  // namespace

KeyWatch& KeyWatch::Default() {
  static KeyWatch w;
  return w;
}

uint64_t KeyWatch::Answered() const { return state().answered.load(); }

void KeyWatch::SetInstanceForTest(std::function<int()> init,
                                  std::function<std::chrono::steady_clock::time_point()> now) {
  State& s = state();
  std::lock_guard lock(s.mu);
#if defined(__linux__)
  if (s.ifd >= 0) ::close(s.ifd);
#endif
  s.ifd = -1;
  s.next_init = {};
  s.repos_of.clear();
  s.repos.clear();
  s.init = std::move(init);
  s.now = std::move(now);
}

#if defined(__linux__)

bool KeyWatch::Reading::Watch(const std::string& dir) {
  State& s = state();
  if (!trusted(dir)) {
    whole = false;
    return false;
  }
  std::lock_guard lock(s.mu);
  const int wd = s.ifd < 0 ? -1
                           : ::inotify_add_watch(s.ifd, dir.c_str(),
                                                 IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO |
                                                     IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF |
                                                     IN_ONLYDIR);
  if (wd < 0) {
    whole = false;
    return false;
  }
  s.repos_of[wd].insert(folder);
  wds.push_back(wd);
  return true;
}

namespace {

// The repository of `folder` when its watch holds and nothing changed.
// Under the state's lock. A `.git` folder that is replaced or removed is
// reported by its own watch; a `.git` file (a linked worktree's, naming its
// git folder) lies outside what is watched and is looked at again.
const Repo* quiet(State& s, std::string_view folder, bool drained) {
  if (!drained) drain(s);
  auto it = s.repos.find(folder);
  if (it == s.repos.end()) return nullptr;
  const Repo& r = it->second;
  if (!r.armed || r.changed) return nullptr;
  if (!r.dotgit.dir && !(entryOf(folder) == r.dotgit)) return nullptr;
  return &r;
}

}  // namespace

std::optional<std::string> KeyWatch::Unchanged(std::string_view folder, std::string_view ref, bool drained) {
  State& s = state();
  std::lock_guard lock(s.mu);
  const Repo* r = quiet(s, folder, drained);
  if (r == nullptr || r->ref != ref) return std::nullopt;
  s.answered.fetch_add(1);
  return r->key;
}

std::optional<uint64_t> KeyWatch::Quiet(std::string_view folder, bool drained) {
  State& s = state();
  std::lock_guard lock(s.mu);
  const Repo* r = quiet(s, folder, drained);
  if (r == nullptr) return std::nullopt;
  return r->generation;
}

void KeyWatch::Drain() {
  State& s = state();
  std::lock_guard lock(s.mu);
  drain(s);
}

KeyWatch::Reading KeyWatch::Begin(std::string_view folder, std::string_view ref) { return begin(folder, ref, true); }

KeyWatch::Reading KeyWatch::BeginFolder(std::string_view folder) { return begin(folder, "", false); }

KeyWatch::Reading KeyWatch::begin(std::string_view folder, std::string_view ref, bool repository) {
  State& s = state();
  Reading rd;
  rd.folder = std::string(folder);
  rd.ref = std::string(ref);
  // A plain folder has no `.git` entry to tell it from another: it is
  // known by its watch alone.
  const Entry now = repository ? entryOf(folder) : Entry{.ok = true, .dir = true};
  std::lock_guard lock(s.mu);
  ensureInstance(s);
  drain(s);
  auto it = s.repos.find(folder);
  if (it == s.repos.end()) {
    if (s.ifd < 0 || s.repos.size() >= kMaxRepos) return rd;
    it = s.repos.emplace(rd.folder, Repo{}).first;
  }
  Repo& r = it->second;
  r.armed = false;
  r.changed = false;
  r.dotgit = now;
  ++r.generation;
  r.epoch = ++s.epochs;
  rd.epoch = r.epoch;
  rd.whole = now.ok;
  return rd;
}

void KeyWatch::Store(const Reading& rd, const std::string& key) {
  if (!rd.whole || rd.epoch == 0 || key.empty()) return;
  State& s = state();
  std::lock_guard lock(s.mu);
  drain(s);
  auto it = s.repos.find(rd.folder);
  if (it == s.repos.end()) return;
  Repo& r = it->second;
  // A change reported during the reading may or may not be in it: the
  // next key is read again.
  if (r.epoch != rd.epoch || r.changed) return;
  r.armed = true;
  r.ref = rd.ref;
  r.key = key;
}

#else

bool KeyWatch::Reading::Watch(const std::string&) {
  whole = false;
  return false;
}
std::optional<std::string> KeyWatch::Unchanged(std::string_view, std::string_view, bool) { return std::nullopt; }
std::optional<uint64_t> KeyWatch::Quiet(std::string_view, bool) { return std::nullopt; }
void KeyWatch::Drain() {}
KeyWatch::Reading KeyWatch::Begin(std::string_view folder, std::string_view ref) { return begin(folder, ref, true); }
KeyWatch::Reading KeyWatch::BeginFolder(std::string_view folder) { return begin(folder, "", false); }
KeyWatch::Reading KeyWatch::begin(std::string_view folder, std::string_view ref, bool) {
  return Reading{.folder = std::string(folder), .ref = std::string(ref)};
}
void KeyWatch::Store(const Reading&, const std::string&) {}

#endif

}  // namespace qvl::gitrepo
