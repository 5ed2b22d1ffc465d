#include "platform/base/filelock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/base/beneath.hpp"

namespace qvl::base {

Result<FileLock> LockFile(const std::string& path, mode_t mode) {
  // Only a regular file: a FIFO put in its place would block the open.
  auto opened = OpenWrite(path, O_RDWR | O_CREAT, mode);
  if (!opened) return Fail(opened.error());
  int rc;
  do {
    rc = ::flock(opened->get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(ErrnoError("flock", path, errno));
  return FileLock(std::move(*opened));
}

}  // namespace qvl::base
