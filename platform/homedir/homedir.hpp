// Where the programs keep their per-user state.
//
// Two folders live under the user's home directory:
//   - the product home `~/.quorvel`: ledgers, journals, `profile.json`,
//     `zones.json`, token files and other small per-user files; it has no
//     fallback;
//   - the second root `~/.qvl`: bulky or shared machine state (workspaces,
//     models, engines, indexes, the stop state, crash reports, ...). An entry
//     of the second root falls back to the legacy `~/.qx` entry by entry: the
//     legacy entry is used only when it is missing under `~/.qvl` and present
//     under `~/.qx`.
//
// Nothing here creates anything; callers create what they need.
//
//   auto home = qvl::base::UserHomeDir();
//   if (!home) return qvl::Fail(home.error());
//   std::string models = qvl::homedir::Dir(*home, "models");
//   std::string profile = qvl::base::Join(qvl::homedir::ProductHome(*home), "profile.json");
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace qvl::homedir {

// The folder name of the product home inside the home folder.
inline constexpr std::string_view kProductDirName = ".quorvel";
// The folder name of the second root inside the home folder.
inline constexpr std::string_view kRootName = ".qvl";
// The legacy folder name of the second root.
inline constexpr std::string_view kLegacyRootName = ".qx";

// The product home `<home>/.quorvel` (no fallback).
[[nodiscard]] std::string ProductHome(std::string_view home);

// The path of entry `name` under the second root: `<home>/.qvl/<name>` when
// it exists, else `<home>/.qx/<name>` when that exists, else the `.qvl` path.
[[nodiscard]] std::string Dir(std::string_view home, std::string_view name);

// The second root itself: `<home>/.qvl` when it exists, else `<home>/.qx`
// when that exists, else `<home>/.qvl`.
[[nodiscard]] std::string Root(std::string_view home);

// Both places of entry `name`, without consulting the disk: first under
// `.qvl`, then under `.qx` (for readers that try both).
[[nodiscard]] std::array<std::string, 2> Candidates(std::string_view home, std::string_view name);

}  // namespace qvl::homedir
