// The history of a repository as a plain list of commits: when each was
// made, the task and the session it belongs to (its `Task` and `Session`
// trailers, else a ticket key leading its subject), and the files it
// changed. Renames are followed, so every file carries its newest name and
// a file's whole past counts under one name. Merge commits are left out.
//
//   auto past = qvl::gitpast::Of(ctx, "/abs/repo");
//   if (!past) return;                          // not a repository, no commits, git failed
//   for (const auto& c : *past) ...             // oldest first
//   std::string now = qvl::gitpast::Newest("/abs/repo", "old/name.go");
//
// The history is read once per repository and HEAD and kept in memory: a
// later call at the same HEAD costs one `git rev-parse`. Both git commands
// run at background priority with a deadline of their own, and the log
// kept is bounded (a longer history keeps its newest commits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"

namespace qvl::gitpast {

// One past commit.
struct Commit {
  int64_t Time = 0;                  // committer time, Unix seconds
  std::string Task{};                // may be empty
  std::string Session{};             // may be empty
  std::vector<std::string> Files{};  // each once, under its newest name, in git's order
};

// The commits of a history, oldest first. Shared with every caller at the
// same HEAD and never changed once read.
using Commits = std::shared_ptr<const std::vector<Commit>>;

// The most of the log read, in bytes: past it only the newest whole
// commits are kept.
inline constexpr size_t kMaxLogBytes = size_t{64} << 20;
// The most repositories whose history is kept at once.
inline constexpr size_t kKeptRepos = 8;

// The commits of the repository at `root` (the path is the cache key, as
// given), oldest first; null when the history could not be read (git
// missing, not a repository, no commit yet, 120 s passed, `ctx` ended).
[[nodiscard]] Commits Of(const Context& ctx, const std::string& root);

// The newest name of `path` after the renames of the last history read of
// `root`; the path itself when it was never renamed or nothing was read.
[[nodiscard]] std::string Newest(const std::string& root, std::string_view path);

// Whether the last history read of `root` stopped at kMaxLogBytes, so that
// its oldest commits are not in the list; false for a repository never read.
[[nodiscard]] bool Cut(const std::string& root);

// For tests: the bound of a log read in place of kMaxLogBytes (0: that).
void SetMaxLogBytesForTest(size_t max);

// What the log command prints, parsed.
struct Parsed {
  std::vector<Commit> commits{};                // oldest first
  std::map<std::string, std::string> alias{};  // an older path to a newer one
};

// Parses the output of the log command `Of` runs (newest commit first, as
// git prints it). Anything it cannot read is skipped; it never fails.
[[nodiscard]] Parsed parse(std::string_view out);

// Follows `alias` from `path`, at most 64 steps.
[[nodiscard]] std::string resolve(const std::map<std::string, std::string>& alias, std::string_view path);

}  // namespace qvl::gitpast
