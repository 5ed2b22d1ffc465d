// The language server's answers to refs, kept beside the index and keyed by
// the tree they were given for (the index's root hash, which folds every
// indexed file's content hash): a later process asking the same question of
// the same tree answers from here without starting a server. Any change to
// any indexed file gives another root hash, and every kept answer is then
// dropped. Empty answers are never kept: a server that is still reading the
// tree may answer nothing, and nothing is no proof.
//
//   RefAnswer a;
//   if (LoadRefAnswer(idx.Dir(), idx.RootHash(), key, &a)) ... // answered
//   SaveRefAnswer(idx.Dir(), idx.RootHash(), key, a);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runner/internal/context/ctxpack/engine.hpp"

namespace qvl::ctxpack {

// One kept answer: references (callers) or call targets (callees).
struct RefAnswer {
  std::vector<Reference> refs;
  std::vector<CallTarget> calls;
  [[nodiscard]] bool Empty() const { return refs.empty() && calls.empty(); }
};

// The key of a question: the direction and the symbol's file, name and position.
[[nodiscard]] std::string RefAnswerKey(std::string_view direction, std::string_view path, std::string_view name,
                                       int line, int ch);

// The answer kept for `key` over the tree `tree`; false when there is none.
[[nodiscard]] bool LoadRefAnswer(const std::string& dir, std::string_view tree, std::string_view key, RefAnswer* out);

// Keeps an answer (an empty one, or one past the bounds, is not kept). A
// failure to write is not an error: the next question asks the server.
void SaveRefAnswer(const std::string& dir, std::string_view tree, std::string_view key, const RefAnswer& a);

// The most answers kept, and the most entries in one.
inline constexpr size_t kMaxRefAnswers = 256;
inline constexpr size_t kMaxRefEntries = 4096;
// The largest answers file read.
inline constexpr size_t kMaxRefFile = 16u << 20;

namespace internal {
// One line of the answers file (no newline), and back. The first line of
// the file holds only the tree.
[[nodiscard]] std::string EncodeRefAnswer(std::string_view key, const RefAnswer& a);
[[nodiscard]] bool DecodeRefAnswer(std::string_view line, std::string* key, RefAnswer* a);
}  // namespace internal

}  // namespace qvl::ctxpack
