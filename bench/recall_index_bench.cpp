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
#include "runner/internal/memory/recall/text.hpp"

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

// The tree's documents as the files source reads them, once per process.
const std::vector<qvl::recall::Doc>& TreeDocs() {
  static const std::vector<qvl::recall::Doc> docs = [] {
    qvl::Context ctx;
    auto got = qvl::recall::NewFiles([] { return std::vector<std::string>{Env("QVL_RECALL_TREE", "")}; })->Docs(ctx, {});
    return got ? std::move(got->docs) : std::vector<qvl::recall::Doc>{};
  }();
  return docs;
}

// The steps of a cold build alone, in-process: cutting the documents into
// chunks, and the word index of those chunks on 1 and 4 threads.
void BM_Split(benchmark::State& state) {
  const auto& docs = TreeDocs();
  if (docs.empty()) return state.SkipWithError("set QVL_RECALL_TREE");
  size_t chunks = 0;
  for (auto _ : state) {
    chunks = 0;
    for (const auto& d : docs) chunks += qvl::recall::Split(d, {}).size();
  }
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_Split)->Unit(benchmark::kMillisecond);

const std::vector<qvl::recall::Chunk>& TreeChunks() {
  static const std::vector<qvl::recall::Chunk> chunks = [] {
    std::vector<qvl::recall::Chunk> out;
    for (const auto& d : TreeDocs())
      for (auto& c : qvl::recall::Split(d, {})) out.push_back(std::move(c));
    return out;
  }();
  return chunks;
}

// The words of every chunk's text, one thread.
void BM_Tokenise(benchmark::State& state) {
  const auto& chunks = TreeChunks();
  if (chunks.empty()) return state.SkipWithError("set QVL_RECALL_TREE");
  size_t words = 0;
  for (auto _ : state) {
    words = 0;
    for (const auto& c : chunks) {
      qvl::recall::TokenCursor cur(c.Text);
      for (std::string_view w; cur.Next(w);) words += w.size() > 0;
    }
  }
  state.counters["words"] = static_cast<double>(words);
}
BENCHMARK(BM_Tokenise)->Unit(benchmark::kMillisecond);

void BM_WordIndex(benchmark::State& state) {
  const auto& chunks = TreeChunks();
  if (chunks.empty()) return state.SkipWithError("set QVL_RECALL_TREE");
  for (auto _ : state) benchmark::DoNotOptimize(qvl::recall::Lexical(chunks, static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_WordIndex)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
