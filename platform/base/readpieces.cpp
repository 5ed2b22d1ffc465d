/*
 * Reads a descriptor in three layers: ReadSome gets one piece and waits where it must, ReadPieces
 * loops over it to the end, and ReadLines splits those pieces at line feeds. A line that crosses
 * pieces is gathered in `held` until its line feed comes.
 */
#include "platform/base/readpieces.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace qvl::base {

ssize_t ReadSome(int fd, void* buf, size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // Waits without a time limit; an interrupted wait just goes round to read again.
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return -1;
  }
}

Result<> ReadPieces(int fd, std::string_view what, const std::function<Result<>(std::string_view piece)>& take) {
  char buf[size_t{64} << 10];
  for (;;) {
    const ssize_t n = ReadSome(fd, buf, sizeof buf);
    if (n < 0) return Fail(ErrnoError("read", what, errno));
    if (n == 0) return Ok();
    if (auto r = take(std::string_view(buf, static_cast<size_t>(n))); !r) return r;
  }
}

Result<> ReadLines(int fd, std::string_view what, size_t max_line,
                   const std::function<bool(std::optional<std::string_view> line)>& take) {
  std::string held;
  bool overlong = false;
  bool stopped = false;
  // Hands over the line that ends here (`part` after what is held).
  const auto end = [&](std::string_view part) {
    if (overlong) {
      stopped = !take(std::nullopt);
    } else if (held.empty()) {
      stopped = !take(part);
    } else {
      held.append(part);
      // The view points into `held`, which is cleared right after, so `take` must copy what it
      // keeps.
      stopped = !take(held);
    }
    held.clear();
    overlong = false;
  };
  // Ends ReadPieces early when `take` has had enough; `stopped` is tested before the result, so
  // this error never reaches the caller.
  const Error stop("stop");
  auto read = ReadPieces(fd, what, [&](std::string_view piece) -> Result<> {
    while (!piece.empty()) {
      const size_t nl = piece.find('\n');
      const std::string_view part = piece.substr(0, nl);
      // With a bound of 8, 5 bytes held and 4 more make 9: the held part is dropped and the rest
      // skipped up to the line feed.
      if (!overlong && held.size() + part.size() > max_line) {
        overlong = true;
        held.clear();
      }
      if (nl == std::string_view::npos) {
        if (!overlong) held.append(part);
        break;
      }
      end(part);
      if (stopped) return Fail(stop);
      piece.remove_prefix(nl + 1);
    }
    return Ok();
  });
  if (stopped) return Ok();
  if (!read) return read;
  // The input ended without a line feed, so the line still open is handed over here.
  if (overlong || !held.empty()) end({});
  return Ok();
}

}  // namespace qvl::base
