// Paths that come from outside (routes, JSON bodies, tool calls, archives)
// and name something beneath a root folder.
//
// The string is checked first: relative, no empty, "." or ".." segment, no
// NUL or other control byte, so nothing below ever sees a string the
// kernel would cut short. It is then resolved by the kernel one component
// at a time beneath the root: a symbolic link is followed only while it
// stays inside, and the opened descriptor is what the caller works on, so
// a check made on the string cannot be undone by a link.
//
//   auto text = base::ReadFileBeneath(root, rel, 16 << 20);
//   if (!text && (Is(text.error(), ErrNotExist) || Is(text.error(), base::ErrNotRegular))) ... 404
//
// Opening never blocks: a FIFO or a device opens at once and is answered
// as ErrNotRegular by the readers here.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/fd.hpp"

namespace qvl::base {

// The thing opened is neither a regular file nor a folder where one of
// those was needed (a FIFO, socket or device).
inline constexpr Sentinel ErrNotRegular{"not a regular file"};
// The path would leave its root (through ".." or a link that points out).
inline constexpr Sentinel ErrOutsideRoot{"path escapes from parent"};

// Checks the shape of a relative path from outside: not empty, not
// absolute, segments separated by single '/', none empty, "." or "..", and
// no byte below 0x20 or 0x7f anywhere. Errors are of kind ErrInvalid.
[[nodiscard]] Result<> CheckRelPath(std::string_view rel);

// Opens `rel` beneath the folder `root` with open(2) `flags` (and `mode`
// when creating), always close-on-exec and non-blocking. `rel` is checked
// with CheckRelPath, except that "" or "." opens the root itself. A link
// that would lead outside the root (or a /proc magic link) fails with
// ErrOutsideRoot; a missing component with ErrNotExist.
[[nodiscard]] Result<Fd> OpenBeneath(std::string_view root, std::string_view rel, int flags, mode_t mode = 0);

// The content of the regular file `rel` beneath `root`, at most `max`
// bytes (ErrTooLarge past it). A folder or anything else that is not a
// regular file is ErrNotRegular.
[[nodiscard]] Result<std::string> ReadFileBeneath(std::string_view root, std::string_view rel, size_t max);

// Where the open descriptor `fd` really is, relative to the real path of
// `root` ("" for the root itself): what a rule about names (such as "no
// .git") must be checked against once links are resolved. ErrOutsideRoot
// when it is not beneath the root.
[[nodiscard]] Result<std::string> RealRelative(std::string_view root, int fd);

}  // namespace qvl::base
