// The direct scan of a repository's files for one name: which indexed files
// hold it as a whole word, and on which line first. It is how a name is
// found in files whose symbols were never read and that the search index
// left out (past its caps) or holds as they were before they changed.
//
//   auto ident = qvl::ctxpack::ScanIdent("Pool.Get");       // "Get"
//   auto scan = qvl::ctxpack::ScanForName(ctx, idx.Root(), files, *ident, deadline);
//   for (const auto& h : scan.hits) use(h.Path, h.Line);
//
// Files are read in parallel, beneath the root, never through a link, each
// at most once, kMaxScanFile bytes at a time; the scan stops at the
// deadline and says how far it got.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"

namespace qvl::ctxpack {

struct FileRec;

// The largest file a scan reads at once; a larger one is read a piece of
// this size at a time, to its end.
inline constexpr size_t kMaxScanFile = size_t{4} << 20;

// One file that holds the name: where it first stands, and that line.
struct NameHit {
  std::string Path;
  int Line = 0;      // from 0
  std::string Text;  // the line, blanks around it trimmed, at most 240 bytes
  bool Exact = false;  // the name stands there as it was spelled
};

// A file's identifiers as a filter: a set of bits that every identifier of
// the text (a run of letters, digits and "_" of two or more, case aside)
// sets, so a word whose bits are not all set stands nowhere in the file.
// A word whose bits are all set may: the file is read to know.
[[nodiscard]] std::string MakeNameFilter(std::string_view text);
// Whether the filter lets `word` (any case) through.
[[nodiscard]] bool FilterMayHold(std::string_view filter, std::string_view word);

// The filters of the files, by the content hash of the text each was made
// of (16 hexadecimal digits, FileRec::Hash).
using NameFilterMap = std::unordered_map<std::string, std::string>;

// The filters as stored beside the index, and back. Decoding takes what
// reads as whole entries and stops at the first that does not.
[[nodiscard]] std::string EncodeNameFilters(const NameFilterMap& filters);
[[nodiscard]] NameFilterMap DecodeNameFilters(std::string_view data);

// What a scan found and how far it got.
struct NameScan {
  std::string Name;            // the word looked for
  std::vector<NameHit> hits;   // those spelled as asked first, each part in path order
  size_t files = 0;            // files there were to read
  size_t read = 0;             // files read whole
  size_t filtered = 0;         // files their filter showed could not hold it
  bool finished = true;        // every file was read before the deadline
  bool enough = false;         // it stopped once `max_exact` files held the name as spelled
  // Filters made of files read that had none, by content hash.
  std::vector<std::pair<std::string, std::string>> made;
};

// The word a question about `name` is scanned for: its last identifier
// ("Get" of "(*Pool).Get", "size" of "calc::Box::size", "get" of
// "W.get() const"), or nothing when that is shorter than two characters.
[[nodiscard]] std::optional<std::string> ScanIdent(std::string_view name);

// Reads `files` (relative to `root`) and keeps those that hold `word` as a
// whole word, case aside: the bytes around it are no letters, digits or
// "_". A file whose content hash has a filter in `filters` that does not
// let the word through is not read; one read without a filter gets one
// (in `made`). Stops when `ctx` ends, at `deadline`, or once `max_exact`
// files (0: no limit) hold the word as it is spelled; the few files (at
// most 32) whose filters let the word through are read first and even
// past the deadline.
[[nodiscard]] NameScan ScanForName(const Context& ctx, const std::string& root, const std::vector<const FileRec*>& files,
                                   std::string_view word, std::chrono::steady_clock::time_point deadline,
                                   const NameFilterMap* filters = nullptr, size_t max_exact = 0);

// How many files holding a name as spelled a scan for a question reads up
// to: far more than an answer names or the symbol tier reads.
inline constexpr size_t kScanEnough = 512;

// Where `word` stands as a whole word in `text`, case aside: the byte
// offset of the first place, or npos.
[[nodiscard]] size_t FindWord(std::string_view text, std::string_view word);

}  // namespace qvl::ctxpack
