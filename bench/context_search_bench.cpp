// Repository search over a generated tree of 5,000 source files, from a
// built index: the query's answer time. bench/context_search_vs_rg.sh runs
// ripgrep with the same pattern over the same tree beside it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "platform/base/context.hpp"
#include "platform/base/files.hpp"
#include "runner/internal/context/ctxpack/engine.hpp"
#include "runner/internal/context/ctxpack/search.hpp"

namespace {

std::string Tree() {
  const char* t = std::getenv("QVL_SEARCH_TREE");
  return t ? t : "";
}

const char* Query() {
  const char* q = std::getenv("QVL_SEARCH_QUERY");
  return q ? q : "backoff";
}

// Builds the tree's index with one untimed search and waits for its
// background work; false (with the state marked skipped) when it fails.
bool WarmUp(benchmark::State& state, qvl::Context& ctx, qvl::ctxpack::Engine& eng, const std::string& tree) {
  auto first = eng.Search(ctx, tree, Query(), "medium");
  if (!first) {
    state.SkipWithError(first.error().Message().c_str());
    return false;
  }
  eng.Wait();
  return true;
}

void BM_SearchWarm(benchmark::State& state) {
  const std::string tree = Tree();
  if (tree.empty()) return state.SkipWithError("set QVL_SEARCH_TREE");
  qvl::Context ctx;
  qvl::ctxpack::Engine eng(nullptr, std::chrono::seconds(120));
  if (!WarmUp(state, ctx, eng, tree)) return;
  size_t hits = 0;
  for (auto _ : state) {
    auto r = eng.Search(ctx, tree, Query(), "medium");
    if (!r) return state.SkipWithError(r.error().Message().c_str());
    hits = r->Hits.size();
  }
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_SearchWarm)->Unit(benchmark::kMillisecond);

// A warm search as a new process makes it: an engine of its own over the
// index saved on disk by an earlier one (the first iteration's build is
// left out by running it once before timing). The hit paths go to the file
// named by QVL_SEARCH_HITS_OUT, one per line, when that is set.
void BM_SearchWarmNewEngine(benchmark::State& state) {
  const std::string tree = Tree();
  if (tree.empty()) return state.SkipWithError("set QVL_SEARCH_TREE");
  qvl::Context ctx;
  {
    qvl::ctxpack::Engine eng(nullptr, std::chrono::seconds(120));
    if (!WarmUp(state, ctx, eng, tree)) return;
  }
  size_t hits = 0;
  std::string paths;
  for (auto _ : state) {
    qvl::ctxpack::Engine eng(nullptr, std::chrono::milliseconds(1500));
    auto r = eng.Search(ctx, tree, Query(), "medium");
    if (!r) return state.SkipWithError(r.error().Message().c_str());
    hits = r->Hits.size();
    paths.clear();
    for (const auto& h : r->Hits) paths += h.Path + "\n";
  }
  state.counters["hits"] = static_cast<double>(hits);
  if (const char* out = std::getenv("QVL_SEARCH_HITS_OUT")) (void)qvl::base::WriteFileAtomic(out, paths);
}
BENCHMARK(BM_SearchWarmNewEngine)->Unit(benchmark::kMillisecond);

}  // namespace
