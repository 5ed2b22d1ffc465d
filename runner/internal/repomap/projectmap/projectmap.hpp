// How much of a working copy there is, and who already knows what about it:
// code by language and by folder (files, lines, bytes), the parts the
// feature map names and how they were named, the packages the manifests
// make, and which of those layers were never built here.
//
//   auto inv = qvl::projectmap::Take(ctx, "/abs/repo", /*fresh=*/false, /*drift=*/false);
//   if (!inv) return qvl::Fail(inv.error());   // only when the index cannot be opened
//   for (const auto& row : inv->Langs) ...
//
// It walks nothing of its own: the file list is the context index's, prose
// comes from the feature layer, parts from .quorvel/features.yaml and the
// package count from the import skeleton. What the repository ignores does
// not count. Files are read beneath the root only, never through a link.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/repomap/featuremap/featuremap.hpp"

namespace qvl::projectmap {

// One language: its files, lines and bytes, and where its first file came
// from ("context" or "features").
struct LangRow {
  std::string Lang{};
  int64_t Files = 0;
  int64_t Lines = 0;
  int64_t Bytes = 0;
  std::string From{};
};

// One top-level folder ("." for the root's own files); its second-level
// folders as children when it holds no file itself and more than one.
struct DirRow {
  std::string Path{};
  int64_t Files = 0;
  int64_t Lines = 0;
  std::vector<DirRow> Children{};
};

// What the feature map says.
struct Parts {
  int64_t Top = 0;
  int64_t Total = 0;
  int64_t Declared = 0;
  int64_t Described = 0;
  int64_t Inferred = 0;
  std::string Taken{};
  std::vector<std::string> Outward{};
};

// One layer of knowledge about the repository, and how to build it when
// it is missing.
struct Layer {
  std::string Name{};
  std::string Where{};
  bool Present = false;
  std::string Says{};
  std::string Build{};
};

// The whole answer.
struct Inventory {
  std::string Root{};
  int64_t Files = 0;
  int64_t Lines = 0;
  int64_t Bytes = 0;
  std::vector<LangRow> Langs{};
  std::vector<DirRow> Dirs{};
  int64_t Packages = 0;
  projectmap::Parts Parts{};
  std::vector<featuremap::Drift> Drift{};
  bool DriftAsked = false;
  int64_t Dropped = 0;
  int64_t Gone = 0;
  std::vector<Layer> Layers{};
  std::vector<std::string> Counted{};
  std::vector<std::string> Notes{};
};

// The JSON form: root, files, lines, bytes, langs, dirs, packages, parts,
// drift (when any), driftAsked, dropped, gone, layers, counted and notes
// (each when any).
[[nodiscard]] base::Json ToJSON(const Inventory& inv);

// Takes the inventory of the working copy at `path`. With `fresh` the
// context index is refreshed first; with `drift` the feature map is
// compared with the tree. Fails only when the path cannot be made absolute
// or the context index cannot be opened; every other failure is a note.
[[nodiscard]] Result<Inventory> Take(const Context& ctx, const std::string& path, bool fresh, bool drift);

// Runs `take` for `key`, or, while a run for the same key is under way,
// waits for that run and answers with what it found: a dashboard and a
// fleet of agents asking at once walk a large tree once, not once each.
// A waiter whose own context ends is released with that end; a run whose
// caller left is not taken as the waiters' answer, and one of them runs
// again. What Take goes through (exposed for tests).
[[nodiscard]] Result<Inventory> shared(const Context& ctx, const std::string& key,
                                       const std::function<Result<Inventory>(const Context&)>& take);
// How many callers wait now for the run of `key` under way (for tests).
[[nodiscard]] size_t waitingFor(const std::string& key);

// A count with its digits grouped by three with spaces: 1 234 567.
[[nodiscard]] std::string num(int64_t n);

// The rows of counted files, as Take builds them (exposed for tests).
struct Counted {
  std::string Path{};
  std::string Lang{};
  std::string From{};
  int64_t Lines = 0;
  int64_t Bytes = 0;
};
[[nodiscard]] std::vector<LangRow> langRows(const std::vector<Counted>& files);
[[nodiscard]] std::vector<DirRow> dirRows(const std::vector<Counted>& files);
[[nodiscard]] projectmap::Parts partsOf(const featuremap::Doc& doc);

// `qvl project-map [path]`: the words after "project-map"; 0 on success, 1
// when the inventory or its encoding failed, 2 on a usage error.
[[nodiscard]] int Run(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);

// The pieces of the text form (exposed for tests): a flag's value given as
// "--name=value" or as the next word (`i` moves past it; `ok` false when
// there is none), a size for people, an aligned table and the drift lines.
[[nodiscard]] std::string flagValue(const std::vector<std::string>& words, size_t& i, std::string_view name,
                                    bool& ok);
[[nodiscard]] std::string size(int64_t bytes);
[[nodiscard]] std::string table(const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& right);
[[nodiscard]] std::vector<std::string> driftLines(const std::vector<featuremap::Drift>& drift);
void writeText(std::ostream& w, const Inventory& inv);

}  // namespace qvl::projectmap
