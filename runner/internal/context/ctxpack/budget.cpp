/*
 * Maps a size name to its ceilings and fits an answer's text to them. Each size goes through
 * NormalizeSize, so an unknown name gets the medium row. Finish sets the size, the cut state and
 * the token count before it calls CostLine, which reads them.
 */
#include "runner/internal/context/ctxpack/budget.hpp"

#include <fmt/format.h>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"

namespace qvl::ctxpack {

std::string NormalizeSize(std::string_view size) {
  std::string s = base::ToLower(base::TrimSpace(size));
  if (s == "small" || s == "large") return s;
  return "medium";
}

Caps CapsOf(std::string_view size) {
  std::string s = NormalizeSize(size);
  if (s == "small") return {2000, 40, 40, 80};
  if (s == "large") return {25000, 500, 500, 1000};
  return {6000, 120, 120, 240};
}

std::string Budget::CostLine() const {
  std::string out = fmt::format("(~{} tokens, standing in for ~{} tokens of source)", Tokens, StandsIn);
  if (Truncated && !Next.empty()) out += fmt::format("\n[this answer was cut to the {} budget: {}]", Size, Next);
  return out;
}

void BudgetJSON(const Budget& b, base::Json& out) {
  out["size"] = b.Size;
  out["tokens"] = b.Tokens;
  out["standsIn"] = b.StandsIn;
  out["truncated"] = b.Truncated;
  if (!b.Next.empty()) out["next"] = b.Next;
}

std::string Finish(Budget& b, std::string_view size, std::string_view text, std::string_view cut_hint) {
  b.Size = NormalizeSize(size);
  const size_t t = static_cast<size_t>(CapsOf(b.Size).Tokens);
  const size_t limit = 4 * t;
  std::string fitted;
  if (text.size() <= limit) {
    fitted = std::string(text);
    if (!b.Truncated) b.Next.clear();
  } else {
    // The cut goes to the last line break below the ceiling, unless that would drop about half the
    // text. For "small" (T = 2000), a break at byte 4000 is passed over and 8000 bytes are kept,
    // while one at 4001 is used.
    size_t p = text.rfind('\n', limit - 1);
    size_t keep = (p != std::string_view::npos && p > 2 * t) ? p : limit;
    fitted = std::string(text.substr(0, keep));
    fitted += '\n';
    b.Truncated = true;
    b.Next = std::string(cut_hint);
  }
  b.Tokens = EstimateTokens(static_cast<int64_t>(fitted.size()));
  return fitted + "\n" + b.CostLine() + "\n";
}

}  // namespace qvl::ctxpack
