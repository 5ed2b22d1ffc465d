// `qvl navigator crawl`: drafts the marks file of a site for the QOR
// Navigator widget. It fetches up to N pages of the site, breadth first over
// the site's own links, reads each page's headings, navigation, buttons and
// forms, and writes one YAML document of draft marks per page for a person
// to edit.
//
//   qvl navigator crawl https://example.com --pages 3 --out marks.yaml
//
// Its routes, settings and limits, for the person who runs it: docs/NAVIGATOR.md.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::navigator {

// One draft mark of a page.
struct MarkDraft {
  std::string ID;    // a slug, unique within its page
  std::string What;  // one sentence ("Section: Pricing")
  std::string When;  // always empty in a draft
  std::vector<std::string> Can;  // "highlight", "click", "fill"
};

// The draft of one page.
struct Draft {
  std::string Page;
  std::string Title;
  std::vector<MarkDraft> Marks;
  std::vector<std::string> Links;  // same-site links the crawl may follow
};

// Runs the command with the words after `navigator`: 0, 1 or 2.
[[nodiscard]] int NavigatorCLI(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Reads one page's HTML into its draft; `page` is the page's address, the
// base of its links.
[[nodiscard]] Draft DraftMarks(std::string_view html, std::string_view page);

// Writes one YAML document of draft marks.
void WriteMarksYAML(std::ostream& out, std::string_view page, std::string_view title,
                    const std::vector<MarkDraft>& marks, const std::vector<std::string>& links);

// Text helpers, public to be exercised alone.
[[nodiscard]] std::string Clean(std::string_view markup);
[[nodiscard]] std::string Slug(std::string_view s);
[[nodiscard]] std::string FirstN(std::string_view s, size_t n);
[[nodiscard]] std::string YAMLQuote(std::string_view s);

// `ref` resolved against `base` in canonical form, or empty when either
// does not parse.
[[nodiscard]] std::string Resolve(std::string_view base, std::string_view ref);

// The entry of `qvl navigator`.
int Entry(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace qvl::navigator
