/*
 * Opens a lock file or a folder, waits in `lockOpened` for its exclusive flock, and wraps the
 * descriptor in a `FileLock`. The lock lives as long as that descriptor, so closing it is what
 * releases the lock.
 */
#include "platform/base/filelock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/base/beneath.hpp"
#include "platform/base/nul_path.hpp"

namespace qvl::base {

namespace {

// Owns `fd` by value, so a failed lock closes it on return. The wait has no time limit, and a
// signal only restarts it.
Result<Fd> lockOpened(Fd fd, const std::string& path) {
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(ErrnoError("flock", path, errno));
  return fd;
}

}  // namespace

Result<FileLock> LockFile(const std::string& path, mode_t mode) {
  // Only a regular file: a FIFO put in its place would block the open.
  auto opened = OpenWrite(path, O_RDWR | O_CREAT, mode);
  if (!opened) return Fail(opened.error());
  auto locked = lockOpened(std::move(*opened), path);
  if (!locked) return Fail(locked.error());
  return FileLock(std::move(*locked));
}

Result<FileLock> LockFolder(const std::string& path) {
  // `c_str()` would end at an embedded NUL, and the open would then reach another, shorter path.
  if (auto bad = NulInPath("open", path)) return Fail(std::move(*bad));
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError("open", path, errno));
  auto locked = lockOpened(std::move(fd), path);
  if (!locked) return Fail(locked.error());
  return FileLock(std::move(*locked));
}

}  // namespace qvl::base
