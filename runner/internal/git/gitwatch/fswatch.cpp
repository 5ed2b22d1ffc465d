/*
 * Puts folder changes, wake-ups and closing behind one blocking wait, built on an inotify queue
 * and an eventfd. Add and Remove keep a map from watch number to folder path in step with the
 * system's watches; Next polls both descriptors, reads the raw records and uses the map to name
 * what changed. Threads share that map under a mutex, while closing is an atomic flag that Next
 * checks before and after it sleeps. Outside Linux, New fails and the rest are stubs.
 */
#include "runner/internal/git/gitwatch/fswatch.hpp"

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>

#if defined(__linux__)
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include "platform/base/files.hpp"

namespace qvl::gitwatch {

#if defined(__linux__)

struct FsWatcher::Impl {
  int ifd = -1;
  int wake_fd = -1;
  std::atomic<bool> closed{false};
  std::mutex mu;  // guards dirs
  std::map<int, std::string> dirs;
};

FsWatcher::FsWatcher(int ifd, int wake_fd) : impl_(std::make_unique<Impl>()) {
  impl_->ifd = ifd;
  impl_->wake_fd = wake_fd;
}

FsWatcher::~FsWatcher() {
  // The descriptors are closed here and not in Close, so a Next still returning in another thread
  // after Close never polls a number the system has handed out again.
  if (impl_->ifd >= 0) ::close(impl_->ifd);
  if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
}

Result<std::unique_ptr<FsWatcher>> FsWatcher::New() {
  const int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) return Fail(ErrnoError("inotify_init1", errno));
  const int wfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wfd < 0) {
    const int e = errno;
    ::close(ifd);
    return Fail(ErrnoError("eventfd", e));
  }
  return std::unique_ptr<FsWatcher>(new FsWatcher(ifd, wfd));
}

Result<int> FsWatcher::Add(std::string_view dir) {
  const std::string d(dir);
  const int wd = ::inotify_add_watch(impl_->ifd, d.c_str(),
                                     IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                         IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
  if (wd < 0) return Fail(ErrnoError("inotify_add_watch", d, errno));
  std::lock_guard lock(impl_->mu);
  impl_->dirs[wd] = d;
  return wd;
}

Result<> FsWatcher::Remove(int id) {
  // The bookkeeping goes first: events of the watch that are still queued,
  // and the system's own notice that it is gone, then name no folder and
  // are passed over. The system does not hand a removed watch's number to
  // a new watch soon, so none of them is taken for another folder's.
  std::lock_guard lock(impl_->mu);
  if (impl_->dirs.erase(id) == 0) return Ok();
  // EINVAL: the system dropped the watch itself (its folder went) and its
  // notice is still queued.
  if (::inotify_rm_watch(impl_->ifd, id) < 0 && errno != EINVAL) return Fail(ErrnoError("inotify_rm_watch", errno));
  return Ok();
}

WaitResult FsWatcher::Next(base::Duration timeout, std::vector<FsEvent>& out) {
  if (impl_->closed.load()) return WaitResult::kClosed;
  struct pollfd fds[2] = {{impl_->ifd, POLLIN, 0}, {impl_->wake_fd, POLLIN, 0}};
  int ms = -1;
  if (timeout.count() >= 0) {
    ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
    // A wait of 0.4 ms rounds down to 0, which would make poll return at once and the caller spin
    // until its deadline; 1 ms sleeps past it.
    if (ms == 0 && timeout.count() > 0) ms = 1;
  }
  const int n = ::poll(fds, 2, ms);
  if (impl_->closed.load()) return WaitResult::kClosed;
  if (n == 0) return WaitResult::kTimeout;
  if (n < 0) return WaitResult::kTimeout;  // EINTR: the caller looks at its deadline again
  bool woken = false;
  if (fds[1].revents & POLLIN) {
    uint64_t v = 0;
    // One read sets the eventfd's counter back to zero and the next fails with EAGAIN, which ends
    // the loop. A counter left standing would make each later poll return at once.
    while (::read(impl_->wake_fd, &v, sizeof v) > 0) {
    }
    woken = true;
  }
  bool any = false;
  if (fds[0].revents & POLLIN) {
    alignas(struct inotify_event) char buf[16 * 1024];
    while (true) {
      const ssize_t len = ::read(impl_->ifd, buf, sizeof buf);
      if (len <= 0) break;
      std::lock_guard lock(impl_->mu);
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(struct inotify_event)) <= len;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        // An overflow record has watch number -1 and would be passed over by the lookup below, so
        // it is tested first.
        if (ev->mask & IN_Q_OVERFLOW) {
          out.push_back(FsEvent{.path = {}, .written = false, .lost = true});
          any = true;
          continue;
        }
        auto it = impl_->dirs.find(ev->wd);
        if (it == impl_->dirs.end()) continue;
        if (ev->mask & IN_IGNORED) {
          impl_->dirs.erase(it);
          continue;
        }
        std::string path = it->second;
        // A record about the folder itself has no name and keeps the folder's path; one named HEAD
        // in /r/.git becomes /r/.git/HEAD.
        if (ev->len > 0 && ev->name[0] != '\0') path = base::Join(path, std::string_view(ev->name));
        const bool written = (ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0;
        out.push_back(FsEvent{.path = std::move(path), .written = written, .lost = false});
        any = true;
      }
    }
  }
  // Events win over a wake-up seen in the same poll, and that wake-up is already drained, so a
  // caller has to recheck its own state after kEvents too.
  if (any) return WaitResult::kEvents;
  return woken ? WaitResult::kWoken : WaitResult::kTimeout;
}

void FsWatcher::Wake() {
  const uint64_t one = 1;
  (void)!::write(impl_->wake_fd, &one, sizeof one);
}

void FsWatcher::Close() {
  // The flag is set before the wake-up, so the poll it ends finds the watcher closed; nothing sets
  // the flag back.
  impl_->closed.store(true);
  Wake();
}

#else

struct FsWatcher::Impl {};
FsWatcher::FsWatcher(int, int) : impl_(std::make_unique<Impl>()) {}
FsWatcher::~FsWatcher() = default;
Result<std::unique_ptr<FsWatcher>> FsWatcher::New() {
  return Fail(Error("file change notifications are not available on this system"));
}
Result<int> FsWatcher::Add(std::string_view) { return Fail(Error("not available on this system")); }
Result<> FsWatcher::Remove(int) { return Ok(); }
WaitResult FsWatcher::Next(base::Duration, std::vector<FsEvent>&) { return WaitResult::kClosed; }
void FsWatcher::Wake() {}
void FsWatcher::Close() {}

#endif

}  // namespace qvl::gitwatch
