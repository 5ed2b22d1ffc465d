// The working-copy inventory, which clients poll, over a tree of about
// 100,000 entries (QVL_BENCH_TREE names one to use; else one is made in a
// temporary folder). Compare with `find <tree> -name SKILL.md`.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "platform/base/files.hpp"
#include "runner/internal/features/inventory/inventory.hpp"

namespace {

std::string Tree() {
  static std::string root = [] {
    if (const char* t = std::getenv("QVL_BENCH_TREE"); t && *t) return std::string(t);
    auto dir = qvl::base::MakeTempDir("qvl-inventory-bench-");
    if (!dir) std::abort();
    // 1,000 folders of 10 folders of 9 files: about 100,000 entries, with
    // a skill in every hundredth folder.
    for (int a = 0; a < 1000; ++a) {
      for (int b = 0; b < 10; ++b) {
        const std::string d = *dir + "/p" + std::to_string(a) + "/m" + std::to_string(b);
        (void)qvl::base::MkdirAll(d);
        for (int f = 0; f < 8; ++f) (void)qvl::base::WriteFileAtomic(d + "/f" + std::to_string(f) + ".ts", "x");
        (void)qvl::base::WriteFileAtomic(d + (b == 0 && a % 10 == 0 ? "/SKILL.md" : "/f8.ts"), "---\nname: s\n---\n");
      }
    }
    return *dir;
  }();
  return root;
}

void BM_Inventory(benchmark::State& state) {
  const std::string root = Tree();
  for (auto _ : state) {
    auto inv = qvl::inventory::LoadWith(qvl::Context::Background(), root, qvl::inventory::DefaultLimits());
    if (!inv || inv->skills.truncated) state.SkipWithError("inventory failed or truncated");
    benchmark::DoNotOptimize(inv);
  }
}
BENCHMARK(BM_Inventory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
