#include "runner/internal/workspaces/workspace/routedir.hpp"

#include "platform/base/files.hpp"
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

}  // namespace qvl::workspace
