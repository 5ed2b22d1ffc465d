// Cache verdicts: what, if anything, may be reused of a block's result.
//
// A pure block's result is a memo (same content over the same inputs, same
// output); a non-deterministic block's run is a record (one observation,
// never replayed as an answer); an effect's run is an attempt (only the
// idempotent attempt may be replayed). A result is settled only when nothing
// non-deterministic lies upstream of it; otherwise `sources` names the
// non-deterministic blocks it depends on.
//
//   auto verdicts = qvl::cache::Graph(qvl::demo::LLMDraft());
//   if (!verdicts) return qvl::Fail(verdicts.error());  // "cache: dependency cycle through \"x\""
//   for (const qvl::cache::Result& r : *verdicts)
//     fmt::print("{} {} settled={}\n", r.block, r.verdict, r.settled);
//
// Note that `qvl::cache::Result` is the verdict record; inside this
// namespace the error-carrying template is spelled `qvl::Result<T>`.
//
// Pure functions: no state, safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/model/model.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::cache {

using base::Json;

// The three verdicts.
inline constexpr std::string_view kMemo = "memo";
inline constexpr std::string_view kRecord = "record";
inline constexpr std::string_view kAttempt = "attempt";

// One block's verdict.
struct Result {
  std::string block{};                 // the block's id
  std::string verdict{};               // kMemo, kRecord or kAttempt
  std::string reason{};                // one of five sentences, fixed by verdict and settled
  bool settled = true;                 // no non-deterministic block contributes
  std::vector<std::string> sources{};  // non-deterministic ids it depends on, ascending, each once

  friend bool operator==(const Result&, const Result&) = default;
};

// JSON form: block, verdict, reason, settled, sources (all always written,
// sources [] when empty).
[[nodiscard]] Json ToJSON(const Result& r);
[[nodiscard]] Json ToJSON(const std::vector<Result>& rs);

// The block's own verdict, as if nothing were upstream: "record" for kind
// "non-deterministic" (its own id a source), else "memo" for side "pure",
// else "attempt".
[[nodiscard]] Result Local(const model::BlockDef& def);

// The block's verdict given the verdicts of the blocks that feed it: the
// verdict itself never changes; settled, sources and reason follow the
// upstream.
[[nodiscard]] Result Fold(const std::vector<Result>& upstream, const model::BlockDef& def);

// One verdict per block of the graph, in graph order, folding each block
// over the blocks its references (both kinds) name, depth first. A
// reference to a missing block is ignored. The only failure is a cycle:
// "cache: dependency cycle through %q".
[[nodiscard]] qvl::Result<std::vector<Result>> Graph(const model::BlockGraph& graph);

}  // namespace qvl::cache
