// Listing the newest facts of a ledger of 100,000 lines, in process. The
// whole-program comparison with `tac | head -n 100` is bench/memledger.sh.
#include <benchmark/benchmark.h>

#include "platform/base/files.hpp"
#include "runner/internal/memory/memledger/memledger.hpp"

namespace {

void BM_ListNewest(benchmark::State& state) {
  auto dir = qvl::base::MakeTempDir("memledger-bench-");
  const std::string path = *dir + "/memory.jsonl";
  std::string bytes;
  for (int i = 0; i < 100000; ++i) {
    bytes += R"({"id":"mem-000000000000000000000000","orgTag":"","kind":"fact","fact":"fact number )" +
             std::to_string(i) + R"( about the deploy lane","source":"bench","learnedAt":"2026-01-02T03:04:05Z"})" "\n";
  }
  (void)qvl::base::WriteFileAtomic(path, bytes, 0600);
  qvl::memledger::FileMemory store(path);
  for (auto _ : state) {
    auto l = store.List({});
    benchmark::DoNotOptimize(l);
  }
  (void)qvl::base::RemoveAll(*dir);
}
BENCHMARK(BM_ListNewest)->Unit(benchmark::kMillisecond);

}  // namespace
