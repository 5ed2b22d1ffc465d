#include "runner/internal/agent/edits/edits.hpp"

#include <fmt/format.h>

#include "platform/base/lines.hpp"
#include "platform/base/text.hpp"

namespace qvl::edits {

namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

// True when `line` is blanks, 5 to 9 of `sign`, blanks, `word`, blanks.
bool Marker(std::string_view line, char sign, std::string_view word) {
  size_t i = 0;
  while (i < line.size() && Blank(line[i])) ++i;
  size_t n = 0;
  while (i < line.size() && line[i] == sign) {
    ++i;
    ++n;
  }
  if (n < 5 || n > 9) return false;
  while (i < line.size() && Blank(line[i])) ++i;
  if (!word.empty()) {
    if (line.substr(i, word.size()) != word) return false;
    i += word.size();
    while (i < line.size() && Blank(line[i])) ++i;
  }
  return i == line.size();
}

bool IsSearch(std::string_view l) { return Marker(l, '<', "SEARCH"); }
bool IsDivider(std::string_view l) { return Marker(l, '=', ""); }
bool IsReplace(std::string_view l) { return Marker(l, '>', "REPLACE"); }
bool IsFence(std::string_view l) {
  size_t i = 0;
  while (i < l.size() && Blank(l[i])) ++i;
  if (l.substr(i, 3) != "```") return false;
  i += 3;
  while (i < l.size() && Blank(l[i])) ++i;
  return i == l.size();
}

std::vector<std::string_view> Lines(std::string_view s) { return base::SplitLines(s); }

std::string JoinViews(const std::vector<std::string_view>& v, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out.push_back('\n');
    out.append(v[i]);
  }
  return out;
}

// Non-overlapping occurrences of `needle` in `hay`; the first one's offset.
// A lone occurrence that another one overlaps ("}\n}" in "}\n}\n}") is no
// single place to change: each place the text starts counts then.
int Occurrences(std::string_view hay, std::string_view needle, size_t& first) {
  int n = 0;
  first = std::string_view::npos;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) {
    if (n == 0) first = at;
    ++n;
  }
  if (n == 1) {
    // Any other start lies inside the first occurrence, or the loop above
    // would have found it.
    for (size_t at = hay.find(needle, first + 1); at != std::string_view::npos && at < first + needle.size();
         at = hay.find(needle, at + 1)) {
      ++n;
    }
  }
  return n;
}

std::string LooseTrail(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  while (true) {
    const size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    while (!line.empty() && Blank(line.back())) line.remove_suffix(1);
    out.append(line);
    if (nl == std::string_view::npos) return out;
    out.push_back('\n');
    start = nl + 1;
  }
}

struct One {
  std::string text;
  std::string_view outcome;
  int count = 0;
};

One ApplyBlock(const std::optional<std::string>& cur, const EditBlock& b) {
  if (b.Search.empty()) {
    if (cur && !base::TrimSpace(*cur).empty()) return {"", kExists, 0};
    return {b.Replace, kApplied, 0};
  }
  if (!cur) return {"", kNotFound, 0};
  size_t at = 0;
  int n = Occurrences(*cur, b.Search, at);
  if (n == 1) return {cur->substr(0, at) + b.Replace + cur->substr(at + b.Search.size()), kApplied, 1};
  if (n > 1) return {"", kAmbiguous, n};
  const std::string loose = LooseTrail(*cur);
  const std::string search = LooseTrail(b.Search);
  if (search.empty()) return {"", kNotFound, 0};
  n = Occurrences(loose, search, at);
  if (n == 1) return {loose.substr(0, at) + b.Replace + loose.substr(at + search.size()), kApplied, 1};
  if (n > 1) return {"", kAmbiguous, n};
  return {"", kNotFound, 0};
}

std::string Message(std::string_view outcome, int count, size_t pos, size_t total) {
  const std::string suffix = total > 1 ? fmt::format(" (change {} of {})", pos, total) : "";
  if (outcome == kExists) return "this file already exists, and the change would create it from scratch";
  if (outcome == kAmbiguous) {
    return fmt::format("the text to replace appears {} times{} \u2014 too ambiguous to apply safely", count, suffix);
  }
  if (outcome == kNotFound) {
    return "the text to replace is not in this file" + suffix + " \u2014 it may have changed since the answer was written";
  }
  return "";
}

std::vector<std::string_view> DiffLines(std::string_view s) {
  if (s.empty()) return {};
  return Lines(s);
}

}  // namespace

std::vector<EditBlock> ParseBlocks(std::string_view path, std::string_view text) {
  const auto lines = Lines(text);
  std::vector<EditBlock> out;
  size_t i = 0;
  while (i < lines.size()) {
    if (!IsSearch(lines[i])) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < lines.size() && !IsDivider(lines[j]) && !IsFence(lines[j])) ++j;
    if (j >= lines.size() || !IsDivider(lines[j])) return out;
    size_t k = j + 1;
    while (k < lines.size() && !IsReplace(lines[k]) && !IsFence(lines[k])) ++k;
    if (k >= lines.size() || !IsReplace(lines[k])) return out;
    out.push_back(EditBlock{std::string(path), JoinViews(lines, i + 1, j), JoinViews(lines, j + 1, k)});
    i = k + 1;
  }
  return out;
}

Applied ApplyFileEdit(const std::optional<std::string>& current, std::string_view, const std::vector<EditBlock>& blocks) {
  if (blocks.empty()) {
    if (!current) return {"", std::string(kNotFound), 0, "no edit blocks in this change"};
    return {*current, std::string(kApplied), 0, ""};
  }
  std::optional<std::string> cur = current;
  for (size_t i = 0; i < blocks.size(); ++i) {
    One r = ApplyBlock(cur, blocks[i]);
    if (r.outcome != kApplied) {
      return {"", std::string(r.outcome), r.count, Message(r.outcome, r.count, i + 1, blocks.size())};
    }
    cur = std::move(r.text);
  }
  return {std::move(*cur), std::string(kApplied), 0, ""};
}

std::vector<DiffRow> DiffRows(std::string_view a, std::string_view b, int context) {
  const auto old_lines = DiffLines(a);
  const auto new_lines = DiffLines(b);
  const size_t na = old_lines.size(), nb = new_lines.size();
  size_t p = 0;
  while (p < na && p < nb && old_lines[p] == new_lines[p]) ++p;
  size_t s = 0;
  while (s < na - p && s < nb - p && old_lines[na - 1 - s] == new_lines[nb - 1 - s]) ++s;
  // The common tail never reaches into the common lead, so each line is
  // counted once: a pure insertion shows only added rows.
  std::vector<DiffRow> rows;
  const size_t ctx = context > 0 ? static_cast<size_t>(context) : 0;
  for (size_t i = p > ctx ? p - ctx : 0; i < p; ++i) rows.push_back({"ctx", std::string(old_lines[i])});
  for (size_t i = p; i < na - s; ++i) rows.push_back({"del", std::string(old_lines[i])});
  for (size_t i = p; i < nb - s; ++i) rows.push_back({"add", std::string(new_lines[i])});
  const size_t after = na - s;
  for (size_t i = after; i < na && i < after + ctx; ++i) rows.push_back({"ctx", std::string(old_lines[i])});
  return rows;
}

std::pair<int, int> CountChanges(std::string_view a, std::string_view b) {
  int add = 0, del = 0;
  for (const auto& r : DiffRows(a, b, 0)) {
    if (r.Kind == "add") ++add;
    if (r.Kind == "del") ++del;
  }
  return {add, del};
}

std::string RenderDiff(const std::vector<DiffRow>& rows, const term::Palette& pal) {
  std::string out;
  for (const auto& r : rows) {
    const std::string t = term::Visible(r.Text);
    if (r.Kind == "add") {
      out += pal.Add + "+ " + t + pal.Reset + "\n";
    } else if (r.Kind == "del") {
      out += pal.Del + "- " + t + pal.Reset + "\n";
    } else {
      out += pal.Dim + "  " + t + pal.Reset + "\n";
    }
  }
  return out;
}

}  // namespace qvl::edits
