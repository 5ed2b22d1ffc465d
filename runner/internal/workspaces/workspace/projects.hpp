// New projects on the person's disk, served at once as local workspaces:
// a fresh repository with its first files and commit under a folder the
// person picks, or a clone into the projects folder of the home folder.
//
//   auto made = workspace::CreateLocal(ctx, m, "/home/me/src", "tool", {});
//   // made->Commit: the short hash of "first commit"; README.md holds "# tool\n"
//   auto cloned = workspace::CloneIntoProjects(ctx, m, "", "git@host:me/tool.git", "");
//   // ~/QuorvelProjects/tool (or tool-2 ...), or the workspace that already
//   // tracks that remote
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"

namespace qvl::workspace {

// The target folder is already a repository / holds something. Wrapped as
// "<folder>: <text>", so callers test the kind.
inline constexpr Sentinel ErrAlreadyGitRepo{"that folder is already a git repository"};
inline constexpr Sentinel ErrFolderNotEmpty{"that folder already exists and is not empty"};

// The folder in the home folder that clones land in.
inline constexpr std::string_view kProjectsFolder = "QuorvelProjects";

// What `CreateLocal` made.
struct Created {
  Ensured ensured;
  // The abbreviated hash of the first commit.
  std::string Commit;
  // How many files were written.
  int Files = 0;
};

// `c` as the create route answers it: the keys of an ensured workspace,
// then `commit`, `files` and an empty `upstream`.
[[nodiscard]] base::Json CreatedJSON(const Created& c);

// Refuses an empty name, ".", ".." and a name holding '/', '\' or NUL.
// The name is trimmed of blanks first.
[[nodiscard]] Result<> validFolderName(std::string_view name);

// Refuses a folder that is, or lies inside, the workspaces root, both
// compared with links resolved.
[[nodiscard]] Result<> outsideRoot(const Manager& m, std::string_view folder);

// The extra git arguments of a commit in `folder`: none when git has a
// committer identity of its own, else the runner's name and address.
[[nodiscard]] std::vector<std::string> commitIdentity(const Context& ctx, std::string_view folder);

// Writes `files` (slash path -> whole text) into `folder` in byte order of
// their paths, every path checked first with `checkedPath` so a refused
// one fails before anything is written ("<path>: <message>", ErrBadInput).
// Parent folders are made (0755) and files written (0644) beneath the
// folder, never through a link out. Returns how many were written, and on
// a failure part way how many were written before it.
// The path check of `writeProjectFiles` alone.
[[nodiscard]] Result<> checkProjectPaths(std::string_view folder, const std::map<std::string, std::string>& files);
struct WriteOutcome {
  int written = 0;
  std::optional<Error> error;
  // The failure was a refused path, found before anything was written.
  bool refused = false;
};
[[nodiscard]] WriteOutcome writeProjectFiles(std::string_view folder, const std::map<std::string, std::string>& files);

// Makes a new repository `name` under `parent` with `files` (README.md
// "# <name>\n" when empty), commits it as "first commit" and registers it
// as a local workspace. A folder this call made is removed again when a
// step up to the commit fails; an empty folder that was there is left.
[[nodiscard]] Result<Created> CreateLocal(const Context& ctx, const Manager& m, std::string_view parent,
                                          std::string_view name, const std::map<std::string, std::string>& files);

// The projects folder: `QuorvelProjects` in the home folder.
[[nodiscard]] Result<std::string> ProjectsDir();

// The comparable form of a git address: lower case, no trailing "/" or
// ".git", no scheme or "git@" user, the first ':' made '/'. So the ssh and
// the https form of one repository compare equal.
[[nodiscard]] std::string normalizeRemote(std::string_view address);

// Makes the first free folder of name, name-2 .. name-99 under `parent`.
[[nodiscard]] Result<std::string> freshDir(std::string_view parent, std::string_view name);

// Clones `address` into a fresh folder of the projects folder (named
// `name`, or after the address's last element) and opens it as a local
// workspace, or returns the workspace that already tracks that remote. A
// failed clone or checkout leaves no folder.
[[nodiscard]] Result<Ensured> CloneIntoProjects(const Context& ctx, const Manager& m, std::string_view name,
                                                std::string_view address, std::string_view ref);

}  // namespace qvl::workspace
