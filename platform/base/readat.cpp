/*
 * Reads at given offsets with pread, looping until the count is met, the file ends or a read
 * fails; ReadTail turns a size into such an offset.
 */
#include "platform/base/readat.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qvl::base {

size_t ReadAt(int fd, char* into, size_t n, int64_t off, int* err) {
  if (err != nullptr) *err = 0;
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, into + got, n - got, static_cast<off_t>(off + static_cast<int64_t>(got)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && err != nullptr) *err = errno;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

std::string ReadTail(int fd, int64_t size, size_t n) {
  const size_t whole = static_cast<size_t>(std::max<int64_t>(size, 0));
  const size_t want = std::min(whole, n);
  std::string out(want, '\0');
  // Cuts the buffer to what was read: size 14 and n 6 read from offset 8, and a file now 10 bytes
  // long gives 2.
  out.resize(ReadAt(fd, out.data(), want, static_cast<int64_t>(whole - want)));
  return out;
}

}  // namespace qvl::base
