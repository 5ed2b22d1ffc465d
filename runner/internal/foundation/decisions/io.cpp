#include "runner/internal/foundation/decisions/io.hpp"

#include <fcntl.h>

#include "platform/base/writeall.hpp"

namespace qvl::decisions::internal {

Result<> WritePlain(const std::string& path, std::string_view data, mode_t mode, bool sync) {
  // Without blocking, and only into a regular file: this is a working copy,
  // anything can lie there, and a pipe would hold the open until someone
  // read it.
  return base::WriteRegular(path, data, O_WRONLY | O_CREAT | O_TRUNC, mode, sync);
}

}  // namespace qvl::decisions::internal
