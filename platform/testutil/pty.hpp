// A pseudo-terminal for a test of code that needs a real terminal: the test
// types into and reads from `master()`, the code under test gets `slave()`.
//
//   qvl::testutil::Pty pty;
//   ASSERT_TRUE(pty.ok());
//   term::FdWriter tty(pty.slave());
//   ...
//   pty.CloseMaster();  // hangs the terminal up, for a reader that waits for it
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace qvl::testutil {

// Both sides are closed when the object goes, the terminal side first,
// unless a test closed one before.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    if (master_ < 0) return;
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    const char* name = ::ptsname(master_);
    EXPECT_NE(name, nullptr);
    if (name != nullptr) slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(slave_, 0);
  }
  ~Pty() {
    CloseSlave();
    CloseMaster();
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // Whether both sides are open.
  [[nodiscard]] bool ok() const { return master_ >= 0 && slave_ >= 0; }
  [[nodiscard]] int master() const { return master_; }
  [[nodiscard]] int slave() const { return slave_; }
  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  void CloseSlave() {
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

}  // namespace qvl::testutil
