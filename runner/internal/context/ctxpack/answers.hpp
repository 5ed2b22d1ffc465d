// The context engine's questions beyond the outline: find (where a name
// lives), refs (who calls a symbol, or what it calls), read (one symbol's
// source) and pack (one briefing for a whole task). Each answer carries its
// budget first, a plain text for a model, and the cost line.
//
//   auto& eng = qvl::ctxpack::Default();
//   auto hits = eng.Find(ctx, root, "Fetch", "", 0);
//   auto refs = eng.Refs(ctx, root, "sym:web/api/client.ts#Client.Fetch", "callers");
//   auto body = eng.Read(ctx, root, "Client.Fetch");
//   auto pack = eng.Pack(ctx, root, "make the retry in web/api/client.ts back off", "medium");
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runner/internal/context/ctxpack/budget.hpp"
#include "runner/internal/context/ctxpack/engine.hpp"
#include "runner/internal/context/ctxpack/rank.hpp"

namespace qvl::base {
class Json;
}

namespace qvl::ctxpack {

// The answer of Find.
struct FindResult : Answer {
  std::string Query;
  std::string Kind;
  std::vector<Hit> Hits;
  bool Ambiguous = false;
  // Why the answer may be weaker than it could be, and what was read
  // directly for the name ("degraded", left out when empty).
  std::string Degraded;
};

// The most files an answer names where a direct scan found the name.
inline constexpr size_t kNameHitsShown = 20;

// What a direct scan for a name read, as one sentence.
[[nodiscard]] std::string ScanNote(const NameScan& scan);
// The files a scan found the name in, as answer entries, at most `cap`
// (then how many more), the paths in `skip` left out.
[[nodiscard]] std::string RenderNameHits(const NameScan& scan, size_t cap, const std::set<std::string>& skip = {});

// One reference of a refs answer.
struct RefRec {
  std::string ID;
  std::string Name;
  std::string Path;
  std::string Module;
  int Line = 0;
  int Char = 0;
  bool External = false;
  bool Unresolved = false;
  std::string Why;
};

// The answer of Refs.
struct RefsResult : Answer {
  std::string Symbol;
  std::string Direction;
  std::vector<RefRec> Refs;
  std::vector<Hit> Ambiguous;
};

// The answer of Read.
struct ReadResult : Answer {
  std::string Symbol;
  std::string Name;
  std::string Path;
  std::string Kind;
  int Line = 0;
  int EndLine = 0;
  std::string Body;
};

// A recorded decision that covers a touched path.
struct DecisionRec {
  std::string ID;
  std::string Title;
  std::string At;
  std::string File;
  std::vector<std::string> Paths;
};

// A file that changes together with a seed file in git history.
struct Companion {
  std::string Path;
  std::string With;
  int Together = 0;
  int Of = 0;
  double Score = 0;
};

// The answer of Pack.
struct PackResult : Answer {
  std::string Task;
  std::vector<std::string> Seeds;
  std::vector<FileOutline> Files;
  std::vector<Hit> Symbols;
  std::vector<Companion> Together;
  std::vector<DecisionRec> Decisions;
};

// The JSON objects of the answers (budget keys first).
[[nodiscard]] base::Json ToJSON(const FindResult& r);
[[nodiscard]] base::Json ToJSON(const RefsResult& r);
[[nodiscard]] base::Json ToJSON(const ReadResult& r);
[[nodiscard]] base::Json ToJSON(const PackResult& r);

// Whether a symbol kind fits a kind filter ("func" fits "function").
[[nodiscard]] bool KindMatches(std::string_view kind, std::string_view filter);

// The text that lists the candidates of an ambiguous name.
[[nodiscard]] std::string RenderAmbiguous(std::string_view query, const std::vector<Hit>& candidates);

// The bare name of a symbol as its declaration line spells it: the part
// after the last "." or "::" ("Get" for "(*Pool).Get"), or "" when that
// part is no plain identifier (an operator, an anonymous symbol).
[[nodiscard]] std::string DeclaredName(std::string_view name);

// Whether the recorded first line of a symbol still names it.
[[nodiscard]] bool RangeHolds(const std::vector<std::string>& lines, const SymbolRec& sym);

// What locating a symbol gives: one symbol, or two or more candidates.
struct Located {
  std::optional<SymbolRec> symbol;
  std::vector<Hit> candidates;
};

}  // namespace qvl::ctxpack
