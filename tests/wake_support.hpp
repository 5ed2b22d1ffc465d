// What the tests of the wake-up packets share: a socket that catches the
// datagrams sent to port 9 (the wake-on-LAN port) on every address of the
// test's network namespace, broadcasts included.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace qvl::e2e {

class PacketCatcher {
 public:
  PacketCatcher() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      error_ = std::string("socket: ") + std::strerror(errno);
      return;
    }
    const int on = 1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(9);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      error_ = std::string("port 9: ") + std::strerror(errno);
    }
  }
  ~PacketCatcher() {
    if (fd_ >= 0) ::close(fd_);
  }
  PacketCatcher(const PacketCatcher&) = delete;
  PacketCatcher& operator=(const PacketCatcher&) = delete;

  // Whether it listens; what failed when it does not.
  [[nodiscard]] bool ok() const { return error_.empty(); }
  [[nodiscard]] const std::string& error() const { return error_; }

  // Up to `n` datagrams, each waited for up to `wait_ms`.
  std::vector<std::string> Receive(size_t n, int wait_ms) {
    std::vector<std::string> got;
    while (got.size() < n) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, wait_ms) != 1) return got;
      char buf[2048];
      const ssize_t len = ::recv(fd_, buf, sizeof buf, 0);
      if (len < 0) return got;
      got.emplace_back(buf, static_cast<size_t>(len));
    }
    return got;
  }

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace qvl::e2e
