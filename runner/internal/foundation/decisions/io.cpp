#include "runner/internal/foundation/decisions/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace qvl::decisions::internal {

Result<> WritePlain(const std::string& path, std::string_view data, mode_t mode, bool sync) {
  // Without blocking: a pipe in the file's place (this is a working copy,
  // anything can lie there) would hold the open until someone reads it.
  // Only a regular file is written.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0 && errno == ENXIO) return Fail(Error(fmt::format("write {}: not a regular file", path)));
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  if (struct stat st{}; ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Error(fmt::format("write {}: not a regular file", path)));
  }
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Fail(ErrnoError("write", path, e));
    }
    done += static_cast<size_t>(n);
  }
  if (sync && ::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(ErrnoError("sync", path, e));
  }
  if (::close(fd) != 0) return Fail(ErrnoError("close", path, errno));
  return Ok();
}

}  // namespace qvl::decisions::internal
