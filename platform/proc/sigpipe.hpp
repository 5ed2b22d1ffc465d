// Blocks SIGPIPE on the calling thread for a scope, for code that writes to
// a pipe whose reader may be gone (a child's input): the write then fails
// with EPIPE instead of ending the process, and a SIGPIPE raised meanwhile
// is consumed.
//
//   proc::SigpipeGuard guard;
//   ssize_t n = ::write(child_stdin, data, size);  // -1/EPIPE, never a signal
#pragma once

#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace qvl::proc {

class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{};
        sigtimedwait(&set_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_;
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace qvl::proc
