// The workspace lookup of a route: from the id a request names to the
// workspace's folder, or the refusal the caller has already been answered;
// and the registration of a table of routes served by one host.
//
//   auto folder = workspace::routeDir(w, manager, r.PathValue("id"));
//   if (!folder) return;                          // 400 or 404 sent
//   return workspace::registerGuarded(mux, host, rows);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/net/fwd.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/feature.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"

namespace qvl::workspace {

// The folder of workspace `id` as `Manager::dir` gives it (links not
// resolved). An id it refuses is answered 400 "bad_request" with its
// reason, an id whose folder is not a directory 404 "not_found"
// "workspace not found", a folder that cannot be looked at for any other
// reason (the process out of descriptors) 500 "workspace_unreadable" with
// the failure; absent once answered.
[[nodiscard]] std::optional<std::string> routeDir(net::ResponseWriter& w, const Manager& m, std::string_view id);

// `routeDir` with the folder's links resolved, as `physicalDir` resolves
// them, answered with the same refusals.
[[nodiscard]] std::optional<std::string> routePhysicalDir(net::ResponseWriter& w, const Manager& m,
                                                          std::string_view id);

// Registers `rows` (runnerkit::MemberRoute<const Host> each) in order, every
// method wrapped in `host.guard` and calling its handler with a copy of
// `host` that lives as long as the routes. Fails at the first pattern the
// router refuses.
template <class Host, class Rows>
[[nodiscard]] Result<> registerGuarded(net::Mux& mux, const Host& host, const Rows& rows) {
  auto h = std::make_shared<const Host>(host);
  for (const runnerkit::MemberRoute<const Host>& row : rows) {
    if (auto r = mux.Handle(row.pattern, host.guard(runnerkit::MemberMethods(h, row))); !r) return r;
  }
  return Ok();
}

}  // namespace qvl::workspace
