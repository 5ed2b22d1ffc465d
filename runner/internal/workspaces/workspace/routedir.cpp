#include "runner/internal/workspaces/workspace/routedir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "platform/base/beneath.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/runnerkit/reply.hpp"

namespace qvl::workspace {

std::optional<std::string> routeDir(net::ResponseWriter& w, const Manager& m, std::string_view id) {
  auto folder = m.dir(id);
  if (!folder) {
    runnerkit::Refuse(w, 400, "bad_request", folder.error().Message());
    return std::nullopt;
  }
  auto info = base::Stat(*folder);
  if (!info || !info->is_dir) {
    runnerkit::Refuse(w, 404, "not_found", "workspace not found");
    return std::nullopt;
  }
  return std::move(*folder);
}

std::optional<std::string> routePhysicalDir(net::ResponseWriter& w, const Manager& m, std::string_view id) {
  auto folder = m.dir(id);
  if (!folder) {
    runnerkit::Refuse(w, 400, "bad_request", folder.error().Message());
    return std::nullopt;
  }
  // One lookup answers both questions a request asks of its folder on
  // every call: whether it is a directory (links followed, as a stat
  // follows them) and where it physically is, rather than a stat and then
  // an lstat and a readlink for each component on the way.
  if (folder->find('\0') == std::string::npos && base::HasPrefix(*folder, "/")) {
    base::Fd fd(::open(folder->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
      runnerkit::Refuse(w, 404, "not_found", "workspace not found");
      return std::nullopt;
    }
    // Nothing to go by when the kernel cannot say (no /proc, or a folder
    // removed since it was opened): the walk below decides then.
    if (auto real = base::OpenedPath(fd.get()); real && real->starts_with('/') && !real->ends_with(" (deleted)")) {
      return std::move(*real);
    }
  }
  auto info = base::Stat(*folder);
  if (!info || !info->is_dir) {
    runnerkit::Refuse(w, 404, "not_found", "workspace not found");
    return std::nullopt;
  }
  return physicalDir(*folder);
}

}  // namespace qvl::workspace
