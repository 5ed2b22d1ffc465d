// Small text helpers of the coding agent that many of its pieces share:
// cutting outside text for one-line display, the short model name and the
// repository's current branch.
//
//   qvl::term::Clip(command, 200);              // "make test" or "make …"
//   qvl::term::ShortModel("ollama/qwen2.5");    // "qwen2.5"
//   qvl::term::BranchOf("/src/app");            // "main", or "" outside git
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qvl::term {

// `text` without trailing CR and LF; when it has more than `n` characters,
// its first `n` followed by "…".
[[nodiscard]] std::string Clip(std::string_view text, size_t n);
// The first line of `text` (trimmed) with white space folded to single
// blanks; when longer than `n` characters, its first `n` without trailing
// blanks, followed by "…".
[[nodiscard]] std::string Squeeze(std::string_view text, size_t n);
// The model id after its first "/" (the whole id when there is none).
[[nodiscard]] std::string ShortModel(std::string_view id);
// The current branch of the repository at `root`, read from its HEAD file
// (following a "gitdir:" file); the first 7 characters of the commit for a
// detached HEAD; "" when there is none.
[[nodiscard]] std::string BranchOf(const std::string& root);

}  // namespace qvl::term
