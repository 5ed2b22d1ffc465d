// The context index: the persistent, per-repository record of which source
// files a repository holds (with the hash of each one's content), the
// symbols language servers reported for them, and the edges between files
// and symbols.
//
// An index lives in `.quorvel/context/` of the repository, or, where the
// repository may not be written (a work machine whose git does not ignore
// that folder), under the second root's `context/<sha256 of the root>`. It
// is four files: files.jsonl, symbols.jsonl, edges.jsonl and manifest.json,
// written whole, the manifest last; several processes may read and write
// one folder, with no lock between them. Beside them, refs.jsonl keeps the
// language server's refs answers for the tree as it was (refmemo.hpp), and
// names.bin a filter of the identifiers of each text (namescan.hpp), which
// spares a look for a name the files that cannot hold it.
//
//   auto idx = qvl::ctxpack::OpenIndex(ctx, "/abs/repo");
//   if (!idx) return qvl::Fail(idx.error());
//   if (auto changed = (*idx)->Refresh(); changed && *changed) (void)(*idx)->Save();
//   for (const auto& f : (*idx)->Files()) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "runner/internal/context/ctxpack/namescan.hpp"

namespace qvl::recall {
class StatMemo;
}

namespace qvl::ctxpack {

// What every refusal over an index without files wraps.
inline constexpr Sentinel ErrNotIndexed{"this repository has no context index yet"};

// How much of a source file the index reads. A larger one (a generated
// blob, a sparse file of any size) is listed with its size, and what the
// index learns from its text comes from this much of it, rather than the
// whole file being read into memory by every scanner at once; the readers
// of its symbols and lines stop at the same size.
inline constexpr size_t kMaxIndexedFile = size_t{64} << 20;

// One indexed source file (a line of files.jsonl).
struct FileRec {
  std::string Path;                  // "path": relative to the root, "/"-separated
  std::string Lang;                  // "lang": never empty
  std::string Hash;                  // "hash": content hash
  int64_t Bytes = 0;                 // "bytes"
  std::vector<std::string> Imports;  // "imports", left out when empty
  int64_t Mod = 0;                   // "mod": nanoseconds since 1970, left out when 0
};

// One symbol of one file (a line of symbols.jsonl).
struct SymbolRec {
  std::string ID;    // "id": "sym:" path "#" name
  std::string Kind;  // "kind"
  std::string Name;  // "name": qualified by its containers, joined with "."
  std::string Fold;  // "fold"
  int Line = 0;      // "line": of the name, from 0
  int Char = 0;      // "char"
  int EndLine = 0;   // "endLine": of the whole range
  int EndChar = 0;   // "endChar"
  std::string Door;  // "door", left out when empty

  // The path part of ID.
  [[nodiscard]] std::string Path() const;
};

// One directed edge (a line of edges.jsonl): "imports" from a file to a
// file or folder, or "uses" from a symbol to a symbol.
struct EdgeRec {
  std::string From;
  std::string To;
  std::string Kind;

  friend bool operator==(const EdgeRec&, const EdgeRec&) = default;
};

// The head of the index (manifest.json).
struct Manifest {
  int Version = 1;
  std::string Root;
  std::string RootHash;
  std::string Built;                           // RFC 3339, whole seconds, "Z"
  std::map<std::string, std::string> Files;    // path -> content hash
  std::map<std::string, std::string> Symbols;  // path -> hash the symbols were read at
};

// Splits "sym:<path>#<name>" at the first "#"; ok is false for any string
// that is not a symbol identifier (empty path or name, no "sym:").
struct SymbolIDParts {
  std::string path;
  std::string name;
  bool ok = false;
};
[[nodiscard]] SymbolIDParts SplitSymbolID(std::string_view id);

// The index folder of a repository root (see the file comment).
[[nodiscard]] Result<std::string> IndexDir(const Context& ctx, std::string_view root);

// The refusal of an operation over an index without files:
// "this repository has no context index yet: <root>", of kind ErrNotIndexed.
[[nodiscard]] Error NotIndexed(std::string_view root);

// One repository's index in memory. Every method is safe from any thread;
// lists handed out are copies.
class Index {
 public:
  // Use OpenIndex.
  Index(std::string root, std::string dir);

  // The absolute repository root and the index folder.
  [[nodiscard]] const std::string& Root() const { return root_; }
  [[nodiscard]] const std::string& Dir() const { return dir_; }

  // Rescans the working tree and rebuilds the index when the file set or
  // any content changed. Returns whether it changed anything. A memo shared
  // with a walk of the tree beside this one spares asking twice.
  [[nodiscard]] Result<bool> Refresh(const std::shared_ptr<recall::StatMemo>& memo = nullptr);
  // The index of `root` read and refreshed, the tree walked while the saved
  // index is read; `beside` runs on the index as read (before its refresh)
  // while the walk goes on.
  struct Opened {
    std::shared_ptr<Index> index;
    bool changed = false;
  };
  [[nodiscard]] static Result<Opened> OpenRefreshed(const Context& ctx, std::string_view root,
                                                    const std::function<void(const Index&)>& beside,
                                                    const std::shared_ptr<recall::StatMemo>& memo = nullptr);
  // Writes a changed index (nothing when unchanged).
  [[nodiscard]] Result<> Save();

  // Every file record, in path order.
  [[nodiscard]] std::vector<FileRec> Files() const;
  // The same without copying them: pointers into the records `held` keeps
  // as they were when asked (a refresh makes new ones).
  struct FilesView {
    std::shared_ptr<const std::unordered_map<std::string, FileRec>> held;
    std::vector<const FileRec*> files;
  };
  [[nodiscard]] FilesView FilesInOrder() const;
  // One file record, or none.
  [[nodiscard]] bool File(std::string_view path, FileRec* out) const;
  // Whether a file is indexed at this path.
  [[nodiscard]] bool HasFile(std::string_view path) const;
  // The stored symbols of one file, sorted by line then id.
  [[nodiscard]] std::vector<SymbolRec> Symbols(std::string_view path) const;
  // Every stored symbol, file after file in path order.
  [[nodiscard]] std::vector<SymbolRec> AllSymbols() const;
  // Whether one of the symbols meets `pred`, without copying them.
  [[nodiscard]] bool AnySymbol(const std::function<bool(const SymbolRec&)>& pred) const;
  // The stored symbol with exactly this id, or none.
  [[nodiscard]] bool Symbol(std::string_view id, SymbolRec* out) const;
  // Stores the symbols read for one file, at the file's current hash.
  void PutSymbols(const std::string& path, std::vector<SymbolRec> syms);
  // As PutSymbols, recorded against the content hash of the text the
  // symbols were read from.
  void PutSymbols(const std::string& path, std::vector<SymbolRec> syms, const std::string& hash);
  // Adds the edges not yet present (empty ends are skipped).
  void AddEdges(const std::vector<EdgeRec>& edges);
  // The edges leaving a node, in the order they were added.
  [[nodiscard]] std::vector<EdgeRec> Out(std::string_view id) const;
  // Every edge.
  [[nodiscard]] std::vector<EdgeRec> Edges() const;
  // Claims the stale paths among `paths` for reading (marks them busy).
  [[nodiscard]] std::vector<std::string> StaleSymbols(const std::vector<std::string>& paths);
  // Ends the busy mark of each path.
  void Release(const std::vector<std::string>& paths);
  // Whether any of the paths has at least one stored symbol.
  [[nodiscard]] bool HasSymbols(const std::vector<std::string>& paths) const;
  // The manifest's root hash and build time.
  [[nodiscard]] std::string RootHash() const;
  [[nodiscard]] std::string Built() const;
  // Whether no file is indexed.
  [[nodiscard]] bool Empty() const;
  // The content hash a file's symbols were recorded at; false when none was.
  [[nodiscard]] bool SymbolVersion(std::string_view path, std::string* out) const;
  // A copy of the manifest (for tests and tools).
  [[nodiscard]] Manifest ManifestCopy() const;
  // The name filters kept beside the index (names.bin), by content hash;
  // read from the folder on first use.
  [[nodiscard]] std::shared_ptr<const NameFilterMap> NameFilters() const;
  // Adds filters made of texts read; the next Save writes them, with those
  // of texts no file has any more left out.
  void PutNameFilters(std::vector<std::pair<std::string, std::string>> made);

  // Loads the four files of the folder; never fails on their content.
  void Load();

 private:
  struct Snapshot;
  struct Scan;
  // The rest of a refresh, once its scan is made.
  [[nodiscard]] Result<bool> Take(Scan& scan);
  void RebuildOutLocked();
  void ReorderLocked();

  const std::string root_;
  const std::string dir_;
  std::mutex save_mu_;
  mutable std::mutex mu_;
  Manifest manifest_;
  // The manifest's files were read to be exactly the records' paths and
  // hashes, and are not held apart (manifest_.Files is then empty).
  bool manifest_derived_ = false;
  [[nodiscard]] Manifest ManifestLocked() const;
  // Replaced whole by a rebuild, so a refresh can hold the previous records
  // without copying them.
  std::shared_ptr<const std::unordered_map<std::string, FileRec>> files_ =
      std::make_shared<const std::unordered_map<std::string, FileRec>>();
  std::vector<std::string> order_;
  // The records in the order of order_, made when first asked for.
  mutable std::vector<const FileRec*> order_ptrs_;
  std::unordered_map<std::string, std::vector<SymbolRec>> symbols_;
  std::vector<EdgeRec> edges_;
  std::unordered_map<std::string, std::vector<size_t>> out_;
  std::set<std::string> busy_;
  bool dirty_ = false;
  uint64_t gen_ = 0;
  // The name filters, read once and replaced whole on every change.
  mutable std::mutex names_mu_;
  mutable std::shared_ptr<const NameFilterMap> names_;
  // Filters made before the stored ones were read.
  mutable std::vector<std::pair<std::string, std::string>> names_pending_;
  bool names_dirty_ = false;
  uint64_t names_gen_ = 0;
  [[nodiscard]] std::shared_ptr<const NameFilterMap> NameFiltersLocked() const;
};

// Opens the index of a repository root from its folder (empty or partly
// filled when the folder is missing or damaged). Fails only when the root
// cannot be made absolute or the folder cannot be chosen.
[[nodiscard]] Result<std::shared_ptr<Index>> OpenIndex(const Context& ctx, std::string_view root);

// Internal steps, exposed for the package's other parts and tests.
namespace internal {
// The import strings of one file's text.
[[nodiscard]] std::vector<std::string> ScanImports(std::string_view lang, std::string_view text);
// The "imports" edges of the given files (path order).
[[nodiscard]] std::vector<EdgeRec> FileEdges(const std::string& root, const std::vector<FileRec>& files);
// The root hash over path -> hash.
[[nodiscard]] std::string FoldRoot(const std::map<std::string, std::string>& files);
// One record as its JSON line (no newline), and back.
[[nodiscard]] std::string EncodeFile(const FileRec& f);
[[nodiscard]] std::string EncodeSymbol(const SymbolRec& s);
[[nodiscard]] std::string EncodeEdge(const EdgeRec& e);
[[nodiscard]] bool DecodeFile(std::string_view line, FileRec& f);
// DecodeFile without its reader of the written form (for the fuzz target,
// which holds the two to the same answers).
[[nodiscard]] bool DecodeFileSlow(std::string_view line, FileRec& f);
[[nodiscard]] bool DecodeSymbol(std::string_view line, SymbolRec& s);
[[nodiscard]] bool DecodeEdge(std::string_view line, EdgeRec& e);
// Whether a stored path is a clean relative path ("a/b.go"; no "..", no
// leading "/", no empty or "." segment, no NUL or backslash).
[[nodiscard]] bool CleanRelative(std::string_view path);
}  // namespace internal

}  // namespace qvl::ctxpack
