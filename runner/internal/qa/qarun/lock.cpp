// The lock of a proof folder: the file `.lock`, made with exclusive create
// while one writer changes the record, so two agents in separate processes
// that add to one proof at the same moment do not lose each other's work;
// the writers of one process take it in turn.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "runner/internal/qa/qarun/qarun.hpp"

namespace qvl::qarun {

namespace {

constexpr auto kLockWait = std::chrono::seconds(5);

// The wait in force: kLockWait unless a caller set another.
std::atomic<int64_t> lock_wait_ms{std::chrono::milliseconds(kLockWait).count()};

std::chrono::milliseconds lockWait() { return std::chrono::milliseconds(lock_wait_ms.load()); }
constexpr auto kLockPoll = std::chrono::milliseconds(50);
constexpr int64_t kLockStaleSeconds = 60;

// The lock file as it stands now, if there is one.
std::optional<struct stat> lockFile(int dir) {
  struct stat st {};
  if (::fstatat(dir, ".lock", &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

// True when the lock file was last modified more than a minute ago: the
// writer that made it died without removing it.
bool stale(const struct stat& st) { return ::time(nullptr) - st.st_mtim.tv_sec > kLockStaleSeconds; }

// Which lock file stands and when its holder last marked it: a change is
// a writer that moves.
std::pair<ino_t, int64_t> mark(const struct stat& st) {
  return {st.st_ino, base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).UnixNano()};
}

// The writers of this process take a folder's lock in the order they
// came: the file is only polled, and a writer that lets it go and at once
// asks again would otherwise take it before the others wake, again and
// again, until their wait runs out.
struct Turns {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::deque<uint64_t>> waiting;  // by folder, first in first
  uint64_t last = 0;
};

Turns& turns() {
  static Turns t;
  return t;
}

// Leaves the folder's line of writers.
void leave(const std::string& key, uint64_t me) {
  Turns& t = turns();
  {
    std::lock_guard lock(t.mu);
    auto it = t.waiting.find(key);
    if (it == t.waiting.end()) return;
    std::erase(it->second, me);
    if (it->second.empty()) t.waiting.erase(it);
  }
  t.cv.notify_all();
}

}  // namespace

Result<std::function<void()>> LockProof(const std::string& root, std::string_view dir) {
  if (!ProofDirOK(dir)) return Failf("proof folder {} is not under {}", base::Quote(dir), kProofDir);
  auto folder = base::MkdirAllBeneath(root, dir, 0755);
  if (!folder) return Fail(folder.error());
  auto held = std::make_shared<base::Fd>(std::move(*folder));
  // A writer gives up only when the proof's lock made no progress for
  // the lock wait: while the line of this process's writers moves, a long line
  // on a slow machine only waits longer; a writer that holds its turn that
  // long (stuck, or another process's) makes the others busy.
  const auto wait = lockWait();
  auto deadline = std::chrono::steady_clock::now() + wait;
  const auto busy = [&] {
    return Failf("the proof {} is busy (another agent is adding a frame): try again", base::Base(dir));
  };
  const std::string key = base::Join(root, dir);
  uint64_t me = 0;
  {
    Turns& t = turns();
    std::unique_lock lock(t.mu);
    me = ++t.last;
    t.waiting[key].push_back(me);
    uint64_t ahead = t.waiting[key].front();
    std::optional<std::pair<ino_t, int64_t>> seen;
    while (t.waiting[key].front() != me) {
      // One look at the lock file serves both questions below, so they
      // speak of the same file. A lock file gone stale is taken over
      // whoever waits before: its writer may have been of this process
      // and be stuck.
      const auto st = lockFile(held->get());
      if (st && stale(*st)) break;
      // The writer ahead counts as moving when the line moves or when it
      // marks the lock file between the slow parts of its work (synced
      // writes, the film): one frame may take seconds on a loaded disk.
      const auto now_held = st ? std::optional(mark(*st)) : std::nullopt;
      if (t.waiting[key].front() != ahead || (seen && now_held && *seen != *now_held)) {
        ahead = t.waiting[key].front();
        deadline = std::chrono::steady_clock::now() + wait;
      }
      if (now_held) seen = now_held;
      if (std::chrono::steady_clock::now() >= deadline) {
        lock.unlock();
        leave(key, me);
        return busy();
      }
      t.cv.wait_for(lock, kLockPoll);
    }
  }
  // This writer's turn: the file, which other processes take too, gets
  // its own wait, which starts again whenever another writer takes the
  // file (a lock file other than the one seen last), as the line of this
  // process's writers does when it moves.
  deadline = std::chrono::steady_clock::now() + wait;
  std::optional<std::pair<ino_t, int64_t>> seen;
  for (;;) {
    const int fd = ::openat(held->get(), ".lock", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                            0644);
    if (fd >= 0) {
      ::close(fd);
      return std::function<void()>([held, key, me] {
        (void)::unlinkat(held->get(), ".lock", 0);
        leave(key, me);
      });
    }
    if (errno != EEXIST) {
      const int e = errno;
      leave(key, me);
      return Fail(ErrnoError("open", std::string(dir) + "/.lock", e));
    }
    if (const auto st = lockFile(held->get())) {
      if (stale(*st)) {
        (void)::unlinkat(held->get(), ".lock", 0);
        continue;
      }
      const std::pair<ino_t, int64_t> now_held = mark(*st);
      if (seen && *seen != now_held) deadline = std::chrono::steady_clock::now() + wait;
      seen = now_held;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      leave(key, me);
      return busy();
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

std::chrono::milliseconds SetProofLockWait(std::chrono::milliseconds wait) {
  return std::chrono::milliseconds(lock_wait_ms.exchange(std::max<int64_t>(wait.count(), 1)));
}

void MarkProofLock(const std::string& root, std::string_view dir) {
  if (!ProofDirOK(dir)) return;
  auto folder = base::OpenBeneath(root, dir, O_RDONLY | O_DIRECTORY);
  if (!folder) return;
  // A mark that fails only lets the others give up sooner, as before.
  (void)::utimensat(folder->get(), ".lock", nullptr, AT_SYMLINK_NOFOLLOW);
}

}  // namespace qvl::qarun
