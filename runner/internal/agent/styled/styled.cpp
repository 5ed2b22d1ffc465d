#include "runner/internal/agent/styled/styled.hpp"

#include <cstdint>

#include "platform/base/cells.hpp"
#include "platform/base/text.hpp"

namespace qvl::styled {

namespace {

constexpr std::string_view kReset = "\x1b[0m";

struct Range {
  char32_t lo, hi;
};

constexpr Range kWide[] = {
    {0x1100, 0x115F}, {0x2E80, 0xA4CF}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x1F300, 0x1FAFF}, {0x20000, 0x3FFFD},
};

}  // namespace

int RuneWidth(char32_t r) {
  if (r < 0x300) return 1;  // ASCII, Latin and every control character
  if (r == 0x200B || r == 0x200D || (r >= 0x300 && r <= 0x36F) || (r >= 0xFE00 && r <= 0xFE0F)) return 0;
  for (const Range& w : kWide) {
    if (r >= w.lo && r <= w.hi) return 2;
  }
  // What the fixed ranges leave out (other scripts' combining marks, wide
  // symbols) the Unicode tables decide.
  return base::UnicodeCells(r);
}

void WalkStyled(std::string_view text, const OnChar& on_char, const OnEscape& on_escape) {
  const std::u32string rs = base::DecodeRunes(text);
  std::string style;
  std::string seq;
  for (size_t i = 0; i < rs.size();) {
    const char32_t r = rs[i];
    if (r != 0x1B) {
      if (on_char) on_char(r, style);
      ++i;
      continue;
    }
    if (i + 1 >= rs.size()) break;  // a lone ESC at the end
    if (rs[i + 1] != '[') {
      i += 2;
      continue;
    }
    size_t j = i + 2;
    while (j < rs.size() && !(rs[j] >= 0x40 && rs[j] <= 0x7E)) ++j;
    if (j >= rs.size()) break;  // no final: the rest is swallowed
    if (rs[j] == 'm') {
      seq.clear();
      for (size_t k = i; k <= j; ++k) base::AppendRune(seq, rs[k]);
      if (seq == "\x1b[m" || seq == kReset) {
        style.clear();
      } else {
        style += seq;
      }
      if (on_escape) on_escape(seq);
    }
    i = j + 1;
  }
}

std::string StripANSI(std::string_view text) {
  if (text.find('\x1b') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  WalkStyled(text, [&](char32_t r, std::string_view) { base::AppendRune(out, r); });
  return out;
}

int VisibleWidth(std::string_view text) {
  int w = 0;
  if (text.find('\x1b') == std::string_view::npos) {
    // The common case, without the walk's decoding into a buffer.
    for (size_t i = 0; i < text.size();) {
      auto [r, n] = base::DecodeRune(text.substr(i));
      w += RuneWidth(r);
      i += n;
    }
    return w;
  }
  WalkStyled(text, [&](char32_t r, std::string_view) { w += RuneWidth(r); });
  return w;
}

std::vector<std::string> WrapStyled(std::string_view text, int width) {
  if (width <= 0 || VisibleWidth(text) <= width) return {std::string(text)};
  struct Cell {
    char32_t r;
    uint32_t style;  // index into `styles`
  };
  std::vector<std::string> styles;
  std::vector<Cell> cells;
  WalkStyled(text, [&](char32_t r, std::string_view style) {
    if (styles.empty() || styles.back() != style) styles.emplace_back(style);
    cells.push_back(Cell{r, static_cast<uint32_t>(styles.size() - 1)});
  });
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < cells.size()) {
    const size_t remaining = cells.size() - start;
    size_t j = 0;
    int sum = 0;
    long d = -1;
    for (; j < remaining; ++j) {
      sum += RuneWidth(cells[start + j].r);
      if (sum > width) break;
      if (cells[start + j].r == U' ') d = static_cast<long>(j);
    }
    const size_t k = j == 0 ? 1 : j;
    size_t take = 0;
    size_t next = 0;
    if (k < remaining && d > 0) {
      take = static_cast<size_t>(d);
      next = take + 1;
    } else {
      take = k;
      next = k;
    }
    std::string line;
    std::string_view prev;
    for (size_t c = start; c < start + take; ++c) {
      const std::string& s = styles[cells[c].style];
      if (s != prev) {
        line += kReset;
        line += s;
        prev = s;
      }
      base::AppendRune(line, cells[c].r);
    }
    if (!prev.empty()) line += kReset;
    lines.push_back(std::move(line));
    start += next;
  }
  return lines;
}

std::string ClipStyled(std::string_view text, int width, std::string_view tail) {
  if (width <= 0) return "";
  if (VisibleWidth(text) <= width) return std::string(text);
  const int budget = width - VisibleWidth(tail);
  std::string out;
  int used = 0;
  bool cut = false;
  WalkStyled(
      text,
      [&](char32_t r, std::string_view) {
        if (cut) return;
        const int w = RuneWidth(r);
        if (used + w > budget) {
          cut = true;
          return;
        }
        used += w;
        base::AppendRune(out, r);
      },
      [&](std::string_view seq) {
        if (!cut) out += seq;
      });
  out += kReset;
  out += tail;
  return out;
}

}  // namespace qvl::styled
