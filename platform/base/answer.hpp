// One line a person types in answer to a question on a stream: a yes or
// no, a pick from a list, Enter to go on. The line is read no further than
// `max` bytes, so that an input that never sends a line break (/dev/zero,
// a stuck program on the other end of a pipe) ends the question instead of
// filling memory while it waits for one.
//
//   const base::Answer a = base::ReadAnswer(in);
//   if (a.status != base::Answer::kLine) ...  // nothing was answered
//   const std::string said = a.Word();          // "y", "yes", "" ...
#pragma once

#include <cstddef>
#include <istream>
#include <string>

namespace qvl::base {

// The longest answer read; a longer one is no answer at all.
inline constexpr size_t kMaxAnswer = 4096;

struct Answer {
  enum Status {
    kLine,     // a whole line, ended by its line break
    kEnded,    // the input ended or failed before a line break; `text` is what came
    kTooLong,  // more than the limit before a line break; read no further than one byte past it
  };
  Status status = kEnded;
  std::string text;  // without the line break; empty when too long

  // The word a question compares: the text trimmed and in lower case, as a
  // last line without its line break gives it too; "" for a line too long.
  [[nodiscard]] std::string Word() const;
};

// Reads one answer from `in`. At the end of the input, or on a failed
// read, `in` is left in its failed state as std::getline leaves it.
[[nodiscard]] Answer ReadAnswer(std::istream& in, size_t max = kMaxAnswer);

}  // namespace qvl::base
