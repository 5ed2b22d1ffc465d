// One snapshot of the unpushed-work guard over the working copy named by
// QVL_BENCH_REPO (its remote "origin" a local bare repository): inspection,
// the private index, the secret screen, commit-tree and the push, as a
// pass runs them. bench/wipguard_vs_git.sh makes the copy, changes its
// files before every round and runs the same git steps as a shell script
// beside it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "runner/internal/service/wipguard/wipguard.hpp"

namespace {

void BM_Snapshot(benchmark::State& state) {
  const char* repo = std::getenv("QVL_BENCH_REPO");
  if (repo == nullptr || *repo == '\0') {
    state.SkipWithError("QVL_BENCH_REPO names no working copy");
    return;
  }
  for (auto _ : state) {
    auto s = qvl::wipguard::Snapshot(qvl::Context::Background(), repo, nullptr, "", qvl::wipguard::kPushLimit, "");
    if (s.error) {
      state.SkipWithError(s.error->Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(s.key);
  }
}
BENCHMARK(BM_Snapshot)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
