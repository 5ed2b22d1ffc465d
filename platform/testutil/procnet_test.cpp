#include "platform/testutil/procnet.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <set>
#include <string>

namespace qvl::testutil {
namespace {

// Writes `owner` as the process that took `port`.
void NoteOwner(int port, const std::string& owner) {
  std::ofstream("/tmp/qvl-test-ports/" + std::to_string(port), std::ios::trunc) << owner;
}

TEST(FreePort, HandsOutEachPortOnceAmongTheProgramsThatRun) {
  std::set<int> seen;
  for (int i = 0; i < 20; ++i) {
    const int port = FreePort();
    ASSERT_GT(port, 0);
    EXPECT_LT(port, 32768) << "a port the kernel could hand out for port 0 or a connection";
    EXPECT_TRUE(seen.insert(port).second) << port << " was handed out twice";
    EXPECT_FALSE(ClaimPort(port)) << port << " is taken already";
  }
  const int port = *seen.begin();

  // Another test program, here a child, is not handed this one's ports.
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) ::_exit(ClaimPort(port) ? 1 : 0);
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other program took " << port;

  // Taken by another program that still runs (the one that started this
  // test): left to it.
  NoteOwner(port, std::to_string(::getppid()));
  EXPECT_FALSE(ClaimPort(port));

  // Taken by a program that has ended, or noted badly: free again.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  for (const std::string& owner : {std::to_string(child), std::string(), std::string("junk")}) {
    NoteOwner(port, owner);
    EXPECT_TRUE(ClaimPort(port)) << "owner \"" << owner << "\"";
    EXPECT_FALSE(ClaimPort(port)) << "owner \"" << owner << "\"";
  }
}

// Each helper holds the port it gives: another socket cannot bind it while
// the helper's socket is open.
TEST(LoopbackPorts, EachHoldsThePortItGives) {
  const auto bindable = [](int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool bound = BindLoopback(fd, port) == port;
    ::close(fd);
    return bound;
  };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int free = FreePort();
  ASSERT_GT(free, 0);
  EXPECT_EQ(BindLoopback(fd, free), free);
  EXPECT_FALSE(bindable(free));
  ::close(fd);
  EXPECT_TRUE(bindable(free));

  int listening = 0;
  const int ln = ListenLoopback(4, &listening);
  ASSERT_GE(ln, 0);
  ASSERT_GT(listening, 0);
  EXPECT_FALSE(bindable(listening));
  ::close(ln);

  RefusedPort refused;
  ASSERT_GT(refused.port(), 0);
  EXPECT_FALSE(bindable(refused.port()));
}

}  // namespace
}  // namespace qvl::testutil
