#include "runner/internal/foundation/decisions/io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qvl::decisions::internal {

Result<> WritePlain(const std::string& path, std::string_view data, mode_t mode, bool sync) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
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
