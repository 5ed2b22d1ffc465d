// A repository somebody else wrote, read as a map of blocks with what a
// newcomer asks first around it: its languages and size, what it says of
// itself, its biggest parts, whether it reaches outside its process and how
// to run it. `Build` makes the `Document`, `Markdown` renders the map an
// agent reads first.
//
//   auto svc = qvl::probes::NewLiveService();
//   auto [ctx, cancel] = qvl::WithTimeout(qvl::Context::Background(), std::chrono::seconds(60));
//   auto doc = qvl::scan::Build(ctx, *svc, "/abs/repo", "file", 400, std::chrono::seconds(60), nullptr);
//   svc->Close();
//   if (doc) std::cout << qvl::scan::Markdown(*doc);
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/model.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/repomap/digest/digest.hpp"
#include "runner/internal/codemap/importer/map.hpp"
#include "runner/internal/codemap/importer/service.hpp"
#include "runner/internal/repomap/actions/actions.hpp"

namespace qvl::scan {

inline constexpr std::string_view kDefaultDepth = "file";
inline constexpr int kDefaultBudget = 400;

// What the repository says of itself: the readme's first paragraph of prose
// and the readme's file name.
struct About {
  std::string Says;
  std::string From;
};

// One of the biggest parts of the repository.
struct Part {
  std::string Name;
  std::string Does;
  int Files = 0;
  bool Said = false;  // the repository's own feature map declares or describes it
};

// Size estimates at 4 bytes per token.
struct Tokens {
  int64_t Map = 0;     // the markdown map of this document
  int64_t Source = 0;  // the repository's source files
  int64_t Files = 0;   // how many source files were counted
  // Source / Map when both are non-zero, else 0.
  [[nodiscard]] double Ratio() const;
};

// One scan of a repository.
struct Document {
  std::string Root;
  std::string Depth;
  std::vector<std::string> Languages;
  importer::Map Map;
  model::BlockGraph Blocks;
  std::vector<digest::Group> Groups;
  std::vector<actions::Action> Actions;
  scan::About About;
  std::vector<Part> Parts;
  std::vector<std::string> Outward;
  bool OutwardRead = false;
  scan::Tokens Tokens;
  std::vector<std::string> Notes;
};

// The document's JSON object, keys in field order, empty optional keys left out.
[[nodiscard]] base::Json ToJSON(const About& a);
[[nodiscard]] base::Json ToJSON(const Part& p);
[[nodiscard]] base::Json ToJSON(const Tokens& t);
[[nodiscard]] base::Json ToJSON(const Document& d);

// Scans `root`: imports its map, opens nodes down to `depth` ("pkg", "file",
// "sym"; empty is "file") within `budget` expansions (0 or below is 400) and
// the deadline of `ctx` (`timeout` only words the note), and gathers the
// rest of the document. `summarizer`, when given, groups the packages.
// Fails only when the service gives no first map or no block graph.
[[nodiscard]] Result<Document> Build(const Context& ctx, importer::Service& svc, const std::string& root,
                                     std::string depth, int budget, base::Duration timeout,
                                     digest::Summarizer* summarizer);

// (byte length of Markdown(doc) + 3) / 4.
[[nodiscard]] int64_t MeasureMap(const Document& doc);

// The markdown repository map. Never fails.
[[nodiscard]] std::string Markdown(const Document& doc);

// One line per node, a count line and the notes.
void writeText(std::ostream& out, const Document& doc);

// The one-page HTML report with the document embedded, or an error for a
// viewer without the data placeholder.
[[nodiscard]] Result<std::string> reportHTML(const Document& doc);
[[nodiscard]] Result<std::string> reportHTMLWith(std::string_view viewer, const Document& doc);

// Writes the report as qvl-scan.html in $TMPDIR (or /tmp), mode 0600,
// replacing an earlier one (a link at that name is replaced, never
// followed), and returns its path.
[[nodiscard]] Result<std::string> writeReportHTML(const Document& doc);

// Hands `path` to the system opener (xdg-open, when on PATH) without
// waiting for it; failures are ignored.
void maybeOpenBrowser(const std::string& path);

// Whether standard output is a terminal (a character device).
[[nodiscard]] bool stdoutIsCharDevice();

// The `qvl scan` command: the words after "scan"; 0 on success, 1 when the
// scan or its output failed, 2 on a usage error.
[[nodiscard]] int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Small forms, exposed for their tests.
[[nodiscard]] std::string firstProse(std::string_view text);
[[nodiscard]] std::string clean(std::string_view text);
[[nodiscard]] std::string joinHuman(const std::vector<std::string>& items);
[[nodiscard]] std::string human(int64_t n);

}  // namespace qvl::scan
