// The document tree: the written documents of a working copy (Markdown
// pages and canvas files) as a set of their own. `ReadDir` checks a folder
// a client names relative to the working copy and gives it back cleaned,
// refusing what is no document (the git folder, the room where sessions
// announce their work, credential files, the product's own records but its
// decisions); `Search` finds the document lines that match a text or a
// pattern: inside a repository through git's own grep, so ignored files
// stay out; outside one (or where git cannot run) by a walk of the folder
// that reads documents of at most 1 MiB, enters no dot, dependency or
// linked folder and reads a linked document only when it stays inside.
//
//   auto folder = qvl::doctree::ReadDir(" docs//guides/ ");   // "docs/guides"
//   if (!folder) return answer400(folder.error());
//   auto found = qvl::doctree::Search(ctx, root, *folder, "install", false, false, 40);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::doctree {

// The document extensions, in the order they are tried.
inline constexpr std::string_view kDocExtensions[] = {".canvas.json", ".md", ".markdown", ".mdx"};

// The build and dependency folders that hold no documents. Every user of
// the set also skips folders whose names begin with ".".
inline constexpr std::string_view kSkippedFolders[] = {"node_modules", "dist",     "build",       "out",  "target",
                                                       "coverage",     "vendor",   "__pycache__", "venv", ".venv"};
// The folders that come first at the root of a working copy, in this order.
inline constexpr std::string_view kPinnedFolders[] = {"docs", "pages", "roadmap"};

// Whether a folder named `name` is passed over: dotted or one of kSkippedFolders.
[[nodiscard]] bool SkippedFolder(std::string_view name);

// The document extension that ends `name` (in the name's own letters), or
// "" when the name is no document.
[[nodiscard]] std::string ExtOf(std::string_view name);

// The folder as the client wrote it, cleaned ("" for the whole working
// copy), or the refusal that says why it is no documents folder. Reads
// nothing from disk.
[[nodiscard]] Result<std::string> ReadDir(std::string_view folder);

// One document line found: the path relative to the working copy, the
// 1-based line, the line trimmed and cut to 200 bytes (at a character
// boundary) with "..." appended.
struct Hit {
  std::string Path;
  int64_t Line = 0;
  std::string Text;
};
[[nodiscard]] base::Json ToJSON(const Hit& h);

// Hits and whether more were found past the maximum.
struct Found {
  std::vector<Hit> hits;
  bool truncated = false;
};
// The document lines under `folder` (cleaned by `ReadDir`) of the working
// copy `root` that match `query` (a fixed string, or with `regex` git's
// extended expression in a repository and an RE2 pattern on the walk; case
// ignored unless `case_sensitive`). A maximum outside 1..200 counts as 200.
// A pattern git refuses is the error "git grep refused the query: ...", one
// RE2 refuses "that is not a valid regular expression: ...".
[[nodiscard]] Result<Found> Search(const Context& ctx, std::string_view root, std::string_view folder,
                                   std::string_view query, bool regex, bool case_sensitive, int max);

// `line` trimmed and cut as a hit's text.
[[nodiscard]] std::string clip(std::string_view line);

}  // namespace qvl::doctree
