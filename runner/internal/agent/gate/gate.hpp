// Gates: nothing the coding agent does to the working copy or the machine
// happens without a gate's yes. An effect tool plans its call into an
// `Action`; the conversation's `Gate` shows it and answers.
//
//   qvl::gate::TermGate gate(std::make_unique<qvl::gate::FdLines>(0), &out);
//   auto yes = gate.Confirm(action);       // shows the diff, reads y/n
//   if (!yes) ...                          // the question could not be asked
//
//   qvl::gate::AllowGate allow({"write"}, &err_out);   // `qvl -p --allow edit`
//
// Only "y" and "yes" (any case, blanks around) are yes; anything else, the
// end of input included, is no.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "runner/internal/agent/marks/marks.hpp"
#include "platform/term/term.hpp"

namespace qvl::gate {

// What an effect tool would do, as a gate shows it.
struct Action {
  std::string Kind;     // "run" or "write"
  std::string Path;     // for "write": the file, with the tool's counts
  std::string Command;  // for "run": the command line or borrowed tool name
  std::string Preview;  // the rendered diff, or the stated reason
  std::string Borrowed; // "mcp__<server>__<tool>" for a borrowed tool
  std::string By;       // the planning tool, when not run_command or edit_file
  bool Cut = false;     // the preview leaves part of the call out

  // The tool the action stands for: `By`, else "run_command" for a run,
  // else "edit_file".
  [[nodiscard]] std::string Tool() const;
};

// Asked before every effect.
class Gate {
 public:
  virtual ~Gate() = default;
  // True to go ahead; an error when the question could not be asked.
  [[nodiscard]] virtual Result<bool> Confirm(const Action& a) = 0;
};

// A gate that can also ask a plain yes/no question.
class Asker {
 public:
  virtual ~Asker() = default;
  [[nodiscard]] virtual Result<bool> Ask(std::string_view question) = 0;
};

// One line of input as a gate reads it: the text read (without the line
// feed) and, when reading stopped short, why.
struct LineRead {
  std::string text;
  std::optional<Error> err;  // ErrEOF at the end of input
};

// Where a gate reads its answers, a line at a time.
class LineSource {
 public:
  virtual ~LineSource() = default;
  [[nodiscard]] virtual LineRead ReadLine() = 0;
};

// Lines from a descriptor through a 4096-byte buffer; text typed ahead
// stays for the next question.
class FdLines : public LineSource {
 public:
  explicit FdLines(int fd) : fd_(fd) {}
  [[nodiscard]] LineRead ReadLine() override;

 private:
  int fd_;
  std::string buf_;
};

// The terminal gate: shows the action and reads a typed y/n.
class TermGate : public Gate, public Asker {
 public:
  // The palette is `Colors(*out)`, the marker `NewMarker(out)`.
  TermGate(std::unique_ptr<LineSource> in, term::Writer* out);
  // With a given palette and marker (the chat builds it so).
  TermGate(std::unique_ptr<LineSource> in, term::Writer* out, term::Palette pal, const marks::Marker* marker);

  [[nodiscard]] Result<bool> Confirm(const Action& a) override;
  [[nodiscard]] Result<bool> Ask(std::string_view question) override;

 private:
  Result<bool> ReadYes();
  void Put(std::string_view s);

  std::unique_ptr<LineSource> in_;
  term::Writer* out_;
  term::Palette pal_;
  std::unique_ptr<marks::Marker> own_marker_;
  const marks::Marker* marker_;
};

// The gate of one-shot answers: permits exactly the classes given and
// reports every decision.
class AllowGate : public Gate {
 public:
  AllowGate(std::set<std::string> classes, term::Writer* log) : classes_(std::move(classes)), log_(log) {}
  [[nodiscard]] Result<bool> Confirm(const Action& a) override;
  // Every decision so far: "allowed" or "refused", a blank, the action.
  [[nodiscard]] const std::vector<std::string>& Seen() const { return seen_; }

 private:
  std::set<std::string> classes_;
  term::Writer* log_;
  std::vector<std::string> seen_;
};

// True for "y" and "yes" in any case, with blanks around.
[[nodiscard]] bool IsYes(std::string_view answer);

}  // namespace qvl::gate
