// Warm-up of a new worktree: the dependency folders git ignores (such as
// node_modules and .venv) cloned copy-on-write from the repository, with
// the progress in a small state file per worktree under `.warm`.
//
//   m.WarmWorktree(ctx, repo, tree);          // records "warming" ... "warm"
//   WarmState st = m.WarmState(tree);         // {"status":"warm","done":2,"total":2,...}
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::workspace {

// The fixed error of a clone the file system cannot do.
inline constexpr Sentinel ErrNoClone{"this filesystem cannot clone folders"};

// A worktree's warm-up as recorded.
struct WarmState {
  std::string Status;  // "cold", "warming", "warm", "failed" (read only)
  std::string Note;
  int64_t Done = 0;
  int64_t Total = 0;
  base::Time At;
};
[[nodiscard]] base::Json ToJSON(const WarmState& s);
[[nodiscard]] Result<> FromJSON(const base::Json& v, WarmState& s);

// The clone step: (context, source, target). Replaceable for tests.
using CloneFunc = std::function<Result<>(const Context&, const std::string&, const std::string&)>;
// The default: `cp --reflink=always -R <source> <target>`; a failure wraps
// ErrNoClone with cp's output.
[[nodiscard]] Result<> cloneTreeCoW(const Context& ctx, const std::string& source, const std::string& target);

// The candidate folders of a repository, relative to it: the lane file's
// `warm` list when `.quorvel/lane.json` reads, else every node_modules and
// .venv down to depth 4.
[[nodiscard]] std::vector<std::string> laneWarmDirs(const std::string& repo);

}  // namespace qvl::workspace
