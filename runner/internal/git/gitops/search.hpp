// Two quick views of a working copy as git sees it (tracked files plus the
// untracked ones that are not ignored): the lines that match a text or a
// pattern, and the file list a picker jumps through by name. Each is one
// git process whose output is read as it arrives and cut at the caller's
// limit, so neither a common word in a large tree nor a huge file list
// grows the runner's memory: git is stopped once the limit is passed.
//
//   auto found = qvl::gitops::grepTree(ctx, dir, "TODO", false, false, 0);  // at most 500 hits
//   if (!found) return answer409("search_failed", found.error());
//   auto files = qvl::gitops::listTreeFiles(ctx, dir, "main.c", 20);
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::gitops {

// One matching line: the path as git prints it (relative to the working
// copy), the 1-based line number, and the line without its line end, cut
// to 400 bytes with "…" appended when longer.
struct SearchHit {
  std::string Path;
  int64_t Line = 0;
  std::string Text;
};
[[nodiscard]] base::Json ToJSON(const SearchHit& h);

// The limits: code search 1..5000 hits (else 500), file list 1..2000 files
// (else 200).
[[nodiscard]] int searchLimit(int max);
[[nodiscard]] int fileListLimit(int max);

// Hits and whether a further one was met past the limit.
struct SearchFound {
  std::vector<SearchHit> hits;
  bool truncated = false;
};
// The lines matching `query` in the working copy at `dir`: a fixed string
// unless `regex` (git's extended expressions), letter case ignored unless
// `case_sensitive`. Nothing matched is an empty list; a pattern git refuses
// or a folder that is no repository is the error.
[[nodiscard]] Result<SearchFound> grepTree(const Context& ctx, std::string_view dir, std::string_view query,
                                           bool regex, bool case_sensitive, int max);

// Paths and whether more matched past the limit.
struct FilesFound {
  std::vector<std::string> files;
  bool truncated = false;
};
// The working copy's files in git's order whose lower-cased path holds the
// trimmed, lower-cased `filter` (every file when it is empty).
[[nodiscard]] Result<FilesFound> listTreeFiles(const Context& ctx, std::string_view dir, std::string_view filter,
                                               int max);

// Reads `git grep -n --null` output piece by piece: each line is "path NUL
// number NUL text". A line is kept only up to a bound (the path, the number
// and the head of the text), so one enormous line costs no memory; such a
// line reaches `on_line` with `cut` set and its text head. Lines without
// both NUL bytes or with a number that is not decimal are passed over.
// `want_path`, when given, is asked about each line's path as soon as the
// path is read; a line whose path it refuses is passed over without its
// text being kept, which is most of the work on a search that wants few
// of the files git matches.
class GrepLineReader {
 public:
  // Returns false to stop reading.
  using OnLine = std::function<bool(std::string_view path, int64_t line, std::string_view text, bool cut)>;
  using WantPath = std::function<bool(std::string_view path)>;
  explicit GrepLineReader(OnLine on_line, WantPath want_path = nullptr)
      : on_line_(std::move(on_line)), want_path_(std::move(want_path)) {}
  // Feeds one piece of output; false once `on_line` asked to stop.
  bool Feed(std::string_view chunk);
  // Hands on a last line that had no line feed; false when stopped.
  bool Finish();

 private:
  bool emit();
  OnLine on_line_;
  WantPath want_path_;
  std::string line_;
  // NULs of the record so far: the text, and only it, ends at a line feed.
  int nuls_ = 0;
  bool cut_ = false;
  // The record's path was refused: the rest of it is read past, not kept.
  bool skip_ = false;
  bool stopped_ = false;
};

// Reads NUL-separated paths (`git ls-files -z`) piece by piece; a record
// longer than any path is passed over.
class PathListReader {
 public:
  // Returns false to stop reading.
  using OnPath = std::function<bool(std::string_view path)>;
  explicit PathListReader(OnPath on_path) : on_path_(std::move(on_path)) {}
  bool Feed(std::string_view chunk);
  bool Finish();

 private:
  bool emit();
  OnPath on_path_;
  std::string rec_;
  bool cut_ = false;
  bool stopped_ = false;
};

// `text` cut to its first 400 bytes followed by "…" when longer (or `cut`).
[[nodiscard]] std::string clipHitText(std::string_view text, bool cut);

}  // namespace qvl::gitops
