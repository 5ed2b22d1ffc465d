#include "runner/internal/workspaces/workspace/routedir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/beneath.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/runnerkit/reply.hpp"

namespace qvl::workspace {

namespace {

// Answers for a workspace folder that could not be looked at: "not found"
// only where nothing is there (or no folder is), else the failure itself,
// so that a machine out of descriptors or memory is never told that its
// workspace is gone.
void refuseFolder(net::ResponseWriter& w, const Error& err, int errno_value) {
  if (errno_value == ENOENT || errno_value == ENOTDIR || errno_value == ELOOP) {
    runnerkit::Refuse(w, 404, "not_found", "workspace not found");
    return;
  }
  runnerkit::Refuse(w, 500, "workspace_unreadable", err.Message());
}

// Whether `folder` is a directory (links followed); answers otherwise.
bool isFolder(net::ResponseWriter& w, const std::string& folder) {
  struct stat st {};
  if (folder.find('\0') != std::string::npos || ::stat(folder.c_str(), &st) != 0) {
    const int err = folder.find('\0') != std::string::npos ? ENOENT : errno;
    refuseFolder(w, ErrnoError("stat", folder, err), err);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    runnerkit::Refuse(w, 404, "not_found", "workspace not found");
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> routeDir(net::ResponseWriter& w, const Manager& m, std::string_view id) {
  auto folder = m.dir(id);
  if (!folder) {
    runnerkit::Refuse(w, 400, "bad_request", folder.error().Message());
    return std::nullopt;
  }
  if (!isFolder(w, *folder)) return std::nullopt;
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
      const int err = errno;
      refuseFolder(w, ErrnoError("open", *folder, err), err);
      return std::nullopt;
    }
    // Nothing to go by when the kernel cannot say (no /proc, or a folder
    // removed since it was opened): the walk below decides then.
    if (auto real = base::OpenedPath(fd.get()); real && real->starts_with('/') && !real->ends_with(" (deleted)")) {
      return std::move(*real);
    }
  }
  if (!isFolder(w, *folder)) return std::nullopt;
  return physicalDir(*folder);
}

}  // namespace qvl::workspace
