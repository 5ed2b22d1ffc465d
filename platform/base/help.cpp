#include "platform/base/help.hpp"

#include <algorithm>

#include "platform/base/cells.hpp"
#include "platform/base/text.hpp"

namespace qvl::base {
namespace {

// The words of one line of text (split at blanks and tabs).
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

size_t TextCells(std::string_view s) {
  size_t cells = 0;
  while (!s.empty()) {
    const auto [r, n] = DecodeRune(s);
    s.remove_prefix(n);
    cells += r == U'\t' ? 1 : size_t(UnicodeCells(r));
  }
  return cells;
}

std::vector<std::string> FillLines(std::string_view text, size_t width) {
  std::vector<std::string> out;
  const std::vector<std::string> pieces = Split(text, "\n");
  for (size_t p = 0; p < pieces.size(); ++p) {
    const std::vector<std::string_view> words = Words(pieces[p]);
    if (words.empty()) {
      // An empty line between two lines of text stays; a text that is all
      // blanks, or a break at its very end, adds none.
      if (p > 0 && p + 1 < pieces.size()) out.emplace_back();
      continue;
    }
    std::string line;
    size_t cells = 0;
    for (std::string_view w : words) {
      const size_t wc = TextCells(w);
      if (!line.empty() && cells + 1 + wc > width) {
        out.push_back(std::move(line));
        line.clear();
        cells = 0;
      }
      if (!line.empty()) {
        line += ' ';
        ++cells;
      }
      line += w;
      cells += wc;
    }
    out.push_back(std::move(line));
  }
  return out;
}

namespace {

// `text` filled with the first line `first` cells wide and every later one
// `later` cells wide; the breaks `text` holds are kept.
std::vector<std::string> Hanging(std::string_view text, size_t first, size_t later) {
  std::vector<std::string> lines = FillLines(text, first);
  if (lines.size() < 2 || first == later) return lines;
  // Only the first line of text has the first width: the words after it
  // (up to the text's next break) are filled again to the later width.
  const std::vector<std::string> pieces = Split(text, "\n");
  std::vector<std::string> out;
  const std::vector<std::string> head = FillLines(pieces[0], first);
  if (head.empty()) return FillLines(text, later);
  out.push_back(head[0]);
  std::string rest;
  for (size_t j = 1; j < head.size(); ++j) rest += (j > 1 ? " " : "") + head[j];
  for (size_t p = 1; p < pieces.size(); ++p) rest += "\n" + pieces[p];
  for (std::string& l : FillLines(rest, later)) out.push_back(std::move(l));
  return out;
}

}  // namespace

std::string HelpParagraph(std::string_view text, size_t indent, size_t hang, size_t width) {
  const size_t first = std::min(indent, width > 1 ? width - 1 : 0);
  const size_t later = std::min(indent + hang, width > 1 ? width - 1 : 0);
  std::string out;
  const std::vector<std::string> lines = Hanging(text, width - first, width - later);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].empty()) out += std::string(i == 0 ? first : later, ' ') + lines[i];
    out += "\n";
  }
  return out;
}

std::string HelpRows(std::span<const HelpRow> rows, const HelpTable& table) {
  const size_t width = std::max<size_t>(table.width, 20);
  const size_t indent = std::min(table.indent, width / 2);
  size_t column = table.column;
  if (column == 0) {
    size_t widest = 0;
    for (const HelpRow& r : rows) {
      const size_t c = indent + TextCells(r.left);
      if (c + 2 <= width / 2) widest = std::max(widest, c);
    }
    column = std::max(widest, indent) + 2;
  }
  column = std::min(column, width - 10);
  std::string out;
  for (const HelpRow& r : rows) {
    const std::vector<std::string> right = FillLines(r.right, width - column);
    size_t next = 0;
    if (!r.left.empty()) {
      // A left wider than the width wraps, its later lines two cells in.
      const std::vector<std::string> left = Hanging(r.left, width - indent, width - indent - 2);
      for (size_t i = 0; i < left.size(); ++i) {
        std::string line = std::string(i == 0 ? indent : indent + 2, ' ') + left[i];
        const size_t cells = TextCells(line);
        if (left.size() == 1 && cells + 2 <= column && !right.empty()) {
          line += std::string(column - cells, ' ') + right[0];
          next = 1;
        }
        out += line + "\n";
      }
    }
    for (size_t i = next; i < right.size(); ++i) {
      if (!right[i].empty()) out += std::string(column, ' ') + right[i];
      out += "\n";
    }
  }
  return out;
}

std::string HelpRows(std::initializer_list<HelpRow> rows, const HelpTable& table) {
  return HelpRows(std::span<const HelpRow>(rows.begin(), rows.size()), table);
}

}  // namespace qvl::base
