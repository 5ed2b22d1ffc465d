// The line editor of the plain-line conversation: when standard input is a
// terminal, each message is typed at the "> " prompt with cursor movement,
// the repository's input history (up, down, Ctrl+R), bracketed paste and
// Tab completion of slash commands, road prefixes after the model command
// and repository paths after "@".
//
//   qvl::lineedit::Editor ed(0, &out, qvl::surface::Default().Slash,
//                            std::make_unique<qvl::lineedit::RepoFiles>(root),
//                            &hist, road_prefixes);
//   auto line = qvl::lineedit::WithRawMode(0, [&] { return ed.Read(); });
//   if (!line && qvl::Is(line.error(), qvl::lineedit::ErrInterrupted)) ...
//
// The terminal is raw only while one `Read` runs, with output processing
// left on, so whatever is printed between lines sees a cooked terminal.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "runner/internal/agent/history/history.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/agent/surface/registry.hpp"

namespace qvl::lineedit {

// Ctrl+C was pressed at the prompt; the line is dropped.
inline constexpr Sentinel ErrInterrupted{"interrupted"};

// Offers repository paths for "@" completion.
class Completer {
 public:
  virtual ~Completer() = default;
  // The paths that complete `partial`.
  [[nodiscard]] virtual std::vector<std::string> Paths(std::string_view partial) const = 0;
};

// The paths of one repository folder: entries of the folder named by the
// partial path's directory part whose names begin with its last part
// (folders with a trailing "/"), in name order, leaving out hidden entries
// and build and dependency folders; at most 201: past that the first 200
// and the last in byte order, which share the common prefix of them all.
class RepoFiles : public Completer {
 public:
  explicit RepoFiles(std::string root) : root_(std::move(root)) {}
  [[nodiscard]] std::vector<std::string> Paths(std::string_view partial) const override;

 private:
  std::string root_;
};

// Reads code points from a descriptor through a 4096-byte buffer.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  // The next code point (an invalid byte as U+FFFD); ErrEOF at the end.
  [[nodiscard]] Result<char32_t> ReadRune();
  // True when the next bytes are exactly `want`, which are then consumed;
  // nothing is consumed otherwise. Looks at most 5 bytes ahead.
  [[nodiscard]] bool Consume(std::string_view want);

 private:
  // Makes at least `n` bytes available when the input has them.
  Result<> Fill(size_t n);

  int fd_;
  std::string buf_;
  size_t pos_ = 0;
};

// One prompt line editor on a terminal.
class Editor {
 public:
  // `in` is the terminal's descriptor; `slash` the slash commands for the
  // menu and completion; `files` completes "@" paths (may be null); `hist`
  // the input history (may be null); `prefixes` the road prefixes offered
  // after a command whose argument is a model.
  Editor(int in, term::Writer* out, std::vector<surface::Slash> slash, std::unique_ptr<Completer> files,
         history::History* hist, std::vector<std::string> prefixes);

  // Reads one line; the prompt is already printed. Errors: ErrInterrupted
  // on Ctrl+C, ErrEOF on Ctrl+D at an empty line, a read error at an empty
  // line. A read error with text typed returns the text, not remembered.
  [[nodiscard]] Result<std::string> Read();

 private:
  void Redraw();
  // Where a redraw starts: back to the start of the line, with what is
  // below cleared; the place is saved the first time.
  [[nodiscard]] std::string Rewound();
  void Put(std::string_view s);
  void Insert(std::u32string_view s);
  void SetLine(std::string_view s);
  void Escape();
  void Paste();
  void Complete();
  void Offer(std::string_view typed, std::vector<std::string> cands);
  void Menu();
  void Search();

  Reader in_;
  term::Writer* out_;
  std::vector<surface::Slash> slash_;
  std::unique_ptr<Completer> files_;
  history::History* hist_;
  history::History own_hist_;
  std::vector<std::string> prefixes_;
  std::u32string line_;
  size_t pos_ = 0;
  std::string pending_;
  bool browsing_ = false;  // up was pressed since the line began
  bool saved_ = false;
};

// Runs `action` with terminal `fd` in raw mode (output processing kept on)
// and restores the terminal after; on anything that is not a terminal, or
// when the mode cannot be set, `action` runs as it is.
[[nodiscard]] Result<std::string> WithRawMode(int fd, const std::function<Result<std::string>()>& action);

}  // namespace qvl::lineedit
