// The workspace lookup of a route: from the id a request names to the
// workspace's folder, or the refusal the caller has already been answered.
//
//   auto folder = workspace::routeDir(w, manager, r.PathValue("id"));
//   if (!folder) return;                          // 400 or 404 sent
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runner/internal/workspaces/workspace/manager.hpp"

namespace qvl::net {
class ResponseWriter;
}  // namespace qvl::net

namespace qvl::workspace {

// The folder of workspace `id` as `Manager::dir` gives it (links not
// resolved). An id it refuses is answered 400 "bad_request" with its
// reason, an id whose folder is not a directory 404 "not_found"
// "workspace not found"; absent once answered.
[[nodiscard]] std::optional<std::string> routeDir(net::ResponseWriter& w, const Manager& m, std::string_view id);

}  // namespace qvl::workspace
