/*
 * Loops over send, dropping the bytes each call accepted and retrying after a signal, until
 * nothing is left or a call fails.
 */
#include "platform/base/sendall.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

namespace qvl::base {

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace qvl::base
