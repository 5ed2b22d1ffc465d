// Waiting on a process by its pidfd, for tests that check what ends when:
// the descriptor turns readable when the process ends, so a test waits on
// the event itself rather than looking again and again.
//
//   base::Fd fd = testutil::PidfdOf(pid);
//   ASSERT_TRUE(testutil::ReadableBeforeEnd(ready_fd.get(), fd, 60'000)) << "it ended before it was ready";
//   EXPECT_TRUE(testutil::EndsWithin(fd, 20'000));
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"

namespace qvl::testutil {

// A descriptor that turns readable when process `pid` ends; an empty one,
// and a failure of the test, when none could be had.
inline base::Fd PidfdOf(int pid) {
  base::Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  EXPECT_GE(fd.get(), 0) << "pidfd_open " << pid << ": " << std::strerror(errno);
  return fd;
}

// The process id a test's program wrote into `file` (as `echo $! > file`
// does); 0, and a failure of the test, when the file holds none.
inline int RecordedPid(const std::string& file) {
  const auto text = base::ReadFile(file);
  const std::string digits = text ? base::TrimSpace(*text) : std::string();
  int pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) {
    ADD_FAILURE() << file << " holds no process id";
    return 0;
  }
  return pid;
}

// Whether the process behind `pidfd` ends within `ms` (0: has ended).
inline bool EndsWithin(const base::Fd& pidfd, int ms) {
  pollfd p{.fd = pidfd.get(), .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, ms) == 1;
}

// Waits at most `ms` until `fd` is readable or the process behind `pidfd`
// ends: true when `fd` turned readable, so a process that ends without
// getting there fails a test at once instead of holding it to its limit.
inline bool ReadableBeforeEnd(int fd, const base::Fd& pidfd, int ms) {
  pollfd fds[2] = {{.fd = fd, .events = POLLIN, .revents = 0}, {.fd = pidfd.get(), .events = POLLIN, .revents = 0}};
  return ::poll(fds, 2, ms) > 0 && (fds[0].revents & POLLIN) != 0;
}

// Lets go of a process held on a FIFO however the test ends: the FIFO is
// opened and closed (a reader of it reads its end), and the process behind
// `pidfd` is killed.
struct ReleaseOnExit {
  std::string fifo;
  int pidfd;
  ~ReleaseOnExit() {
    if (int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); w >= 0) ::close(w);
    (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  }
};

}  // namespace qvl::testutil
