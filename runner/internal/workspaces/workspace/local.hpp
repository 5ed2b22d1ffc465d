// Local workspaces: a folder the person already has, served as a workspace
// through a link under the workspaces root (nothing is copied), and the
// person's home folder as the workspace "home".
//
//   workspace::Manager m{.Root = root};
//   auto ws = workspace::OpenLocal(ctx, m, "/home/me/src/app", /*initGit=*/false);
//   if (!ws && qvl::Is(ws.error(), workspace::ErrNotGitRepo)) { ... 409 ... }
//   auto home = workspace::OpenHome(m);            // id "home", no git needed
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"

namespace qvl::workspace {

// The folder has no repository and none was asked for (409 "not_a_git_repo").
inline constexpr Sentinel ErrNotGitRepo{"directory is not a git repository"};

// The runner's git identity for the first commit of a folder it makes a
// repository of.
inline constexpr std::string_view kGitUser = "Quorvel";
inline constexpr std::string_view kGitEmail = "runner@quorvel.local";

// `e` as the open routes answer it: `id`, `path` (the folder), `branch`,
// `fresh`.
[[nodiscard]] base::Json EnsuredJSON(const Ensured& e);

// Opens the folder `path` (absolute, outside the root) as a workspace; with
// `initGit` a folder without a repository becomes one on branch main with
// an empty first commit.
[[nodiscard]] Result<Ensured> OpenLocal(const Context& ctx, const Manager& m, std::string_view path, bool initGit);
// The person's home folder as the workspace "home".
[[nodiscard]] Result<Ensured> OpenHome(const Manager& m);
// Registers `folder` under the id made from its last element: (id, fresh).
[[nodiscard]] Result<std::pair<std::string, bool>> registerLocal(const Manager& m, std::string_view folder);
// Registers `folder` under `id`, or id-2 .. id-1000 when taken by another.
[[nodiscard]] Result<std::pair<std::string, bool>> registerLocalAs(const Manager& m, std::string_view id,
                                                                   std::string_view folder);
// A workspace id made from a folder name ("workspace" when nothing usable).
[[nodiscard]] std::string localID(std::string_view name);
// Whether two paths name the same folder, lexically.
[[nodiscard]] bool sameDir(std::string_view a, std::string_view b);

// The target of a link entry as it is written (not followed); "" and
// false for anything that is not a link.
[[nodiscard]] std::pair<std::string, bool> linkTarget(const std::string& path);

}  // namespace qvl::workspace
