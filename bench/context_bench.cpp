// The context index on a real tree: a cold index (no index folder), a
// refresh after one changed file, a refresh that finds nothing changed, and
// an outline from a warm index. The tree is $QVL_CONTEXT_TREE (see
// bench/context_vs_ctags.sh, which makes one of about 5,000 source files).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/base/context.hpp"
#include "platform/base/files.hpp"
#include "runner/internal/context/ctxpack/engine.hpp"
#include "runner/internal/context/ctxpack/index.hpp"

namespace {

// The tree $QVL_CONTEXT_TREE names; empty, with the benchmark marked
// skipped, when it names none.
std::string Tree(benchmark::State& state) {
  const char* t = std::getenv("QVL_CONTEXT_TREE");
  if (t == nullptr || *t == '\0') {
    state.SkipWithError("set QVL_CONTEXT_TREE");
    return "";
  }
  return t;
}

// The tree's index, refreshed and saved once before any timing; none, with
// the benchmark marked skipped, when that fails.
std::shared_ptr<qvl::ctxpack::Index> WarmIndex(benchmark::State& state, qvl::Context& ctx, const std::string& tree) {
  auto idx = qvl::ctxpack::OpenIndex(ctx, tree);
  if (!idx || !(*idx)->Refresh()) {
    state.SkipWithError("index failed");
    return nullptr;
  }
  (void)(*idx)->Save();
  return *idx;
}

void BM_ColdIndex(benchmark::State& state) {
  const std::string tree = Tree(state);
  if (tree.empty()) return;
  qvl::Context ctx;
  size_t files = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)qvl::base::RemoveAll(qvl::base::Join(tree, ".quorvel"));
    state.ResumeTiming();
    auto idx = qvl::ctxpack::OpenIndex(ctx, tree);
    if (!idx) return state.SkipWithError(idx.error().Message().c_str());
    if (!(*idx)->Refresh()) return state.SkipWithError("refresh failed");
    if (!(*idx)->Save()) return state.SkipWithError("save failed");
    files = (*idx)->Files().size();
  }
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_ColdIndex)->Unit(benchmark::kMillisecond)->Iterations(5);

// A refresh of a warm index (in this process) after one file changed, with
// the save that follows it.
void BM_RefreshOneChanged(benchmark::State& state) {
  const std::string tree = Tree(state);
  if (tree.empty()) return;
  qvl::Context ctx;
  auto idx = WarmIndex(state, ctx, tree);
  if (!idx) return;
  const std::string victim = qvl::base::Join(tree, idx->Files().front().Path);
  auto original = qvl::base::ReadFile(victim);
  if (!original) return state.SkipWithError("read failed");
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)qvl::base::WriteFileAtomic(victim, *original + "// " + std::to_string(++n) + "\n");
    state.ResumeTiming();
    auto changed = idx->Refresh();
    if (!changed || !*changed) return state.SkipWithError("no change seen");
    (void)idx->Save();
  }
  (void)qvl::base::WriteFileAtomic(victim, *original);
}
BENCHMARK(BM_RefreshOneChanged)->Unit(benchmark::kMillisecond);

void BM_RefreshUnchanged(benchmark::State& state) {
  const std::string tree = Tree(state);
  if (tree.empty()) return;
  qvl::Context ctx;
  auto idx = WarmIndex(state, ctx, tree);
  if (!idx) return;
  for (auto _ : state) {
    auto changed = idx->Refresh();
    benchmark::DoNotOptimize(changed);
  }
}
BENCHMARK(BM_RefreshUnchanged)->Unit(benchmark::kMillisecond);

// An index written by another process, opened from disk.
void BM_OpenFromDisk(benchmark::State& state) {
  const std::string tree = Tree(state);
  if (tree.empty()) return;
  qvl::Context ctx;
  for (auto _ : state) {
    auto idx = qvl::ctxpack::OpenIndex(ctx, tree);
    benchmark::DoNotOptimize(idx);
  }
}
BENCHMARK(BM_OpenFromDisk)->Unit(benchmark::kMillisecond);

void BM_OutlineWarm(benchmark::State& state) {
  const std::string tree = Tree(state);
  if (tree.empty()) return;
  qvl::Context ctx;
  qvl::ctxpack::Engine eng(nullptr);
  const char* path = std::getenv("QVL_CONTEXT_OUTLINE_PATH");
  auto first = eng.Outline(ctx, tree, path ? path : "", "medium");
  if (!first) return state.SkipWithError(first.error().Message().c_str());
  for (auto _ : state) {
    auto out = eng.Outline(ctx, tree, path ? path : "", "medium");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_OutlineWarm)->Unit(benchmark::kMillisecond);

}  // namespace
