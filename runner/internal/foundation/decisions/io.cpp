#include "runner/internal/foundation/decisions/io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/beneath.hpp"
#include "platform/base/fd.hpp"

namespace qvl::decisions::internal {

Result<> WritePlain(const std::string& path, std::string_view data, mode_t mode, bool sync) {
  // Without blocking, and only into a regular file: this is a working copy,
  // anything can lie there, and a pipe would hold the open until someone
  // read it.
  auto opened = base::OpenWrite(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!opened) return Fail(opened.error());
  base::Fd fd = std::move(*opened);
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (sync && ::fsync(fd.get()) != 0) return Fail(ErrnoError("sync", path, errno));
  if (fd.Close() != 0) return Fail(ErrnoError("close", path, errno));
  return Ok();
}

}  // namespace qvl::decisions::internal
