// `MdStream` renders a model's answer for a terminal while it streams in
// small pieces: headings, bullet items, quotes, rules and fenced code are
// styled, "**bold**" and `code` spans are marked, words wrap at the width
// with a hanging indent, and every control character of the model's text is
// made visible, so an answer can never put a raw escape sequence on the
// terminal. A fenced code block also leaves a block mark for the hosting
// terminal when marks are on.
//
//   qvl::markdown::MdStream md(&out, pal);
//   md.SetCols([&] { return qvl::term::WidthOf(out); });
//   for (const auto& piece : deltas) (void)md.Write(piece);  // one write each
//   (void)md.End();
//
// Only the undecided start of a line is held back (the few characters that
// could still open a block); the rest streams through as it comes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/term/term.hpp"

namespace qvl::markdown {

class MdStream {
 public:
  // A renderer writing to `out` in the styles of `pal` (it uses Dim, Bold,
  // Code and Reset).
  MdStream(term::Writer* out, term::Palette pal) : out_(out), pal_(std::move(pal)) {}

  // Where the wrap width comes from; read once per `Write`. Without one the
  // width set by `SetWidth` stays (0: no wrapping).
  void SetCols(std::function<int()> cols) { cols_ = std::move(cols); }
  // A fixed wrap width in cells; 0 or less means no wrapping.
  void SetWidth(int width) { width_ = width; }
  // Draw bullets and rules in ASCII (the terminal does not show Unicode).
  void SetASCII(bool ascii) { ascii_ = ascii; }
  // Emit a block mark where each fenced code block ends.
  void SetMarks(bool on) { marks_ = on; }

  // Renders `text` (invalid UTF-8 as U+FFFD) and writes what is decided in
  // one write to the output; the error of that write.
  [[nodiscard]] Result<> Write(std::string_view text);

  // Ends an answer: decides a held line, closes the line's styling and an
  // open fence (with its block mark), and writes the rest out. It writes no
  // line break.
  [[nodiscard]] Result<> End();

 private:
  void Step(char32_t c);
  void Decide(bool complete);
  void Take();
  void Replay(const std::u32string& l);
  void Inline(char32_t c);
  void Text(char32_t c);
  void PutWord();
  void CloseLine();
  void StartLine();
  void Restyle();
  void CloseBlock();
  void Flush(Result<>& err);

  term::Writer* out_;
  term::Palette pal_;
  std::function<int()> cols_;
  std::string buf_;
  bool at_start_ = true;
  std::u32string held_;
  bool in_fence_ = false;
  bool skip_ = false;
  std::string style_;
  bool bold_ = false;
  bool code_ = false;
  bool star_ = false;
  int width_ = 0;
  int col_ = 0;
  int hang_ = 0;
  std::string word_;
  int word_w_ = 0;
  int gap_ = 0;
  bool ascii_ = false;
  bool marks_ = false;
  std::string lang_;
  std::string block_;
  bool naming_ = false;
};

// `c` made harmless for a terminal as `term::Visible` makes it: TAB stays,
// CR goes, ESC becomes "\e", other control characters "\xNN", and the
// characters that reorder text (`term::Reorders`) "\uNNNN".
[[nodiscard]] std::string Scrub(char32_t c);

}  // namespace qvl::markdown
