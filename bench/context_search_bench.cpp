// Repository search over a generated tree of 5,000 source files, from a
// built index: the query's answer time. bench/context_search_vs_rg.sh runs
// ripgrep with the same pattern over the same tree beside it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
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

// An engine over the tree with its index built by one untimed search and
// its background work waited for; null (with the state marked skipped) when
// no tree is named or that search fails.
std::unique_ptr<qvl::ctxpack::Engine> WarmEngine(benchmark::State& state, qvl::Context& ctx,
                                                 const std::string& tree) {
  if (tree.empty()) {
    state.SkipWithError("set QVL_SEARCH_TREE");
    return nullptr;
  }
  auto eng = std::make_unique<qvl::ctxpack::Engine>(nullptr, std::chrono::seconds(120));
  auto first = eng->Search(ctx, tree, Query(), "medium");
  if (!first) {
    state.SkipWithError(first.error().Message().c_str());
    return nullptr;
  }
  eng->Wait();
  return eng;
}

void BM_SearchWarm(benchmark::State& state) {
  const std::string tree = Tree();
  qvl::Context ctx;
  auto eng = WarmEngine(state, ctx, tree);
  if (!eng) return;
  size_t hits = 0;
  for (auto _ : state) {
    auto r = eng->Search(ctx, tree, Query(), "medium");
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
  qvl::Context ctx;
  if (!WarmEngine(state, ctx, tree)) return;  // the engine ends here, its index saved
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
