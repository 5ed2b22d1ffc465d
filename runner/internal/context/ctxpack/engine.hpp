// The context engine: the one object every context question runs on
// (outline, and later find, refs, read, pack, search and symbol edits).
//
// An engine holds one `Index` per repository root, an optional source of
// language-server symbols, and a soft deadline. An answer never waits long
// for a language server: it is made at once from what the index holds;
// symbol work that outlasts the soft deadline goes on in the background (at
// most 60 s), writes each file's results into the index on disk as they
// land, and the answer says `warming`. The next question, in this process
// or a later one, is answered from what got written, even when the process
// that started the work ended before it did.
//
//   auto& eng = qvl::ctxpack::Default();
//   auto out = eng.Outline(ctx, "/abs/repo", "internal/store", "small");
//   if (!out) return qvl::Fail(out.error());
//   std::cout << out->Text;
//   eng.WaitFor(std::chrono::seconds(20));   // let background symbol work land
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/context/ctxpack/budget.hpp"
#include "runner/internal/context/ctxpack/index.hpp"
#include "runner/internal/context/ctxpack/namescan.hpp"

namespace qvl::ctxpack {

struct FindResult;
struct RefsResult;
struct ReadResult;
struct PackResult;
struct Located;
struct EditPlan;
struct SearchResult;
struct EditResult;

// A symbol as a language server gives it (lines and characters from 0).
struct LspSymbol {
  std::string Name;       // qualified by its containers, joined with "."
  std::string Container;  // qualified name of the enclosing symbol, "" at top level
  int Kind = 0;           // protocol symbol kind number
  int Line = 0;
  int Char = 0;
  int EndLine = 0;
  int EndChar = 0;
  std::string File;  // relative to the root, where the source sets it
  bool External = false;
  // What the server says beside the name: for a function its signature
  // ("int () const"), for a variable its type; may be empty.
  std::string Detail;
};

// The ids of one file's symbols, in the order given: "sym:" path "#" name
// for a name the file defines once; where several symbols share a name
// (overloads, a redefinition), each gets an id of its own that the next
// read of the same text gives again: the name followed by its parameter
// list and qualifiers ("W.get() const"), and "~" and its place among those
// still alike ("init~2").
[[nodiscard]] std::vector<std::string> SymbolIDs(std::string_view path, const std::vector<LspSymbol>& syms);
// One file's symbols as the index stores them, with those ids.
[[nodiscard]] std::vector<SymbolRec> SymbolRecords(std::string_view path, const std::vector<LspSymbol>& syms);

// What a server points to from a call or a reference.
struct CallTarget {
  std::string Name;
  std::string File;    // set when the target lies in the repository
  std::string Module;  // set when it lies outside
  bool External = false;
  bool Unresolved = false;
};

// A reference: where, and to what.
struct Reference {
  CallTarget Target;
  int Line = 0;
  int Char = 0;
  int EndLine = 0;
  int EndChar = 0;
};

// The most symbols a source's answer for one file holds: a file's stored
// symbols stop there, and a look for a name they leave out asks the source
// again for that name alone (DocumentSymbolsWhere).
inline constexpr size_t kMaxDocumentSymbols = 500;

// The source of language-server answers. Files are relative to the root.
class LspSource {
 public:
  virtual ~LspSource() = default;
  // The symbols of one file, at most kMaxDocumentSymbols.
  [[nodiscard]] virtual Result<std::vector<LspSymbol>> DocumentSymbols(const Context& ctx, const std::string& root,
                                                                       const std::string& file) = 0;
  // The symbols of one file that `want` keeps, in the same order, from the
  // whole file however many symbols it holds.
  [[nodiscard]] virtual Result<std::vector<LspSymbol>> DocumentSymbolsWhere(
      const Context& ctx, const std::string& root, const std::string& file,
      const std::function<bool(const LspSymbol&)>& want) {
    auto all = DocumentSymbols(ctx, root, file);
    if (all) std::erase_if(*all, [&](const LspSymbol& s) { return !want(s); });
    return all;
  }
  // The calls going out of the symbol at (line, char).
  [[nodiscard]] virtual Result<std::vector<CallTarget>> OutgoingCalls(const Context& ctx, const std::string& root,
                                                                      const std::string& file,
                                                                      const std::string& name, int line, int ch) = 0;
  // The references to the position (line, char).
  [[nodiscard]] virtual Result<std::vector<Reference>> References(const Context& ctx, const std::string& root,
                                                                  const std::string& file, int line, int ch) = 0;
  // The symbols of the whole workspace matching a query.
  [[nodiscard]] virtual Result<std::vector<LspSymbol>> WorkspaceSymbols(const Context& ctx, const std::string& root,
                                                                        const std::string& query) = 0;
};

// The kind word of a protocol symbol kind number ("func" for 12, ...).
[[nodiscard]] std::string_view KindWord(int kind);

// Whether files of this language are read for symbols (go, js, ts, python,
// rust, and c and cpp through clangd).
[[nodiscard]] bool HasSymbolServer(std::string_view lang);

// One symbol of an outline.
struct OutlineSymbol {
  std::string ID;
  std::string Name;
  std::string Kind;
  int Line = 0;  // from 0
  int EndLine = 0;
  std::string Signature;  // the first source line of the declaration, "" when unknown
};

// One file of an outline (also used by the pack).
struct FileOutline {
  std::string Path;
  std::string Lang;
  int64_t Bytes = 0;
  std::vector<OutlineSymbol> Symbols;
};

// One package of the repository-level outline.
struct PackageOutline {
  std::string Path;
  std::string Lang;
  int Files = 0;
  int64_t Bytes = 0;
};

// The answer of Outline.
struct OutlineResult : Answer {
  std::string Path;
  std::vector<PackageOutline> Packages;  // repository level only
  std::vector<FileOutline> Files;        // path level only
};

// The JSON object of an outline answer (budget keys first).
[[nodiscard]] base::Json ToJSON(const OutlineResult& r);

// The tier of the files an answer covers.
struct TierAnswer {
  std::string tier{kTierSkeleton};
  bool warming = false;
  // Not every file the question's words touch could be read for symbols,
  // so a miss is no proof of absence.
  bool partial = false;
  // The direct scan for the name, when no stored symbol answered to it.
  std::optional<NameScan> scan;

  // Gives an answer this tier and whether its files are still being read.
  template <class A>
  void MarkOn(A& answer) const {
    answer.Tier = tier;
    answer.Warming = warming;
  }
};

// Names on an answer the symbol it is about: its id, name, kind and lines.
template <class A>
void NameSymbol(A& answer, const SymbolRec& s) {
  answer.Symbol = s.ID;
  answer.Name = s.Name;
  answer.Kind = s.Kind;
  answer.Line = s.Line;
  answer.EndLine = s.EndLine;
}

// The context engine. Safe from any number of threads.
class Engine {
 public:
  // An engine over `src` (may be null: then no language server is asked),
  // with the given soft deadline.
  explicit Engine(std::shared_ptr<LspSource> src = nullptr,
                  base::Duration soft = std::chrono::milliseconds(1500));
  // Waits for every background job.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Sets the soft deadline; returns this engine.
  Engine& WithDeadline(base::Duration d);

  // Blocks until every background job has ended.
  void Wait();
  // As Wait, for at most `d`; true when every job ended.
  bool WaitFor(base::Duration d);

  // The refreshed index of a repository root (saved when the refresh changed it).
  [[nodiscard]] Result<std::shared_ptr<ctxpack::Index>> Index(const Context& ctx, std::string_view root);
  // The same, with `beside` run on the index as read (before its refresh)
  // on a thread of its own while the refresh looks at the tree; it returns
  // when both have ended. The refresh shares `memo` with other walks.
  // Callers that ask for a root while its first read is under way wait for
  // that read instead of making one each, and run `beside` on what it read.
  [[nodiscard]] Result<std::shared_ptr<ctxpack::Index>> Index(
      const Context& ctx, std::string_view root, const std::function<void(const ctxpack::Index&)>& beside,
      const std::shared_ptr<recall::StatMemo>& memo = nullptr);

  // A package or a file as signatures: the packages at the repository level
  // (path "" or "."), every file under a path with its symbols below it.
  [[nodiscard]] Result<OutlineResult> Outline(const Context& ctx, std::string_view root, std::string_view path,
                                              std::string_view size);

  // Where a name lives: every indexed symbol that answers to it, exactly or
  // by its fold, optionally of one kind; at most `limit` (120 when 0).
  [[nodiscard]] Result<FindResult> Find(const Context& ctx, std::string_view root, std::string_view name,
                                               std::string_view kind, int limit);
  // Who mentions a symbol ("callers", the default) or what it calls ("callees").
  [[nodiscard]] Result<RefsResult> Refs(const Context& ctx, std::string_view root, std::string_view symbol,
                                               std::string_view direction);
  // The source of one symbol, by id or by name.
  [[nodiscard]] Result<ReadResult> Read(const Context& ctx, std::string_view root, std::string_view symbol);
  // One briefing for a task: its seeds, their outlines, the ranked symbols
  // and the recorded decisions, in fixed sections, within the size's budget.
  [[nodiscard]] Result<PackResult> Pack(const Context& ctx, std::string_view root, std::string_view task,
                                               std::string_view size);
  // Passages of the repository's source for a free-text question (tier "search").
  [[nodiscard]] Result<SearchResult> Search(const Context& ctx, std::string_view root, std::string_view query,
                                            std::string_view size);
  // Plans replacing a symbol's body (where "") or inserting before or after it.
  [[nodiscard]] Result<EditPlan> PlanEdit(const Context& ctx, std::string_view root, std::string_view symbol,
                                          std::string_view where, std::string_view body);
  // Plans and applies a replacement of a symbol's body.
  [[nodiscard]] Result<EditResult> Edit(const Context& ctx, std::string_view root, std::string_view symbol,
                                        std::string_view body);
  // Plans and applies an insertion before or after a symbol.
  [[nodiscard]] Result<EditResult> Insert(const Context& ctx, std::string_view root, std::string_view symbol,
                                          std::string_view where, std::string_view body);
  // Exactly one symbol for an id or a name, or the candidates of a name
  // that several symbols answer to.
  [[nodiscard]] Result<Located> Locate(const Context& ctx, const std::shared_ptr<ctxpack::Index>& idx,
                                              std::string_view query);
  // What a query warms the symbol tier for: a name (the files it stands
  // in, read directly when no stored symbol answers to it) or a task (the
  // files its words touch).
  enum class QueryMode { kName, kTask };
  // Warms the symbol tier for the files a query touches; `scan`, when
  // given, is a scan for the name already made.
  [[nodiscard]] TierAnswer SymbolsForQuery(const Context& ctx, const std::shared_ptr<ctxpack::Index>& idx,
                                           std::string_view query, QueryMode mode = QueryMode::kName,
                                           std::optional<NameScan> scan = std::nullopt);

  // Settles the symbol tier for the files an answer covers: starts a
  // background read of stale files and waits up to the soft deadline.
  [[nodiscard]] TierAnswer Symbols(const Context& ctx, const std::shared_ptr<ctxpack::Index>& idx,
                                   const std::vector<std::string>& files);

  // Runs `job` on a task of its own, with the caller's values but not its
  // cancellation, for at most 60 s; waits for the first of: the caller's
  // end, the soft deadline, the job's end. True when the job ended first.
  bool Detached(const Context& ctx, std::string name, std::function<void(const Context&)> job);

  // The symbols of one file from the source, as index records.
  [[nodiscard]] Result<std::vector<SymbolRec>> ReadSymbols(const Context& ctx, const std::string& root,
                                                           const std::string& file);

 private:
  struct Jobs;
  struct SearchIndex;
  struct Opening;
  // As Index, refused as NotIndexed when the index holds no file: for the
  // answers that read symbols only from it.
  [[nodiscard]] Result<std::shared_ptr<ctxpack::Index>> Indexed(const Context& ctx, std::string_view root);
  [[nodiscard]] Result<std::shared_ptr<SearchIndex>> SearchIndexFor(const Context& ctx, const std::string& abs);
  // The saved search index of `abs` read in, once for this engine, while
  // the tree is looked at for its refresh (sharing `memo` with other walks).
  // With `prefetch` the tree is looked at beside the read, for the refresh.
  void LoadSearch(const Context& ctx, SearchIndex& index, const std::shared_ptr<recall::StatMemo>& memo = nullptr,
                  bool prefetch = true);
  // Search, the saved index brought up to date first only with `refresh`.
  [[nodiscard]] Result<SearchResult> SearchIndexed(const Context& ctx, std::string_view root, std::string_view query,
                                                   std::string_view size, bool refresh);
  // Whether a stored symbol answers to `name` (cheaply, before the index
  // is read; a fold the look misses only costs the answer some speed).
  [[nodiscard]] bool StoredSymbolAnswers(const Context& ctx, std::string_view root, std::string_view name);
  // Find's answer when no symbol matched: the miss and the search's passages.
  // The indexed files whose text holds one of the words, from the saved
  // search index; `complete` tells whether that index covers every file.
  [[nodiscard]] std::vector<std::string> FilesWith(const Context& ctx, const std::string& root,
                                                   const std::vector<std::string>& words, bool* complete);
  [[nodiscard]] FindResult FindBySearch(const Context& ctx, std::string_view root, std::string_view name,
                                        std::string_view kind, FindResult so_far, bool indexed_as_other,
                                        const TierAnswer& tier);
  // The symbols answering to `name` in those of `files` whose stored
  // symbols stopped at kMaxDocumentSymbols, asked of the source: a name
  // past what a file's symbols keep is still found.
  [[nodiscard]] std::vector<SymbolRec> PastStored(const Context& ctx, const ctxpack::Index& idx,
                                                  std::string_view name, const std::vector<std::string>& files);
  std::mutex search_mu_;
  std::map<std::string, std::shared_ptr<SearchIndex>> searches_;
  std::shared_ptr<LspSource> src_;
  base::Duration soft_;
  std::shared_ptr<Jobs> jobs_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<ctxpack::Index>, std::less<>> indexes_;
  // The first reads under way, by root.
  std::map<std::string, std::shared_ptr<Opening>, std::less<>> opening_;
};

// The process-wide engine, built once on first use; it lives as long as
// the process.
[[nodiscard]] Engine& Default();

// Replaces the symbol source the default engine is built with; call before
// the first Default(). For programs that wire their own language servers.
void SetDefaultSource(std::function<std::shared_ptr<LspSource>()> make);

// Internal steps shared by the outline, ranking and pack.
namespace internal {
// The package nodes of the repository skeleton, sorted by path then language.
struct Package {
  std::string Path;
  std::string Lang;
};
[[nodiscard]] std::vector<Package> SkeletonPackages(const Context& ctx, const std::string& root);
// The files of a package (see the implementation for deeper packages).
[[nodiscard]] std::vector<FileRec> PackageFiles(const std::vector<FileRec>& files, const std::vector<Package>& pkgs,
                                                std::string_view path, std::string_view lang);
// The files whose parent folder is exactly `dir`.
[[nodiscard]] std::vector<FileRec> DirFiles(const Index& idx, std::string_view dir);
}  // namespace internal

}  // namespace qvl::ctxpack
