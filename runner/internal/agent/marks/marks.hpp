// Terminal marks: small operating-system-command sequences that `qvl code`
// writes between its visible output so that a terminal hosting it can follow
// the conversation (turns, the open conversation, fenced code blocks, y/n
// questions with buttons). A terminal that does not know them ignores them.
//
//   auto marker = qvl::marks::NewMarker(&out);   // null unless QUORVEL_MARKS=1 on a tty
//   int64_t id = qvl::marks::Ask(marker.get(), "run", "make test");
//   qvl::marks::Send(marker.get(), "answered", {{"id", id}, {"yes", true}});
//
// On the wire a mark is ESC "]7717;qvl;" + one compact JSON object with its
// keys in lexicographic order (`v` 1, `t` the type, then the fields) + BEL.
// Every function takes a possibly missing marker; a missing one does nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/json.hpp"
#include "platform/term/term.hpp"

namespace qvl::marks {

// Code of a block mark longer than this is left out of the mark.
inline constexpr size_t kMaxBlockText = 49152;
// Ask titles are cut to this many characters.
inline constexpr size_t kMaxTitle = 200;

// Writes marks to one writer, one mark per write.
class Marker {
 public:
  // A marker on `out` whatever the environment (tests, and writers known to
  // be the terminal).
  explicit Marker(term::Writer* out) : out_(out) {}
  [[nodiscard]] term::Writer* out() const { return out_; }

 private:
  term::Writer* out_;
};

// A marker on `out`, or null when `out` is missing, QUORVEL_MARKS is not
// exactly "1", or `out` is not a terminal.
[[nodiscard]] std::unique_ptr<Marker> NewMarker(term::Writer* out);

// The bytes of a mark of type `type` with `fields` (an object; may be null).
// Empty when the body cannot be encoded.
[[nodiscard]] std::string Encode(std::string_view type, const base::Json& fields);

// Writes a mark; failures are ignored.
void Send(const Marker* m, std::string_view type, const base::Json& fields);

// The next id of the process's block and ask marks (the first is 1).
[[nodiscard]] int64_t NextID();

// The bytes of a block mark for a fenced block of language `lang` and code
// `text` (its trailing LF already removed), taking the next id. The caller
// places them in its own output so they stay in order with the text.
[[nodiscard]] std::string BlockBytes(std::string_view lang, std::string_view text);

// Writes a block mark.
void Block(const Marker* m, std::string_view lang, std::string_view text);

// Writes an ask mark for a y/n question and returns its id (0 for a missing
// marker). `kind` is "question" or the action's kind; `title` is cut to 200
// characters.
[[nodiscard]] int64_t Ask(const Marker* m, std::string_view kind, std::string_view title);

}  // namespace qvl::marks
