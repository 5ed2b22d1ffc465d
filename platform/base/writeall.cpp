#include "platform/base/writeall.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>

#include "platform/base/beneath.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/readat.hpp"

namespace qvl::base {

namespace {

// The number a write loop gives for a descriptor that took nothing.
constexpr int kTookNothing = -1;

// Waits until `fd` takes more: 0, or the errno of a failed wait.
int waitWritable(int fd) {
  pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Writes all of `data`: 0, the errno of the failed write, or kTookNothing.
// A descriptor that is non-blocking (a standard output whose pipe or
// terminal another program set so, shared with it) is waited on when full,
// as a blocking one waits inside the write: giving up there would leave
// the reader with the first part of a line and never the rest.
int writeOut(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (const int err = waitWritable(fd); err != 0) return err;
        continue;
      }
      return errno;
    }
    // A descriptor that takes nothing would hold the loop for ever.
    if (n == 0) return kTookNothing;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

Result<> WriteAll(int fd, std::string_view data, std::string_view what) {
  const int err = writeOut(fd, data);
  if (err == kTookNothing) return Fail(Errorf("write {}: short write", what));
  if (err != 0) return Fail(ErrnoError("write", what, err));
  return Ok();
}

int WriteAllOrErrno(int fd, std::string_view data) {
  const int err = writeOut(fd, data);
  return err == kTookNothing ? EIO : err;
}

Result<> OverwriteInPlace(int fd, std::string_view data, std::string_view what) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat", what, errno));
  // Only the bytes the new content covers can be lost to a write cut
  // short; what lies beyond stays untouched until the final cut.
  const off_t size = st.st_size;
  std::string old(std::min(static_cast<size_t>(size), data.size()), '\0');
  int err = 0;
  old.resize(ReadAt(fd, old.data(), old.size(), 0, &err));
  if (err != 0) return Fail(ErrnoError("read", what, err));
  if (::lseek(fd, 0, SEEK_SET) != 0) return Fail(ErrnoError("seek", what, errno));
  if (auto r = WriteAll(fd, data, what); !r) {
    if (::lseek(fd, 0, SEEK_SET) == 0 && writeOut(fd, old) == 0) (void)::ftruncate(fd, size);
    return r;
  }
  if (::ftruncate(fd, static_cast<off_t>(data.size())) != 0) return Fail(ErrnoError("truncate", what, errno));
  return Ok();
}

Result<> WriteRegular(const std::string& path, std::string_view data, int flags, mode_t mode, bool sync) {
  const bool replace = (flags & O_TRUNC) != 0;
  auto opened = replace ? base::OpenWrite(path, (flags & ~(O_TRUNC | O_ACCMODE)) | O_RDWR, mode)
                        : base::OpenWrite(path, flags, mode);
  const bool readable = opened.has_value();
  if (replace && !opened && Is(opened.error(), ErrPermission)) opened = base::OpenWrite(path, flags, mode);
  if (!opened) return Fail(opened.error());
  base::Fd fd = std::move(*opened);
  if (auto r = replace && readable ? OverwriteInPlace(fd.get(), data, path) : WriteAll(fd.get(), data, path); !r) {
    return r;
  }
  if (sync && ::fsync(fd.get()) != 0) return Fail(ErrnoError("sync", path, errno));
  if (fd.Close() != 0) return Fail(ErrnoError("close", path, errno));
  return Ok();
}

}  // namespace qvl::base
