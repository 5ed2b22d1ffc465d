// The owner's personal task notes: plans, designs and findings that belong
// to a task key (ABC-780) but must never reach a repository. They live in
// the product home, one folder per task key and one Markdown file per note,
// so every working copy and every agent on the machine sees the same notes.
//
//   std::vector<mcplocal::Tool> notes = mcplocal::NotesTools();  // list, read, write
//   auto where = mcplocal::notePath("abc-780 ", "plan.md");      // ~/.quorvel/notes/ABC-780/plan.md
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "runner/internal/mcp/mcplocal/tool.hpp"

namespace qvl::mcplocal {

// The notes folder of the product home, or "no home folder for notes on
// this machine".
[[nodiscard]] Result<std::string> NotesHome();

// The task folder and the note file of a task key and note name (the file
// is empty when the name is). The key is trimmed and upper-cased and must be
// like ABC-780; the name is trimmed, loses one final ".md", and must be 1 to
// 80 letters, digits, ".", "_" or "-", starting with a letter or digit, with
// no "..".
[[nodiscard]] Result<std::pair<std::string, std::string>> notePath(std::string_view task, std::string_view name);

// The note names of `folder` (its files ending in ".md", without it), in
// byte order; none when the folder cannot be read.
[[nodiscard]] std::vector<std::string> notesOf(const std::string& folder);

// A byte count as "%d B", "%.1f KB" or "%.1f MB".
[[nodiscard]] std::string humanSize(int64_t bytes);

// notes_list, notes_read and notes_write, in that order.
[[nodiscard]] std::vector<Tool> NotesTools();

}  // namespace qvl::mcplocal
