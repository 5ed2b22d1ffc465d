// What every writer of the coding agent shares: where its bytes go
// (`Writer`), its colours (`Palette`, `Colors`), the one test of whether a
// writer is a terminal (`IsTerminal`), the rule that makes outside text safe
// to print (`Visible`) and the assistant's faces (`FaceOf`).
//
//   qvl::term::FdWriter out(1);
//   qvl::term::Palette pal = qvl::term::Colors(out);   // empty when piped
//   (void)out.Write(pal.Err + qvl::term::Visible(tool_text) + pal.Reset);
//
// Colour off is the empty palette: every field, `Reset` included, is empty,
// and the screen pieces tell that colour is off by an empty `Reset`.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace qvl::term {

// A sink for the bytes of the conversation: the terminal, a pipe, the chat's
// paper, or a buffer in a test.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data`; the count written, or the error that stopped it.
  [[nodiscard]] virtual Result<size_t> Write(std::string_view data) = 0;
  // The descriptor behind the writer, or -1 when it is not a file.
  [[nodiscard]] virtual int Fd() const { return -1; }
  // True when the writer answers the terminal question itself and is a
  // terminal (the full-screen chat's writer does).
  [[nodiscard]] virtual bool Terminal() const { return false; }
  // The width the writer draws into, or -1 when it has no opinion (the
  // caller then asks the terminal behind `Fd`).
  [[nodiscard]] virtual int Cols() const { return -1; }
};

// A writer on an open descriptor, which it does not own. Every `Write` is
// one write(2) loop, so a mark written in one call is never split by other
// output of this writer.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  [[nodiscard]] Result<size_t> Write(std::string_view data) override;
  [[nodiscard]] int Fd() const override { return fd_; }

 private:
  int fd_;
};

// A writer that keeps what it is given; safe to use from several threads.
class StringWriter : public Writer {
 public:
  [[nodiscard]] Result<size_t> Write(std::string_view data) override;
  // Everything written so far.
  [[nodiscard]] std::string str() const;
  // The number of `Write` calls so far.
  [[nodiscard]] size_t writes() const;

 private:
  mutable std::mutex mu_;
  std::string data_;
  size_t writes_ = 0;
};

// The fixed ANSI styles of the agent; all empty when colour is off.
struct Palette {
  std::string Prompt;  // cyan: the prompt, the user's side, turn numbers
  std::string Tool;    // magenta: tool names in tool-call lines
  std::string Add;     // green: added diff lines
  std::string Del;     // red: removed diff lines
  std::string Err;     // bright red: error lines
  std::string Dim;     // grey: hints, statistics, notes
  std::string Bold;    // emphasis
  std::string Code;    // yellow: inline code in rendered answers
  std::string Qor;     // bright yellow: the assistant's face
  std::string Reset;   // the end of every styled piece

  // True when colour is on (a non-empty `Reset`).
  [[nodiscard]] bool On() const { return !Reset.empty(); }
};

// The colour palette.
[[nodiscard]] Palette ColorPalette();
// The palette for `w`: the colours when NO_COLOR is unset or empty and `w`
// is a terminal; the empty palette otherwise.
[[nodiscard]] Palette Colors(const Writer& w);

// True when `w` answers `Terminal` itself, or is a file whose mode marks it
// a character device. A failing stat answers false.
[[nodiscard]] bool IsTerminal(const Writer& w);
// The same test for a descriptor.
[[nodiscard]] bool IsTerminalFd(int fd);

// True for C0 controls, DEL and C1 controls.
[[nodiscard]] constexpr bool Unprintable(char32_t r) { return r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F); }

// True for the bidirectional embeddings, overrides and isolates (U+202A to
// U+202E, U+2066 to U+2069): invisible themselves, they make a terminal
// draw the text after them in another order than it is read.
[[nodiscard]] constexpr bool Reorders(char32_t r) { return (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069); }

// `text` made safe for a terminal: returned byte for byte when it holds no
// unprintable or reordering character; otherwise LF and TAB stay, ESC
// becomes "\e", CR "\r", other controls "\xNN", the reordering characters
// "\uNNNN", and undecodable bytes U+FFFD.
[[nodiscard]] std::string Visible(std::string_view text);

// One face of the assistant, in Unicode and in ASCII.
struct Face {
  std::string Open;                      // the still face in Unicode
  std::vector<std::string> Frames;       // Unicode animation; empty when still
  std::string Plain;                     // the still face in ASCII
  std::vector<std::string> PlainFrames;  // ASCII animation; empty when still

  // The picture at animation step `step`, Unicode or ASCII.
  [[nodiscard]] const std::string& Frame(bool unicode, size_t step) const;
};

// The face named `name` ("calm", "wait", "happy", "sad", "think"); the calm
// face for any other name.
[[nodiscard]] const Face& FaceOf(std::string_view name);

// Columns and rows of the terminal on `fd`; {0, 0} when it cannot be read.
struct Size {
  int cols = 0;
  int rows = 0;
};
[[nodiscard]] Size TerminalSize(int fd);

// The width `w` draws into: its own `Cols` when it has one, else the width
// of the terminal behind its descriptor, else 0.
[[nodiscard]] int WidthOf(const Writer& w);

}  // namespace qvl::term
