// The recall index over a real tree (QVL_RECALL_TREE, for example a copy of
// a few thousand headers): a cold build into an empty store, a rebuild of
// the unchanged tree by a new service over that store, and warm queries.
// bench/recall_vs_rg.sh runs ripgrep over the same tree with the same words.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "platform/base/context.hpp"
#include "platform/base/files.hpp"
#include "runner/internal/context/recallstore/recallstore.hpp"
#include "runner/internal/memory/recall/sources.hpp"

namespace {

std::string Env(const char* k, const char* def) {
  const char* v = std::getenv(k);
  return v ? v : def;
}

qvl::recall::Service::Config Config(const std::string& tree, const std::string& dir) {
  qvl::recall::Service::Config c;
  c.Sources = {qvl::recall::NewFiles([tree] { return std::vector<std::string>{tree}; })};
  c.Store = std::make_shared<qvl::recallstore::Disk>(dir);
  return c;
}

void BM_ColdBuild(benchmark::State& state) {
  const std::string tree = Env("QVL_RECALL_TREE", "");
  if (tree.empty()) return state.SkipWithError("set QVL_RECALL_TREE");
  qvl::Context ctx;
  const std::string dir = Env("QVL_RECALL_STORE", "/tmp/qvl-recall-bench");
  size_t chunks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)qvl::base::RemoveAll(dir);
    state.ResumeTiming();
    qvl::recall::Service svc(Config(tree, dir));
    if (!svc.Reindex(ctx)) return state.SkipWithError("reindex failed");
    chunks = svc.Stat().Chunks;
  }
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_ColdBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RebuildUnchanged(benchmark::State& state) {
  const std::string tree = Env("QVL_RECALL_TREE", "");
  if (tree.empty()) return state.SkipWithError("set QVL_RECALL_TREE");
  qvl::Context ctx;
  const std::string dir = Env("QVL_RECALL_STORE", "/tmp/qvl-recall-bench");
  {
    qvl::recall::Service svc(Config(tree, dir));
    (void)svc.Reindex(ctx);
  }
  for (auto _ : state) {
    qvl::recall::Service svc(Config(tree, dir));
    if (!svc.Load() || !svc.Reindex(ctx)) return state.SkipWithError("load or reindex failed");
  }
}
BENCHMARK(BM_RebuildUnchanged)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_WarmQuery(benchmark::State& state) {
  const std::string tree = Env("QVL_RECALL_TREE", "");
  if (tree.empty()) return state.SkipWithError("set QVL_RECALL_TREE");
  qvl::Context ctx;
  const std::string dir = Env("QVL_RECALL_STORE", "/tmp/qvl-recall-bench");
  qvl::recall::Service svc(Config(tree, dir));
  if (!svc.Reindex(ctx)) return state.SkipWithError("reindex failed");
  const std::string query = Env("QVL_RECALL_QUERY", "allocator");
  size_t hits = 0;
  for (auto _ : state) {
    auto r = svc.Recall(ctx, query, 6);
    hits = r ? r->Chunks.size() : 0;
  }
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_WarmQuery)->Unit(benchmark::kMicrosecond);

}  // namespace
