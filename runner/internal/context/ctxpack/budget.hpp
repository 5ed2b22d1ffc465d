// Answer budgets: every context answer is made to a size the caller names,
// reports what it costs and what source it stands in for, and is cut to a
// ceiling with a hint on how to ask again.
//
//   qvl::ctxpack::Budget b;
//   std::string text = qvl::ctxpack::Finish(b, "medium", body, "call again with size=large");
//   // text ends with "(~N tokens, standing in for ~M tokens of source)\n"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qvl::base {
class Json;
}

namespace qvl::ctxpack {

// The limits of one answer size.
struct Caps {
  int Tokens = 0;   // ceiling of the answer's text, in estimated tokens
  int Symbols = 0;  // most symbols listed
  int Files = 0;    // most files listed
  int Refs = 0;     // most references listed
};

// "small", "medium" or "large"; any other text normalises to "medium".
[[nodiscard]] std::string NormalizeSize(std::string_view size);

// The caps row of a (normalised) size.
[[nodiscard]] Caps CapsOf(std::string_view size);

// The token estimate of `bytes` bytes of text: (bytes + 3) / 4.
[[nodiscard]] inline int64_t EstimateTokens(int64_t bytes) { return (bytes + 3) / 4; }

// The accounting of one answer; embedded first in every answer record.
struct Budget {
  std::string Size;       // "size"
  int64_t Tokens = 0;     // "tokens": estimate of the text without its cost line
  int64_t StandsIn = 0;   // "standsIn": estimate of the source it replaces
  bool Truncated = false; // "truncated"
  std::string Next;       // "next", left out when empty

  // "(~%d tokens, standing in for ~%d tokens of source)", with a second
  // line naming the size and Next when the answer was cut.
  [[nodiscard]] std::string CostLine() const;
};

// The depth an answer came from: "skeleton" (no language-server symbols for
// the files it covers), "symbols" (some are stored), "search".
inline constexpr std::string_view kTierSkeleton = "skeleton";
inline constexpr std::string_view kTierSymbols = "symbols";
inline constexpr std::string_view kTierSearch = "search";

// What every answer carries besides its own members: its budget, the
// working copy it speaks of, the tier it came from, whether the index was
// still being written, and its rendered text with the cost line.
struct Answer {
  Budget budget;
  std::string Root;
  std::string Tier{kTierSkeleton};
  bool Warming = false;
  std::string Text;
  [[nodiscard]] std::string CostLine() const { return budget.CostLine(); }
};

// Adds the five budget keys, in order, to the JSON object `out`.
void BudgetJSON(const Budget& b, base::Json& out);

// Fits `text` to the ceiling of `size` and fills `b` (its Truncated and
// Next may already hold the operation's own cut of its item list; StandsIn
// is left as set). `cut_hint` becomes Next when the text itself is cut.
// Returns the final text: the fitted text, "\n", the cost line and "\n".
[[nodiscard]] std::string Finish(Budget& b, std::string_view size, std::string_view text, std::string_view cut_hint);

}  // namespace qvl::ctxpack
