#include "platform/base/std_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qvl::base {

void HoldMissingStandardStreams() {
  for (int want = STDIN_FILENO; want <= STDERR_FILENO; ++want) {
    if (::fcntl(want, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is the one missing: the lower ones are open.
    const int flags = (want == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_CLOEXEC;
    int fd = -1;
    do {
      fd = ::open("/dev/null", flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;  // nothing more can be done before the program runs
    if (fd != want) {
      (void)::dup3(fd, want, O_CLOEXEC);
      ::close(fd);
    }
  }
}

namespace {

// Before the static set-up of every package (streams, tables, the loaders
// of optional libraries), which may open files of its own. The programs'
// link keeps this object even when nothing names it (the library's link
// options say so).
[[gnu::constructor(101)]] void holdAtStart() { HoldMissingStandardStreams(); }

}  // namespace
}  // namespace qvl::base

// The name the programs' link asks for, so that the static archive's
// object with the start-up hold is always linked in.
extern "C" [[gnu::used]] const int qvl_base_holds_standard_streams = 1;
