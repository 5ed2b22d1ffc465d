#include "platform/base/readpieces.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace qvl::base {

Result<> ReadPieces(int fd, std::string_view what, const std::function<Result<>(std::string_view piece)>& take) {
  char buf[size_t{64} << 10];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", what, errno));
    }
    if (n == 0) return Ok();
    if (auto r = take(std::string_view(buf, static_cast<size_t>(n))); !r) return r;
  }
}

}  // namespace qvl::base
