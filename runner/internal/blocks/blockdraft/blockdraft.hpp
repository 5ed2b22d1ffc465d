// Block drafts: what in a working copy could already be a typed logic
// block. `Scan` lists the candidate files (git's listing of tracked and
// untracked files that are not ignored, else a bounded walk), turns the
// scripts of every package.json into effect drafts, holds each draft
// against the block laws, counts them, filters them by status and query,
// ranks them and cuts the list to a limit. It reads; it runs nothing of the
// user's code and writes nothing.
//
//   auto found = blockdraft::Scan(repo, "build", "", 20);
//   for (const auto& d : found->drafts) use(d.definition);
//   int code = blockdraft::Run({"drafts", "--json"}, std::cout, std::cerr);  // `qvl blocks drafts`
//
// Every exported top-level function of a Go package other than main is a
// draft too, read from syntax only: "pure" when it is proven to compute
// nothing but its result, "effect" with the doors it reaches, or
// "unmapped" with what could not be seen through.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/model.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::blockdraft {

// Bounds of a scan.
inline constexpr size_t kMaxPaths = 40000;         // candidate paths, listed or walked
inline constexpr size_t kMaxFileBytes = 1048576;   // one file read

// Where a draft comes from: a root-relative path with "/" and, for a Go
// function, the line of its func keyword (0: none).
struct Source {
  std::string path{};
  int64_t line = 0;
};

// One proposed block.
struct Draft {
  std::string id{};
  std::string origin{};  // "go-func" or "package-script"
  std::string status{};  // "pure", "effect" or "unmapped"
  std::string why{};
  std::vector<std::string> unknowns{};
  blockdraft::Source source{};
  std::string doc{};
  model::BlockDef definition{};
  int64_t rank = 0;
};

// What one scan found.
struct Result {
  std::vector<Draft> drafts{};
  std::map<std::string, int64_t> counts{};
  bool truncated = false;
  std::vector<std::string> issues{};
};

[[nodiscard]] base::Json ToJSON(const Source& s);
[[nodiscard]] base::Json ToJSON(const Draft& d);
[[nodiscard]] base::Json ToJSON(const Result& r);

// Scans the working copy at `root`. `query` words are matched
// case-insensitively; an empty `status` keeps every status, any other text
// keeps the drafts whose status equals it; a `limit` of 0 or less is 60.
// The error is set only when the root cannot be examined or the walk fails.
[[nodiscard]] qvl::Result<Result> Scan(const std::string& root, std::string_view query, std::string_view status,
                                       int limit);

// The effect drafts of the scripts of one package.json (`file` relative to
// the root), and the one issue of a file that cannot be read or decoded.
[[nodiscard]] std::pair<std::vector<Draft>, std::string> scanScripts(const std::string& root,
                                                                     const std::string& file);

// The drafts of the exported functions of the Go package in `dir` (root
// relative, "." for the root) made of `files` (root-relative paths, in the
// order read), and the issues of the files that do not parse.
[[nodiscard]] std::pair<std::vector<Draft>, std::vector<std::string>> scanGoPackage(
    const std::string& root, const std::string& dir, const std::vector<std::string>& files);

// The draft of the exported top-level function `name` of the Go file
// `file` (root relative), read with the rest of its package's files; found
// is false when the folder cannot be listed or no such draft comes from
// that file. The block laws are not applied: the caller reads the status.
[[nodiscard]] std::pair<Draft, bool> DraftFor(const std::string& root, const std::string& file,
                                              const std::string& name);

// The same over the file's bytes as read.
[[nodiscard]] std::pair<std::vector<Draft>, std::string> readScripts(const std::string& file, std::string_view data);

// The parts joined with "." as a block id: ASCII letters, digits, "-" and
// "_" stay, ".", "/" and ":" become ".", anything else "_" per character;
// dots trimmed and collapsed; at most the last 100 bytes.
[[nodiscard]] std::string safeID(const std::vector<std::string>& parts);
// The text up to its first line break.
[[nodiscard]] std::string firstLine(std::string_view text);
// The ranking score of a draft.
[[nodiscard]] int64_t rank(const Draft& d);
// Whether every word occurs in the draft's id, name, doc, path and why.
[[nodiscard]] bool matches(const std::vector<std::string>& words, const Draft& d);
// Whether a listed path lies where drafts are looked for.
[[nodiscard]] bool sourceSurface(std::string_view path);
// The ports of a draft in one line: "(name type, ...) -> type, ...".
[[nodiscard]] std::string signature(const Draft& d);

// `qvl blocks drafts`: the words after `qvl blocks`. 0, 1 or 2.
[[nodiscard]] int Run(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);

}  // namespace qvl::blockdraft
