// What the names the QA engine makes from free text have in common: the
// text lowered, each character replaced by what it stands for, and the runs
// between the characters that stand for nothing joined by '-'.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/text.hpp"

namespace qvl::qarun {

// Joins the words of `text`, lowered, by '-'. `part(r)` gives the text a
// character stands for; an empty text drops it without parting the words
// around it, and no text at all parts them. No '-' comes first or last, and
// a run of parting characters gives one '-'.
template <class Part>
std::string JoinWords(std::string_view text, Part part) {
  const std::string lower = base::ToLower(text);
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < lower.size();) {
    auto [r, n] = base::DecodeRune(std::string_view(lower).substr(i));
    i += n;
    const std::optional<std::string> piece = part(r);
    if (!piece) {
      gap = true;
      continue;
    }
    if (piece->empty()) continue;
    if (gap && !out.empty()) out += '-';
    gap = false;
    out += *piece;
  }
  return out;
}

}  // namespace qvl::qarun
