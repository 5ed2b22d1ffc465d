/*
 * Ranks the files that changed in the same commits as the given ones. MovesWith gets the commit
 * file lists from History, which filters the shared git past, and hands them to Over, which works
 * on plain lists and reads no repository. Over counts commits per file, then commits per pair of
 * given and other file, keeps the best partner for each other file, and sorts what is left by
 * score.
 */
#include "runner/internal/codemap/moves/moves.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "runner/internal/codemap/gitpast/gitpast.hpp"

namespace qvl::moves {

std::vector<std::vector<std::string>> History(const Context& ctx, const std::string& root, bool* ok) {
  std::vector<std::vector<std::string>> out;
  // The shared history of the git past: read once per HEAD, files under
  // their newest names, each once per commit.
  auto past = gitpast::Of(ctx, root);
  *ok = past != nullptr;
  if (!past) return out;
  // A commit of 41 files is dropped whole, so it adds to neither Together nor Of.
  for (const gitpast::Commit& c : *past)
    if (!c.Files.empty() && c.Files.size() <= 40) out.push_back(c.Files);
  return out;
}

std::vector<Companion> Over(const std::vector<std::vector<std::string>>& commits,
                            const std::vector<std::string>& paths, const std::set<std::string>* only, int limit) {
  std::vector<Companion> out;
  if (paths.empty() || limit < 1) return out;
  const std::set<std::string> given(paths.begin(), paths.end());
  // Counts each listing of a path, so a path named twice in one commit would count double;
  // History's lists name it once.
  std::map<std::string, int> count;
  for (const auto& c : commits)
    for (const auto& f : c) ++count[f];
  std::map<std::pair<std::string, std::string>, int> together;
  for (const auto& c : commits)
    for (const auto& g : c) {
      if (!given.count(g)) continue;
      for (const auto& f : c)
        if (!given.count(f) && (!only || only->count(f))) ++together[{g, f}];
    }
  std::map<std::string, Companion> best;
  for (const auto& [pair, n] : together) {
    if (n < 2) continue;
    const auto& [g, f] = pair;
    // With g in 4 commits, f in 16 and both in 4, the score is 4 / sqrt(64) = 0.5. The cast comes
    // first, so the product is formed in double and cannot overflow an int.
    Companion c{f, g, n, count[g], n / std::sqrt(static_cast<double>(count[g]) * count[f])};
    auto it = best.find(f);
    if (it == best.end() || c.Score > it->second.Score || (c.Score == it->second.Score && g < it->second.With))
      best[f] = c;
  }
  for (auto& [_, c] : best) out.push_back(std::move(c));
  // Each path occurs once in best, so breaking ties by path gives one fixed order.
  std::sort(out.begin(), out.end(), [](const Companion& a, const Companion& b) {
    return a.Score != b.Score ? a.Score > b.Score : a.Path < b.Path;
  });
  if (static_cast<int>(out.size()) > limit) out.resize(static_cast<size_t>(limit));
  return out;
}

std::vector<Companion> MovesWith(const Context& ctx, const std::string& root, const std::vector<std::string>& paths,
                                 const std::set<std::string>* only, int limit) {
  // Tested before History, so an empty question costs no history read.
  if (paths.empty() || limit < 1) return {};
  bool ok = false;
  auto commits = History(ctx, root, &ok);
  if (!ok) return {};
  return Over(commits, paths, only, limit);
}

}  // namespace qvl::moves
