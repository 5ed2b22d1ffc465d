#include "platform/base/sendall.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/base/fd.hpp"

namespace qvl::base {
namespace {

struct Pair {
  Fd a, b;
};

Pair SocketPair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {Fd(sv[0]), Fd(sv[1])};
}

// Far more than the send buffer holds, so the sender blocks many times
// while the reader drains it.
TEST(SendAll, DeliversEveryByteOfABufferLargerThanTheSocketHolds) {
  Pair p = SocketPair();
  const int small = 4096;
  ASSERT_EQ(::setsockopt(p.a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  std::string got;
  std::thread reader([&] {
    char buf[8192];
    ssize_t n;
    while ((n = ::read(p.b.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(SendAll(p.a.get(), data));
  p.a.Reset();
  reader.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST(SendAll, FailsWithoutSignalOnceThePeerIsGone) {
  Pair p = SocketPair();
  p.b.Reset();
  // SIGPIPE is not ignored here, so a send without MSG_NOSIGNAL ends the test.
  EXPECT_FALSE(SendAll(p.a.get(), "hello"));
}

TEST(SendAll, FailsOnADescriptorThatIsNoSocket) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Fd r(fds[0]), w(fds[1]);
  EXPECT_FALSE(SendAll(w.get(), "hello"));
}

TEST(SendAll, SendsNothingForAnEmptyBuffer) {
  Pair p = SocketPair();
  p.b.Reset();
  // Nothing to send touches no socket, so even a gone peer is no failure.
  EXPECT_TRUE(SendAll(p.a.get(), ""));
}

}  // namespace
}  // namespace qvl::base
