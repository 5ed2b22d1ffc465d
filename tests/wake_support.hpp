// What the tests of the wake-up packets share: a socket that catches the
// datagrams sent to port 9 (the wake-on-LAN port) on every address of the
// test's network namespace, broadcasts included.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qvl::e2e {

class PacketCatcher {
 public:
  PacketCatcher() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    sockaddr_in any{.sin_family = AF_INET, .sin_port = htons(9), .sin_addr = {htonl(INADDR_ANY)}, .sin_zero = {}};
    ok_ = fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0 &&
          ::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
  }
  ~PacketCatcher() {
    if (fd_ >= 0) ::close(fd_);
  }
  PacketCatcher(const PacketCatcher&) = delete;
  PacketCatcher& operator=(const PacketCatcher&) = delete;

  // Whether it listens on port 9.
  [[nodiscard]] bool ok() const { return ok_; }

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
  int fd_;
  bool ok_ = false;
};

}  // namespace qvl::e2e
