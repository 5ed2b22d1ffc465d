#include "platform/term/keptmode.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>

namespace qvl::term {
namespace {

// A kept mode. `fd` is -1 for a free slot and -2 while one is being
// filled: a signal handler reads a slot only once its fd is published.
struct KeptMode {
  std::atomic<int> fd{-1};
  ::termios mode{};
  int leave_fd = -1;
  char leave[64] = {};
  size_t leave_len = 0;
};
KeptMode g_kept[4];

}  // namespace

void KeepModeForSignals(int fd, const ::termios& mode, int leave_fd, std::string_view leave) {
  if (fd < 0) return;
  ForgetModeForSignals(fd);
  for (auto& k : g_kept) {
    int none = -1;
    if (!k.fd.compare_exchange_strong(none, -2)) continue;
    k.mode = mode;
    k.leave_fd = leave_fd;
    k.leave_len = std::min(leave.size(), sizeof k.leave - 1);
    if (k.leave_len > 0) std::memcpy(k.leave, leave.data(), k.leave_len);
    k.fd.store(fd, std::memory_order_release);
    return;
  }
}

void ForgetModeForSignals(int fd) {
  for (auto& k : g_kept) {
    int want = fd;
    if (k.fd.compare_exchange_strong(want, -1)) return;
  }
}

void PutBackKeptModes() {
  for (auto& k : g_kept) {
    const int fd = k.fd.load(std::memory_order_acquire);
    if (fd < 0) continue;
    if (k.leave_fd >= 0 && k.leave_len > 0) {
      [[maybe_unused]] ssize_t n = ::write(k.leave_fd, k.leave, k.leave_len);
    }
    (void)::tcsetattr(fd, TCSANOW, &k.mode);
  }
}

}  // namespace qvl::term
