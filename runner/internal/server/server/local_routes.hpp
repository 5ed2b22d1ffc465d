// The routes of local workspaces: POST /workspaces/open-local (body `path`,
// `initGit`) and POST /workspaces/home, answering `Ensured`.
#pragma once

#include <functional>

#include "platform/base/error.hpp"
#include "platform/runnerkit/feature.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"

namespace qvl::net {
class Mux;
}  // namespace qvl::net

namespace qvl::server {

// Registers the two routes on `mux`, each behind `guard`. A folder opened
// through open-local is told to the search index with `kick` (may be null);
// the home folder is not.
[[nodiscard]] Result<> registerLocalWorkspaces(net::Mux& mux,
                                               const std::function<runnerkit::Handler(runnerkit::Methods)>& guard,
                                               const workspace::Manager& m, std::function<void()> kick);

}  // namespace qvl::server
