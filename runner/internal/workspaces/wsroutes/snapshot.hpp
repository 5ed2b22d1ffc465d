// A workspace's project as one record (name, source texts, file tree, git
// state and recent history) and the file tree opened one folder at a time.
// Generated, installed and cached folders, nested linked worktrees, links,
// binary files and large files are left out, and the texts are bounded.
//
//   auto p = wsroutes::projectSnapshot(ctx, "app", "/home/me/app", 2);   // (*p)->size() bytes of JSON
//   auto level = wsroutes::buildSubtree("/home/me/app", "src", 1);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"

namespace qvl::wsroutes {

inline constexpr size_t kMaxSnapshotFile = 65536;
inline constexpr size_t kMaxSnapshotText = size_t{8} << 20;
inline constexpr size_t kBinaryProbe = 8192;
inline constexpr size_t kMaxWorktreePointer = 4096;

// Names skipped wherever they stand as a folder or a file name.
[[nodiscard]] bool snapshotSkipped(std::string_view name);

// A NUL byte within the first 8,192 bytes.
[[nodiscard]] bool isBinary(std::string_view bytes);

// What a walk of a project folder found, in walk order.
struct Collected {
  std::vector<std::string> files;
  std::vector<std::string> folders;
  // The texts of the files that are small, textual and within the budget.
  std::map<std::string, std::string> texts;
};
// With `parts`, what it does not serve is left out of the files, folders
// and texts as well.
[[nodiscard]] Result<Collected> collectFiles(std::string_view folder, const workspace::ServedParts& parts = {});

// The nested tree of `files` and `folders` down to `depth` (0 or less: all).
[[nodiscard]] base::Json buildTree(const std::vector<std::string>& files, const std::vector<std::string>& folders,
                                   int depth);

// One folder of the project (`path` already checked; "" is the top). With
// `parts`, asked of each entry by its path relative to the folder, an entry
// it does not serve is left out. A path where no folder is fails with
// ErrNotExist (or base::ErrOutsideRoot); any other failure is the
// listing's own (the process out of descriptors).
[[nodiscard]] Result<base::Json> buildSubtree(std::string_view folder, std::string_view path, int depth,
                                              const workspace::ServedParts& parts = {});

// For tests of the sharing: how many snapshot builds this process has run
// (shared requests count once), how many calls wait for a build another
// call runs now, and a function each build calls before it starts (null:
// none).
[[nodiscard]] int64_t projectBuildCount();
[[nodiscard]] int projectWaitingCount();
void SetProjectBuildHookForTest(std::function<void()> hook);

// The project record as JSON text, ready to send; concurrent calls for the
// same folder and depth share one build and the same bytes, so every caller
// for a folder passes the same `parts` (see collectFiles).
using SnapshotText = std::shared_ptr<const std::string>;
[[nodiscard]] Result<SnapshotText> projectSnapshot(const Context& ctx, std::string_view name, std::string_view folder,
                                                   int depth, const workspace::ServedParts& parts = {});

}  // namespace qvl::wsroutes
