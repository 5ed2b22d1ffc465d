// A symbol source for tests: answers from a table, optionally after a
// delay, and counts what it was asked.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "runner/internal/context/ctxpack/engine.hpp"

namespace qvl::ctxpack::testing {

class FakeSource : public LspSource {
 public:
  std::map<std::string, std::vector<LspSymbol>> table;
  std::vector<Reference> refs;
  std::vector<CallTarget> calls;
  std::chrono::milliseconds delay{0};
  std::atomic<int> asked{0};
  std::atomic<int> asked_refs{0};
  std::atomic<int> asked_calls{0};

  Result<std::vector<LspSymbol>> DocumentSymbols(const Context& ctx, const std::string&,
                                                 const std::string& file) override {
    ++asked;
    if (delay.count() > 0 && ctx.WaitFor(delay)) return Fail(Error("context ended"));
    auto it = table.find(file);
    if (it == table.end()) return Fail(Error("no server for " + file));
    return it->second;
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
    return std::vector<LspSymbol>{};
  }
};

}  // namespace qvl::ctxpack::testing
