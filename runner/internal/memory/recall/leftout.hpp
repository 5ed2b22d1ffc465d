// Searching what the index left out: when a rebuild stopped at its limits,
// a query still looks for its exact words in the documents it could not
// hold, reading the files again, so that a limit makes an answer slower
// and less finely ranked, never empty where a file holds the word.
//
//   size_t searched = 0;
//   auto found = SearchLeftOut(ctx, left.listed, "allocator", admit, {}, 2, until, searched);
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "runner/internal/memory/recall/index.hpp"

namespace qvl::recall {

// The most chunks a search of left-out documents hands on for ranking;
// past it, those holding the most of the query's words are kept.
inline constexpr size_t kMaxLeftOutHits = 4096;

// The chunks (cut as the index cuts, `opts`) of the left-out documents
// that hold one of the query's words exactly, as Tokens cuts both, at most
// `per_doc` of each document, those with the most of the words first, in
// the order of `left`. `admit` says of a document's chunk without text
// (its source and document id) whether the query wants it, before the
// document is read. Files are read again when searched; one that is gone,
// too large or binary holds nothing. The search stops at `until` or when
// `ctx` ends; `searched` is then how many documents it finished.
[[nodiscard]] std::vector<Chunk> SearchLeftOut(const Context& ctx, const std::vector<LeftOut>& left,
                                               std::string_view query, const std::function<bool(const Chunk&)>& admit,
                                               ChunkOpts opts, size_t per_doc,
                                               std::chrono::steady_clock::time_point until, size_t& searched);

}  // namespace qvl::recall
