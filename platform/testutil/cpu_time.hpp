// The processor time of the calling thread, for a test that a piece of work
// grows in proportion to its input: it compares the time of one size with
// that of four times the size (a ratio with room to spare, never a bound of
// time alone), and other threads' work and waits on a busy machine are not
// counted.
//
//   const double from = testutil::ThreadCPUNanos();
//   (void)Build(input);
//   const double spent = testutil::ThreadCPUNanos() - from;
#pragma once

#include <time.h>

namespace qvl::testutil {

inline double ThreadCPUNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

}  // namespace qvl::testutil
