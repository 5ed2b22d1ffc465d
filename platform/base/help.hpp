// Help text laid out for an 80-column terminal: paragraphs filled to the
// width, and two-column tables whose right column wraps beneath itself.
//
//   out << base::HelpRows({{"qvl desk ls", "desks of this machine"},
//                          {"qvl desk new [name] [--image IMG] [--size WxH]",
//                           "start a sandbox desk (name defaults to desk-N)"}},
//                         {.column = 34});
//     //  qvl desk ls                     desks of this machine
//     //  qvl desk new [name] [--image IMG] [--size WxH]
//     //                                  start a sandbox desk (name ...
//   out << base::HelpParagraph("Reads ~/.quorvel/usage.jsonl and ...");
//
// Widths are terminal cells: a wide character takes two, a combining mark
// none.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::base {

// The width help is laid out for.
inline constexpr size_t kHelpWidth = 80;

// The terminal cells `s` (UTF-8) takes; a tab counts as one.
[[nodiscard]] size_t TextCells(std::string_view s);

// The words of `text` filled into lines of at most `width` cells, with
// single blanks between them. A word wider than the width stands alone on
// its line; a line break in `text` always starts a new line (an empty line
// stays). No words give no lines.
[[nodiscard]] std::vector<std::string> FillLines(std::string_view text, size_t width);

// `text` filled to `width` behind `indent` blanks (later lines behind
// `indent` + `hang`), each line ending in a line break.
[[nodiscard]] std::string HelpParagraph(std::string_view text, size_t indent = 0, size_t hang = 0,
                                        size_t width = kHelpWidth);

// One row of a help table: what is typed and what it does. A row whose
// left is empty continues the row above it in the right column.
struct HelpRow {
  std::string_view left;
  std::string_view right;
};

// How a help table is laid out.
struct HelpTable {
  // Blanks before the left column.
  size_t indent = 2;
  // The cell the right column starts at; 0 puts it two blanks after the
  // widest left that leaves the right column at least half the width.
  size_t column = 0;
  size_t width = kHelpWidth;
};

// The rows laid out in two columns, each line ending in a line break. A
// left that would leave fewer than two blanks before the column stands on
// a line of its own, and its right text begins on the next line; a left
// wider than the width wraps, later lines two cells further in. The right
// text is filled to the cells between the column and the width.
[[nodiscard]] std::string HelpRows(std::span<const HelpRow> rows, const HelpTable& table = {});
[[nodiscard]] std::string HelpRows(std::initializer_list<HelpRow> rows, const HelpTable& table = {});

}  // namespace qvl::base
