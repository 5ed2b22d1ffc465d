// The docs tools of the door: an agent lists, reads, searches and writes the
// written work of one working copy (Markdown pages and canvases) without
// walking the file tree by hand. Source files, the repository's history,
// the office room, the product's own records and credential files are
// refused with a sentence that names the tool to use instead.
//
//   std::vector<mcplocal::Tool> docs = mcptools::DocsTools(root);  // docs_list, docs_read, docs_search, docs_write
//
// Every path goes through the door's path guard (mcplocal::insideRepo) and
// is opened beneath the working copy, so a symbolic link never leads a
// tool out of it. A write goes to a temporary file in the same folder that
// is renamed over the target, so a failed write never destroys a document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "runner/internal/mcp/mcplocal/notes.hpp"
#include "runner/internal/mcp/mcplocal/tool.hpp"
#include "runner/internal/office/agenthub/agenthub.hpp"

namespace qvl::mcptools {

// docs_list, docs_read, docs_search and docs_write over the working copy at `root`.
[[nodiscard]] std::vector<mcplocal::Tool> DocsTools(const std::string& root);

// docs_search and docs_write alone.
[[nodiscard]] mcplocal::Tool docsSearch(const std::string& root);
[[nodiscard]] mcplocal::Tool docsWrite(const std::string& root);

// The path guard with the records folder (".quorvel", in this case) and
// credential files (".env*" longer than three characters, ".npmrc") refused.
[[nodiscard]] Result<std::pair<std::string, std::string>> docsGuard(const std::string& root, std::string_view path);
// docsGuard, and the path must name a document.
[[nodiscard]] Result<std::pair<std::string, std::string>> docsFilePath(const std::string& root, std::string_view path);

// One row of docs_list.
struct docRow {
  std::string path;      // repository-relative, slash-separated
  std::string kind;      // "doc", "canvas" or "folder"
  int64_t size = 0;      // bytes of a file; 0 for a folder
  int64_t entries = 0;   // a folder's countInside
  bool children = false; // the document has a companion folder
  int depth = 0;         // 0 for the level asked for
};

// Appends the rows of the folder `rel` beneath `root` (and, with `levels`
// above 1, of the levels below it, depth first) to `rows`; fails only when
// `rel` itself cannot be read.
[[nodiscard]] Result<> collectDocRows(const std::string& root, const std::string& rel, int levels, int depth,
                                      std::vector<docRow>& rows);
// Files and visible folders in the folder `rel` beneath `root`; 0 when it cannot be read.
[[nodiscard]] int64_t countInside(const std::string& root, const std::string& rel);
// Pinned folders first at the root, then folders, then documents; by lower-cased path.
void sortDocRows(std::vector<docRow>& rows, bool at_root);
// The third column of a row: "%d inside", or the size and " · has children".
[[nodiscard]] std::string docSize(const docRow& r);
// "%d B", "%.1f KB" or "%.1f MB": the same sizes the notes tools print.
using mcplocal::humanSize;
// The folder, or "the root of this working copy" for "".
[[nodiscard]] std::string display(std::string_view rel);
// The answer for a level without documents.
[[nodiscard]] std::string emptyLevel(std::string_view rel);
// `b` without an incomplete or invalid trailing UTF-8 sequence.
[[nodiscard]] std::string_view trimToRune(std::string_view b);
// The first live claim of the office that holds `rel` and is not `claim`.
[[nodiscard]] std::optional<agenthub::Claim> docHolder(const std::string& root, std::string_view rel,
                                                      std::string_view claim);
// "<stem>-<n><ext>" for the first n from 2 that is free, else "<stem>-new<ext>".
[[nodiscard]] std::string freeDocName(const std::string& root, std::string_view rel);

}  // namespace qvl::mcptools
