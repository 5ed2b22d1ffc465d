// The mode a terminal had before this program changed it (raw, for a line
// editor or a full screen), kept while the change lasts, so that a program
// ended by a signal puts it back rather than leave the person's shell
// without echo or line editing.
//
//   term::KeepModeForSignals(fd, saved);
//   ... raw ...
//   ::tcsetattr(fd, TCSANOW, &saved);
//   term::ForgetModeForSignals(fd);
//
// and in the handler of the signal that ends the program:
//   term::PutBackKeptModes();
#pragma once

#include <termios.h>

#include <string_view>

namespace qvl::term {

// Keeps `mode` for `fd`; `leave` (at most 63 bytes: the way out of an
// alternate screen, say) is written to `leave_fd` before the mode is put
// back. A few terminals at once; past them a mode is not kept.
void KeepModeForSignals(int fd, const ::termios& mode, int leave_fd = -1, std::string_view leave = {});
// The program has put the mode of `fd` back itself.
void ForgetModeForSignals(int fd);
// Puts back every kept mode, after writing its way out. Async-signal-safe.
void PutBackKeptModes();

}  // namespace qvl::term
