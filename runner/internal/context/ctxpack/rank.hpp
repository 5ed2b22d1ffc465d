// Seeds and ranking: the task text of a question turned into the paths it
// names (seeds), the files those paths reach over import and use edges, and
// a ranked list of symbol hits.
//
//   auto seeds = qvl::ctxpack::Seeds(idx, "fix the retry in web/api/client.ts");
//   auto hits = qvl::ctxpack::Rank(idx, task, seeds, 20);   // best first
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "runner/internal/context/ctxpack/index.hpp"

namespace qvl::base {
class Json;
}

namespace qvl::ctxpack {

// One symbol hit of an answer (find, refs, read and pack share it).
struct Hit {
  std::string ID;
  std::string Name;
  std::string Path;
  std::string Kind;
  int Line = 0;     // from 0
  int EndLine = 0;  // from 0
  std::string Door;
  int Depth = 0;     // hop count of the symbol's file from the seeds; 3 for a door entry
  std::string Why;   // one sentence: why this hit is here
  bool Ambiguous = false;
};

// The JSON object of a hit.
[[nodiscard]] base::Json ToJSON(const Hit& h);
// The hit of a stored symbol in the file `path` (the one its id names).
[[nodiscard]] Hit HitOf(const SymbolRec& sym, const std::string& path);

// The name test of one symbol against one word: matched, and the class
// (0 the word is the name or short name, 1 the word folds onto it).
struct MatchResult {
  int cls = 0;
  bool matched = false;
};
[[nodiscard]] MatchResult Match(const SymbolRec& sym, std::string_view word);

// The part of a symbol name after its last "." (the whole name when it has
// none, or ends in ".").
[[nodiscard]] std::string ShortName(std::string_view name);

// A symbol name as a person types it, lower-cased: a Go receiver loses its
// brackets and star ("(*Pool).Get" is "pool.get") and "::" reads as ".".
[[nodiscard]] std::string TypedName(std::string_view name);

// The sorted, distinct indexed paths that a task's words name.
[[nodiscard]] std::vector<std::string> Seeds(const Index& idx, std::string_view task);

// An indexed file or folder path for what a person typed, or none.
[[nodiscard]] bool ResolvePath(const Index& idx, std::string_view text, std::string* out);

// The hop count of every file reached from the seeds within `depth` hops.
[[nodiscard]] std::map<std::string, int> Spread(const Index& idx, const std::vector<std::string>& seeds, int depth);

// The sorted paths the outgoing edges of a file (and of its symbols) point to.
[[nodiscard]] std::vector<std::string> TargetsOf(const Index& idx, std::string_view path);

// Every indexed symbol scored against a task, sorted, cut to `limit` (20
// when 0 or less) and marked for ambiguity.
[[nodiscard]] std::vector<Hit> Rank(const Index& idx, std::string_view task, const std::vector<std::string>& seeds,
                                    int limit);

// Marks hits whose short names collide within the list.
std::vector<Hit>& MarkAmbiguous(std::vector<Hit>& hits);

// The paths an answer touches: the seeds, then each hit's path and folder.
[[nodiscard]] std::vector<std::string> TouchedPaths(const std::vector<Hit>& hits,
                                                    const std::vector<std::string>& seeds);

}  // namespace qvl::ctxpack
