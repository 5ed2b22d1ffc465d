#include "platform/base/readpieces.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

namespace qvl::base {

Result<> ReadPieces(int fd, std::string_view what, const std::function<Result<>(std::string_view piece)>& take) {
  std::vector<char> buf(size_t{64} << 10);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", what, errno));
    }
    if (n == 0) return Ok();
    if (auto r = take(std::string_view(buf.data(), static_cast<size_t>(n))); !r) return r;
  }
}

}  // namespace qvl::base
