// One message over a Unix socket that may carry one descriptor with its
// bytes (SCM_RIGHTS), set up in one place for the sender and the receiver.
//
//   sys::FdMessage m(bytes.data(), bytes.size());
//   m.Attach(fd);
//   ::sendmsg(sock, m.Header(), MSG_NOSIGNAL);
//
//   sys::FdMessage in(buf, sizeof buf);
//   ::recvmsg(sock, in.Header(), MSG_CMSG_CLOEXEC);
//   int got = in.Passed();  // -1 when none came
//
// Nothing here allocates or locks, so a child between fork and exec may use it.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstring>

namespace qvl::sys {

class FdMessage {
 public:
  FdMessage(void* data, size_t len) : iov_{data, len} {
    msg_.msg_iov = &iov_;
    msg_.msg_iovlen = 1;
    msg_.msg_control = control_;
    msg_.msg_controllen = sizeof control_;
  }
  // The header points into the object itself.
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;

  // Sends `fd` along with the bytes.
  void Attach(int fd) {
    cmsghdr* c = CMSG_FIRSTHDR(&msg_);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }

  // The descriptor a received message carried, or -1.
  [[nodiscard]] int Passed() {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg_); c != nullptr; c = CMSG_NXTHDR(&msg_, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
        return fd;
      }
    }
    return -1;
  }

  msghdr* Header() { return &msg_; }

 private:
  iovec iov_;
  alignas(cmsghdr) char control_[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg_{};
};

}  // namespace qvl::sys
