// A symbol source for tests: answers from a table, optionally after a
// delay, and counts what it was asked.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "runner/internal/context/ctxpack/engine.hpp"

namespace qvl::ctxpack::testing {

// The counters are atomic, so calls may overlap, but `table`, `refs`, `calls` and `delay` have no
// lock: fill them in before calls from other threads begin.
class FakeSource : public LspSource {
 public:
  std::map<std::string, std::vector<LspSymbol>> table;
  std::vector<Reference> refs;
  std::vector<CallTarget> calls;
  // Honoured by DocumentSymbols and References alone; zero skips the wait.
  std::chrono::milliseconds delay{0};
  std::atomic<int> asked{0};
  std::atomic<int> asked_refs{0};
  std::atomic<int> asked_calls{0};
  std::atomic<int> asked_where{0};

  // A file's symbols as a server gives them: the first kMaxDocumentSymbols.
  Result<std::vector<LspSymbol>> DocumentSymbols(const Context& ctx, const std::string&,
                                                 const std::string& file) override {
    ++asked;
    // The count went up before this wait, so a call cut short by its context still counts as
    // asked.
    if (delay.count() > 0 && ctx.WaitFor(delay)) return Fail(Error("context ended"));
    auto it = table.find(file);
    // A path absent from `table` is an error, while a path mapped to an empty list succeeds with
    // no symbols.
    if (it == table.end()) return Fail(Error("no server for " + file));
    std::vector<LspSymbol> kept = it->second;
    // The cut is made on a copy, so `table` keeps the full list for DocumentSymbolsWhere.
    if (kept.size() > kMaxDocumentSymbols) kept.resize(kMaxDocumentSymbols);
    return kept;
  }
  Result<std::vector<LspSymbol>> DocumentSymbolsWhere(const Context&, const std::string&, const std::string& file,
                                                      const std::function<bool(const LspSymbol&)>& want) override {
    ++asked_where;
    auto it = table.find(file);
    if (it == table.end()) return Fail(Error("no server for " + file));
    std::vector<LspSymbol> out;
    // Runs over the uncut list, so a symbol past kMaxDocumentSymbols can be found here though
    // DocumentSymbols drops it.
    for (const auto& s : it->second)
      if (want(s)) out.push_back(s);
    return out;
  }
  Result<std::vector<CallTarget>> OutgoingCalls(const Context&, const std::string&, const std::string&,
                                                const std::string&, int, int) override {
    ++asked_calls;
    return calls;
  }
  Result<std::vector<Reference>> References(const Context& ctx, const std::string&, const std::string&, int,
                                            int) override {
    ++asked_refs;
    if (delay.count() > 0 && ctx.WaitFor(delay)) return Fail(Error("context ended"));
    return refs;
  }
  Result<std::vector<LspSymbol>> WorkspaceSymbols(const Context&, const std::string&, const std::string&) override {
    // Succeeds with nothing whatever `table` holds, and is not counted.
    return std::vector<LspSymbol>{};
  }
};

}  // namespace qvl::ctxpack::testing
