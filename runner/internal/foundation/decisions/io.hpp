// Package-private file helpers of the decision records.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace qvl::decisions::internal {

// Writes `data` to `path` in place (created with `mode` when missing,
// truncated otherwise), optionally synced to stable storage. Unlike an
// atomic replace it leaves no temporary file beside the target, so nothing
// but the names the work-machine gate checked ever appears in the folder.
// Anything but a regular file there (a FIFO, a socket, a device) is
// refused at once: "write <path>: not a regular file".
[[nodiscard]] Result<> WritePlain(const std::string& path, std::string_view data, mode_t mode, bool sync);

}  // namespace qvl::decisions::internal
