// Files that move together: for some given files, the other files that
// changed in the same commits of the repository's git history, how often,
// and how strongly they are tied, strongest first.
//
//   auto c = qvl::moves::MovesWith(ctx, "/abs/repo", {"web/api/client.ts"}, nullptr, 8);
//   for (const auto& m : c) ...   // m.Path moves with m.With in m.Together of m.Of commits
#pragma once

#include <set>
#include <string>
#include <vector>

#include "platform/base/context.hpp"

namespace qvl::moves {

// One file that moves with a given file.
struct Companion {
  std::string Path;  // the companion file
  std::string With;  // the given file it moves with
  int Together = 0;  // counted commits that changed both
  int Of = 0;        // counted commits that changed With
  double Score = 0;  // Together / sqrt(commits of With * commits of Path)
};

// The file lists of the commits that changed 1 to 40 files, each path once
// and under its newest name (renames followed).
[[nodiscard]] std::vector<std::vector<std::string>> History(const Context& ctx, const std::string& root, bool* ok);

// The companions of `paths` over the given commit file lists; `only`, when
// not null, restricts the companions to its paths.
[[nodiscard]] std::vector<Companion> Over(const std::vector<std::vector<std::string>>& commits,
                                          const std::vector<std::string>& paths, const std::set<std::string>* only,
                                          int limit);

// History, then Over; empty when there is nothing to give or the history
// cannot be read.
[[nodiscard]] std::vector<Companion> MovesWith(const Context& ctx, const std::string& root,
                                               const std::vector<std::string>& paths,
                                               const std::set<std::string>* only, int limit);

}  // namespace qvl::moves
