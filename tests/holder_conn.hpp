// One connection to the shell holder's socket with frames built by hand, so
// the tests speak the wire as a client other than the runner would.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "platform/base/json.hpp"
#include "platform/sys/fdpass.hpp"

namespace qvl {

struct HolderConn {
  int fd = -1;
  explicit HolderConn(const std::string& sock) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::copy(sock.begin(), sock.end(), a.sun_path);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    struct timeval tv {10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  HolderConn(const HolderConn&) = delete;
  HolderConn& operator=(const HolderConn&) = delete;
  ~HolderConn() {
    if (fd >= 0) ::close(fd);
  }
  // A frame: its kind, the payload's length big-endian, the payload.
  static std::string Frame(char kind, const std::string& payload) {
    std::string f(5, '\0');
    f[0] = kind;
    const auto n = static_cast<uint32_t>(payload.size());
    f[1] = static_cast<char>(n >> 24), f[2] = static_cast<char>(n >> 16), f[3] = static_cast<char>(n >> 8),
    f[4] = static_cast<char>(n);
    return f + payload;
  }
  void Send(char kind, const std::string& payload) {
    const std::string f = Frame(kind, payload);
    ASSERT_EQ(::write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
  }
  // As Send, with `pass` attached to the frame's bytes (SCM_RIGHTS).
  void SendPassingFd(char kind, const std::string& payload, int pass) {
    std::string f = Frame(kind, payload);
    sys::FdMessage mh(f.data(), f.size());
    mh.Attach(pass);
    ASSERT_EQ(::sendmsg(fd, mh.Header(), 0), static_cast<ssize_t>(f.size()));
  }
  bool ReadN(char* p, size_t n) {
    for (size_t got = 0; got < n;) {
      ssize_t r = ::read(fd, p + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  // The next frame: kind and payload; kind 0 once the holder closed the
  // connection.
  std::pair<char, std::string> Next() {
    char h[5];
    if (!ReadN(h, 5)) return {0, ""};
    return Rest(h);
  }
  // The next frame as Next() reads it, with the descriptor the holder
  // passed with its first bytes in `*passed` (-1 when none came).
  std::pair<char, std::string> NextTakingFd(int* passed) {
    *passed = -1;
    char h[5];
    sys::FdMessage mh(h, sizeof h);
    const ssize_t r = ::recvmsg(fd, mh.Header(), MSG_CMSG_CLOEXEC | MSG_WAITALL);
    if (r != static_cast<ssize_t>(sizeof h)) return {0, ""};
    *passed = mh.Passed();
    return Rest(h);
  }
  // The frame whose five header bytes `h` were read: its kind and the
  // payload read after them; kind 0 when the connection ends first.
  std::pair<char, std::string> Rest(const char (&h)[5]) {
    const uint32_t n = (static_cast<uint32_t>(static_cast<unsigned char>(h[1])) << 24) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(h[2])) << 16) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(h[3])) << 8) |
                       static_cast<uint32_t>(static_cast<unsigned char>(h[4]));
    std::string p(n, '\0');
    if (n > 0 && !ReadN(p.data(), n)) return {0, ""};
    return {h[0], p};
  }
  // The next control message, past data frames; null at the end.
  base::Json Control() {
    for (;;) {
      auto [k, p] = Next();
      if (k == 0) return base::Json();
      if (k == 'C') return *base::Unmarshal(p);
    }
  }
  // Whether the holder closes this connection (frames still on their way
  // are read past).
  bool Closes() {
    for (int i = 0; i < 1000; ++i) {
      if (Next().first == 0) return true;
    }
    return false;
  }
};

}  // namespace qvl
