// The Brisle page index: the tree of pages under a working copy's pages/
// folder (Markdown documents and canvases), read for their titles and
// kinds and sent one page at a time to the web app's index route.
//
//   auto pages = qvl::brisleindex::Collect(".");      // sorted by path
//   qvl::brisleindex::ParentOf("pages/guide/intro.md"); // "pages/guide.md"
//   qvl::brisleindex::Slug("pages/map.canvas.json");    // "map"
//
// The index is derived from the files: losing it costs one run of
// `qvl brisle reindex`. Pages are read beneath the working copy only; the
// token (QVL_BRISLE_TOKEN) goes only into the Authorization header.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::brisleindex {

// At most this many pages; a file above kMaxTitleRead is titled by name.
inline constexpr size_t kMaxPages = 5000;
inline constexpr int64_t kMaxTitleRead = 2097152;
inline constexpr size_t kMaxTitleBytes = 200;

// One entry of the index.
struct Page {
  std::string Path{};
  std::string Parent{};
  std::string Title{};
  std::string Kind{};
};

// path, parent, title, kind; all always present.
[[nodiscard]] base::Json ToJSON(const Page& p);

// The pages under root/pages, sorted by path in byte order.
[[nodiscard]] Result<std::vector<Page>> Collect(const std::string& root);
// The parent page of a page path, or "" for a page directly in pages/.
[[nodiscard]] std::string ParentOf(std::string_view path);
// The file name of a page path without its page ending.
[[nodiscard]] std::string Slug(std::string_view path);
// The title a page's text gives ("doc" or "canvas"), or `fallback`.
[[nodiscard]] std::string titleFrom(std::string_view data, std::string_view kind, std::string_view fallback);

// `qvl brisle`: the words after "brisle"; 0, 1 or 2.
[[nodiscard]] int Run(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);

}  // namespace qvl::brisleindex
