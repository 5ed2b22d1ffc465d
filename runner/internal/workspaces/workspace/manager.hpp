// The workspace manager: the workspaces root and the one way from a
// request's workspace id to its folder, and from a relative path to a
// checked path inside a folder.
//
//   workspace::Manager m{.Root = "/home/me/.qvl/workspaces"};
//   auto folder = m.dir("proj-1");                 // "/home/me/.qvl/workspaces/proj-1"
//   auto bad = m.dir("../etc");                    // ErrBadInput: "workspace id must match ..."
//   auto file = workspace::checkedPath(*folder, "src/main.go");
//   auto git = workspace::checkedPath(*folder, ".GIT/config");  // "paths under .git/ are off limits"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace qvl::workspace {

// The kind of every refusal caused by the caller's input (a bad id, a bad
// relative path); handlers answer it with 400 "bad_request".
inline constexpr Sentinel ErrBadInput{"bad input"};

// The refusal text of a workspace id that is not valid.
inline constexpr std::string_view kBadIDMessage = "workspace id must match [A-Za-z0-9._-]+ (no path separators)";
// The refusal text of a path into a .git folder.
inline constexpr std::string_view kGitPathMessage = "paths under .git/ are off limits";
// The refusal text of any other bad relative path.
inline constexpr std::string_view kBadPathMessage =
    "path must be a relative slash path without empty, '.' or '..' segments or backslashes";

// True when `id` is a workspace id: not "." or "..", and matching
// ^[A-Za-z0-9._-]+$.
[[nodiscard]] bool validID(std::string_view id);

struct Summary;

// The workspace manager.
struct Manager {
  // The workspaces root folder.
  std::string Root;

  // The root joined with `id`; an id that is not valid is refused with
  // ErrBadInput and `kBadIDMessage`. Does not look at the disk.
  [[nodiscard]] Result<std::string> dir(std::string_view id) const;

  // Every git workspace under the root, by name: folders (links followed)
  // that hold a `.git` entry and whose branch git can read. A missing root
  // gives an empty list; any other failure to read the root is returned.
  [[nodiscard]] Result<std::vector<Summary>> List(const Context& ctx) const;
};

// One workspace as `List` describes it.
struct Summary {
  // The entry's name under the root.
  std::string ID;
  // The project's display name; left empty by `List` in this build.
  std::string Name;
  // `git rev-parse --abbrev-ref HEAD` ("HEAD" when detached).
  std::string Branch;
  // The working copy has changes.
  bool Dirty = false;
  // The URL of the remote `origin`, empty when there is none.
  std::string Upstream;
  // The real folder, links resolved.
  std::string Path;
  // The person's group; `List` leaves it empty.
  std::string Group;
};

// `folder` with symbolic links resolved; `folder` unchanged when resolving
// fails.
[[nodiscard]] std::string physicalDir(std::string_view folder);

// `rel` joined to `folder` after the checks: any segment equal to ".git" in
// any letter case is refused (`kGitPathMessage`); an empty or absolute path,
// a backslash, an empty, "." or ".." segment, or a path that leaves the
// folder through a symbolic link is refused (`kBadPathMessage`). Refusals are
// of kind ErrBadInput.
[[nodiscard]] Result<std::string> checkedPath(std::string_view folder, std::string_view rel);

}  // namespace qvl::workspace
