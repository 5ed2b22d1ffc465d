// Writing a whole buffer to a file descriptor, or to a regular file in place.
//
//   if (auto r = base::WriteAll(fd.get(), text, path); !r) return r;
//   auto r = base::WriteRegular(path, line, O_WRONLY | O_APPEND | O_CREAT, 0600, /*sync=*/false);
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace qvl::base {

// Writes every byte of `data` to `fd`, going on after short writes and
// interrupted calls, and waiting while a non-blocking `fd` is full. `what` names the descriptor in the error (a path, or
// "stdout"): "write <what>: <reason>", and "write <what>: short write" when
// the descriptor takes nothing at all.
[[nodiscard]] Result<> WriteAll(int fd, std::string_view data, std::string_view what);
// The same for a caller that words the error itself, or has nowhere to
// report it: 0, or the errno of the write that failed (EIO when the
// descriptor takes nothing at all).
[[nodiscard]] int WriteAllOrErrno(int fd, std::string_view data);

// Replaces the content of the file open at `fd` (for reading and writing)
// with `data`, where it stands. Nothing is cut before the new bytes are all
// in: a write cut short (a full disk, a size limit) puts the old bytes back
// over the blocks they already held and gives the write's error, so the
// file keeps its old content whole. `what` names the file in errors.
[[nodiscard]] Result<> OverwriteInPlace(int fd, std::string_view data, std::string_view what);

// Opens `path` with `flags` (O_WRONLY and its companions; created with
// `mode` when O_CREAT is among them), writes all of `data`, syncs it to
// stable storage when `sync` says so and closes it, reporting a failed close
// too. With O_TRUNC the file is replaced as `OverwriteInPlace` replaces it,
// so a failed write leaves what was there (a file that may be written but
// not read is truncated first, as asked). The open never waits and takes
// only a regular file: a FIFO in the file's place would hold the open until
// someone read it, so anything but a regular file is refused at once
// ("write <path>: not a regular file").
[[nodiscard]] Result<> WriteRegular(const std::string& path, std::string_view data, int flags, mode_t mode, bool sync);

}  // namespace qvl::base
