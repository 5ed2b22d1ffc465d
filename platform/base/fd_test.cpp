/*
 * Follows real descriptors on /dev/null through the scopes, moves, releases and resets of `Fd`,
 * asking the kernel after each step whether the number is still open.
 */
#include "platform/base/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace qvl::base {
namespace {

// Only EBADF means closed. The kernel reuses the lowest free number, so a descriptor opened
// between the close and this check could make a closed one look open.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int OpenNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(Fd, ClosesWhenItGoesOutOfScope) {
  int raw = OpenNull();
  ASSERT_GE(raw, 0);
  {
    Fd fd(raw);
    EXPECT_TRUE(fd);
    EXPECT_EQ(fd.get(), raw);
  }
  EXPECT_FALSE(IsOpen(raw));
}

TEST(Fd, MovesOwnershipAndClosesOnlyOnce) {
  int raw = OpenNull();
  ASSERT_GE(raw, 0);
  Fd a(raw);
  Fd b(std::move(a));
  EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(b.get(), raw);
  // Opened while `raw` is still open, so the two numbers differ and each can be checked by itself.
  int other = OpenNull();
  ASSERT_GE(other, 0);
  Fd c(other);
  c = std::move(b);  // the descriptor c held is closed, raw moves in
  EXPECT_FALSE(IsOpen(other));
  EXPECT_TRUE(IsOpen(raw));
  EXPECT_EQ(c.get(), raw);
}

TEST(Fd, ReleaseKeepsTheDescriptorOpen) {
  int raw = OpenNull();
  ASSERT_GE(raw, 0);
  {
    Fd fd(raw);
    EXPECT_EQ(fd.release(), raw);
    EXPECT_FALSE(fd);
  }
  // After `release` the destructor had nothing to close; the test owns `raw` again and has to
  // close it.
  EXPECT_TRUE(IsOpen(raw));
  ::close(raw);
}

TEST(Fd, ResetAndCloseReleaseTheOldDescriptor) {
  int first = OpenNull();
  int second = OpenNull();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  Fd fd(first);
  fd.Reset(second);
  EXPECT_FALSE(IsOpen(first));
  EXPECT_EQ(fd.get(), second);
  fd.Reset(second);  // taking the same descriptor again must not close it
  EXPECT_TRUE(IsOpen(second));
  // `Close` empties the object before it returns, which is why the second call below finds nothing
  // and answers 0.
  EXPECT_EQ(fd.Close(), 0);
  EXPECT_FALSE(IsOpen(second));
  EXPECT_FALSE(fd);
  EXPECT_EQ(fd.Close(), 0);  // nothing held
  Fd none;
  EXPECT_EQ(none.get(), -1);
}

}  // namespace
}  // namespace qvl::base
