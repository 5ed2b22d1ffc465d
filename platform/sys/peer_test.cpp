#include "platform/sys/peer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/fd.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::sys::peer {
namespace {

using namespace std::chrono_literals;

base::Fd listener(uint16_t* port) {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd.get(), 16), 0);
  socklen_t len = sizeof a;
  EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  if (port != nullptr) *port = ntohs(a.sin_port);
  return fd;
}

base::Fd dial(uint16_t port) {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

TEST(Peer, BothEndsOfALoopbackConnectionAreOurs) {
  uint16_t port = 0;
  auto l = listener(&port);
  auto c = dial(port);
  base::Fd s(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(s);
  for (int fd : {s.get(), c.get()}) {
    auto uid = TCPPeerUid(fd);
    ASSERT_TRUE(uid) << uid.error().Message();
    EXPECT_EQ(*uid, ::geteuid());
  }
}

// The answer is the same past ten thousand other sockets: the lookup is of
// the one connection, not a reading of the machine's socket table.
TEST(Peer, ManyOtherSocketsDoNotHideTheConnection) {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  constexpr rlim_t kNeed = 10'300;
  if (rl.rlim_max < kNeed) GTEST_SKIP() << "the open-file limit is below " << kNeed;
  const rlimit was = rl;
  rl.rlim_cur = kNeed;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  {
    std::vector<base::Fd> others;
    for (int i = 0; i < 10'100; ++i) others.push_back(listener(nullptr));
    uint16_t port = 0;
    auto l = listener(&port);
    auto c = dial(port);
    base::Fd s(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(s);
    auto uid = TCPPeerUid(s.get());
    ASSERT_TRUE(uid) << uid.error().Message();
    EXPECT_EQ(*uid, ::geteuid());
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
}

TEST(Peer, AConnectionFromAnotherUserNamesThatUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/python3", X_OK) != 0) {
    GTEST_SKIP() << "no setpriv or python3";
  }
  uint16_t port = 0;
  auto l = listener(&port);
  // nobody dials in and holds the connection until its input ends.
  proc::Command cmd;
  cmd.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
              "import socket,sys\ns=socket.create_connection(('127.0.0.1'," + std::to_string(port) +
                  "))\nsys.stdin.read()\n"};
  proc::StartOptions opts;
  opts.stdin_mode = proc::Stdio::kPipe;
  auto child = proc::Start(Context::Background(), cmd, opts);
  ASSERT_TRUE(child) << child.error().Message();
  base::Fd s(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(s);
  auto uid = TCPPeerUid(s.get());
  child->CloseStdin();
  (void)child->Wait();
  ASSERT_TRUE(uid) << uid.error().Message();
  EXPECT_EQ(*uid, 65534u);
}

TEST(Peer, WhatIsNotAConnectedTCPSocketIsAnError) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::Fd a(sv[0]), b(sv[1]);
  EXPECT_FALSE(TCPPeerUid(a.get()));
  auto l = listener(nullptr);
  EXPECT_FALSE(TCPPeerUid(l.get()));  // listening, no peer
  EXPECT_FALSE(TCPPeerUid(-1));
}

}  // namespace
}  // namespace qvl::sys::peer
