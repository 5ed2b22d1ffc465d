// Repository search: passages of a repository's source for a free-text
// question, from a lexical (BM25) index of its files kept on disk and
// refreshed in the background at most every 30 s. The third tier of the
// context engine; find falls back on it when no symbol matches.
//
//   auto r = qvl::ctxpack::Default().Search(ctx, root, "retry backoff", "small");
#pragma once

#include <string>
#include <vector>

#include "runner/internal/context/ctxpack/budget.hpp"

namespace qvl::base {
class Json;
}

namespace qvl::ctxpack {

// One passage.
struct SearchHit {
  std::string Path;
  std::string Title;
  int Line = 0;  // from 0
  std::string Text;
  std::string Why;
};

// The answer of Search, always of the search tier.
struct SearchResult : Answer {
  SearchResult() { Tier = std::string(kTierSearch); }
  std::string Query;
  bool Vector = false;
  std::string Degraded;
  std::vector<SearchHit> Hits;
};

// The JSON object of one passage.
[[nodiscard]] base::Json ToJSON(const SearchHit& h);
// The JSON object of a search answer (budget keys first).
[[nodiscard]] base::Json ToJSON(const SearchResult& r);

// An excerpt of a passage: white space collapsed, at most about 240 bytes.
[[nodiscard]] std::string Excerpt(std::string_view text);

}  // namespace qvl::ctxpack
