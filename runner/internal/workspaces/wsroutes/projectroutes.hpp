// The project routes of a workspace (materialize, name) and the name
// lookups the workspace list shares with them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "runner/internal/workspaces/projectname/projectname.hpp"
#include "runner/internal/workspaces/wsroutes/wsroutes.hpp"

namespace qvl::wsroutes {

// The most a materialize request may carry.
inline constexpr size_t kMaxMaterializeBody = size_t{64} << 20;
inline constexpr size_t kMaxMaterializeFiles = 5000;

// True when every entry of `folder` is named ".git".
[[nodiscard]] Result<bool> workspaceIsEmpty(const std::string& folder);

// The project's name from its `quorvel.name` setting, its folder and
// `origin`; `folder` is the real one (links resolved), as the workspace
// check and the list give it.
// `drained`: the caller read the key watch at the start of its request.
[[nodiscard]] projectname::Name projectNameWith(const Context& ctx, const std::string& folder,
                                                std::string_view origin, bool drained = false);
// `projectNameWith` with the address of the remote "origin".
[[nodiscard]] projectname::Name projectNameOf(const Context& ctx, const std::string& folder);

// The workspace's folder, or the 400/404 already answered.
[[nodiscard]] std::optional<std::string> folderOf(const Host& h, net::ResponseWriter& w, net::Request& r);

void handleProject(const Host& h, net::ResponseWriter& w, net::Request& r);
void handleTree(const Host& h, net::ResponseWriter& w, net::Request& r);
void handleMaterialize(const Host& h, net::ResponseWriter& w, net::Request& r);
void handleProjectName(const Host& h, net::ResponseWriter& w, net::Request& r);

}  // namespace qvl::wsroutes
