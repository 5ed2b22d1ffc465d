// The arithmetic of the full-screen chat's frame: which glyphs it draws,
// the words about a turn, the rows of a turn, and which rows of the body a
// frame of a given height shows (scrolling, following the end, keeping the
// selected item in view).
//
//   auto rows = qvl::chatlayout::TurnRows(turn, width, pal, unicode);
//   auto view = qvl::chatlayout::Scroll({rows.size(), height, top, follow, browsing, sel_row});
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runner/internal/agent/term/term.hpp"

namespace qvl::chatlayout {

// A glyph by name ("open", "folded", "bar", "sel", "prev", "next",
// "branch", "dash", "nl", "arrow"), in Unicode or ASCII.
[[nodiscard]] std::string_view Glyph(std::string_view name, bool unicode);

// What a turn row is drawn from.
struct TurnView {
  int id = 0;
  std::string text;    // the person's message
  std::string answer;  // the model's answer
  std::vector<std::string> out;  // the lines of the turn's paper
  bool folded = false;
  std::string state;
  std::string model;
  std::chrono::nanoseconds elapsed{0};
  int tools = 0;
  int64_t tokens = 0;
  int versions = 1;
  int version = 1;
};

// "working", or the state, time, tools, tokens and short model joined by
// " · "; "" when there is nothing to say.
[[nodiscard]] std::string TurnStats(const TurnView& t);

// The body rows of one turn at width `w` (`selected` in browse mode).
[[nodiscard]] std::vector<std::string> TurnRows(const TurnView& t, int w, const term::Palette& pal, bool unicode,
                                                bool selected = false, bool browsing = false);

// What `Scroll` needs and gives.
struct ScrollIn {
  size_t rows = 0;    // rows of the whole body
  int height = 24;    // terminal rows
  int top = 0;        // the first row shown
  bool follow = true; // stay at the end
  bool browsing = false;
  int sel_row = -1;   // first row of the selected item, in browse mode
};
struct ScrollOut {
  int body = 1;  // rows of the body: height - 4, at least 1
  int top = 0;
  bool follow = true;
};

// The body's first row after the frame's rules: the selected item kept in
// view when browsing, the end followed otherwise, `top` within 0..(rows -
// body), and following turned back on at the end.
[[nodiscard]] ScrollOut Scroll(const ScrollIn& in);

}  // namespace qvl::chatlayout
