// SEARCH/REPLACE edit blocks and the small line diff that shows a change.
//
// A model changes a file by quoting the text as it stands and the text that
// replaces it:
//
//   <<<<<<< SEARCH
//   old lines
//   =======
//   new lines
//   >>>>>>> REPLACE
//
//   auto blocks = qvl::edits::ParseBlocks("main.go", args.blocks);
//   auto got = qvl::edits::ApplyFileEdit(current, "main.go", blocks);
//   if (got.outcome != qvl::edits::kApplied) return fail(got.outcome + ": " + got.message);
//   std::string preview = qvl::edits::RenderDiff(qvl::edits::DiffRows(*current, got.text, 2), pal);
//
// Everything works on texts in memory; reading and writing files is the
// calling tool's business.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/term/term.hpp"

namespace qvl::edits {

// Outcome words of applying blocks.
inline constexpr std::string_view kApplied = "applied";
inline constexpr std::string_view kExists = "exists";
inline constexpr std::string_view kAmbiguous = "ambiguous";
inline constexpr std::string_view kNotFound = "not_found";

// One change: the text to find and the text that takes its place, each
// without a final line feed.
struct EditBlock {
  std::string Path;
  std::string Search;
  std::string Replace;
};

// One line of a diff: "ctx", "del" or "add", and the line.
struct DiffRow {
  std::string Kind;
  std::string Text;
  friend bool operator==(const DiffRow&, const DiffRow&) = default;
};

// The outcome of applying blocks.
struct Applied {
  std::string text;     // the new text, when the outcome is "applied"
  std::string outcome;  // one of the outcome words
  int count = 0;        // occurrences found, for "ambiguous"
  std::string message;  // why a block was refused
};

// The complete blocks of `text`, in order. Lines outside blocks are ignored;
// a block cut short ends the parse, keeping the complete ones before it.
[[nodiscard]] std::vector<EditBlock> ParseBlocks(std::string_view path, std::string_view text);

// `blocks` applied one after another to `current` (nullopt: no such file).
// The first refused block ends the attempt with its outcome and message.
[[nodiscard]] Applied ApplyFileEdit(const std::optional<std::string>& current, std::string_view path,
                                    const std::vector<EditBlock>& blocks);

// The rows between the first and the last differing line of `a` and `b`,
// with up to `context` unchanged lines on either side.
[[nodiscard]] std::vector<DiffRow> DiffRows(std::string_view a, std::string_view b, int context);

// Lines added and removed between `a` and `b`.
[[nodiscard]] std::pair<int, int> CountChanges(std::string_view a, std::string_view b);

// The rows coloured with `pal`, one line each, text made visible.
[[nodiscard]] std::string RenderDiff(const std::vector<DiffRow>& rows, const term::Palette& pal);

}  // namespace qvl::edits
