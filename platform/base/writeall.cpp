#include "platform/base/writeall.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

#include "platform/base/beneath.hpp"
#include "platform/base/fd.hpp"

namespace qvl::base {

namespace {

// The number a write loop gives for a descriptor that took nothing.
constexpr int kTookNothing = -1;

// Writes all of `data`: 0, the errno of the failed write, or kTookNothing.
int writeOut(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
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

Result<> WriteRegular(const std::string& path, std::string_view data, int flags, mode_t mode, bool sync) {
  auto opened = base::OpenWrite(path, flags, mode);
  if (!opened) return Fail(opened.error());
  base::Fd fd = std::move(*opened);
  if (auto r = WriteAll(fd.get(), data, path); !r) return r;
  if (sync && ::fsync(fd.get()) != 0) return Fail(ErrnoError("sync", path, errno));
  if (fd.Close() != 0) return Fail(ErrnoError("close", path, errno));
  return Ok();
}

}  // namespace qvl::base
