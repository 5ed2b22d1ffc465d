// The outline's shared steps, which the pack reuses: files under a path,
// one file's outline with the first source line of each symbol, and the
// hint that names the next size.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runner/internal/context/ctxpack/engine.hpp"
#include "runner/internal/context/ctxpack/index.hpp"

namespace qvl::ctxpack {

// The lines of the files one answer reads, each file read at most once.
class LineCache {
 public:
  explicit LineCache(std::string root) : root_(std::move(root)) {}
  // Line `n` (from 0) of `path`, trimmed, one trailing "{" dropped; "" past
  // the end or when the file cannot be read.
  [[nodiscard]] std::string Line(const std::string& path, int n);

 private:
  std::string root_;
  std::unordered_map<std::string, std::vector<std::string>> lines_;
};

// "call again with size=medium" / "...size=large" / "...a narrower path".
[[nodiscard]] std::string SizeHint(std::string_view size);

// The indexed files at or under `path`, in index order ("" or "." is all).
[[nodiscard]] std::vector<FileRec> FilesUnder(const Index& idx, std::string_view path);

// One file's outline.
[[nodiscard]] FileOutline OutlineFile(const Index& idx, LineCache& cache, const FileRec& f);

// The JSON objects of one file's outline, one of its symbols and one
// package of the repository-level outline.
[[nodiscard]] base::Json ToJSON(const FileOutline& f);
[[nodiscard]] base::Json ToJSON(const OutlineSymbol& s);
[[nodiscard]] base::Json ToJSON(const PackageOutline& p);

}  // namespace qvl::ctxpack
