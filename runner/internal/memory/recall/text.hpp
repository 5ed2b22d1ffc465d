// The text helpers of recall that other subsystems rank with.
//
// `Hash` is the content hash of the system: the first 16 lower-case hex
// digits of a SHA-256. `Tokens` cuts a text into lower-case words, and `Fold`
// turns one word into a rough phonetic skeleton, so that "recall" and its
// Russian spelling, or "cache" and "kache", meet:
//
//   auto words = qvl::recall::Tokens("Client.Fetch all_items");  // client fetch all items
//   std::string f = qvl::recall::Fold("recall");                 // "rkl"
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvl::recall {

// The first 16 lower-case hexadecimal digits of the SHA-256 of `data`.
[[nodiscard]] std::string Hash(std::string_view data);

// The words of `text`, in order, duplicates kept: the text in Unicode lower
// case cut into maximal runs of letters and decimal digits; a run of one
// character is kept only when it is a digit.
[[nodiscard]] std::vector<std::string> Tokens(std::string_view text);

// The words of Tokens, one at a time, each in a buffer the cursor reuses:
// no allocation per word once the buffer has grown. The text must outlive
// the cursor.
//
//   TokenCursor cur(text);
//   for (std::string_view w; cur.Next(w);) count(w);
class TokenCursor {
 public:
  explicit TokenCursor(std::string_view text) : rest_(text) {}
  // The next word (valid until the next call), or false at the end.
  [[nodiscard]] bool Next(std::string_view& word);

 private:
  std::string_view rest_;
  std::string run_;
};

// The phonetic fold of one word: lower case, Russian letters transliterated,
// c/q/w/y rewritten, vowels after the first character dropped and repeated
// consonants collapsed. May be empty.
[[nodiscard]] std::string Fold(std::string_view token);

}  // namespace qvl::recall
