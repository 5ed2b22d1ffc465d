// Encoder and decoder throughput: one record-sized document (about 1 KB,
// nested, with text that needs escaping), one short journal line and one
// 1 MB array of records. With QVL_BENCH_INPUTS set to a folder, the 1 MB
// document is also written there as json-1mb.json, so that other decoders
// (bench/json_loads.py) read the same bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench/json_records.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"

namespace {

using qvl::base::Json;
using qvl::benchjson::Record;

Json BigArray() { return qvl::benchjson::Records(1u << 20); }

// Encodes `v` once an iteration, counting the bytes written.
void MarshalEach(benchmark::State& state, const Json& v) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = qvl::base::Marshal(v);
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(int64_t(bytes));
}

// Decodes `s` once an iteration, counting the bytes read.
void UnmarshalEach(benchmark::State& state, const std::string& s) {
  for (auto _ : state) {
    auto v = qvl::base::Unmarshal(s);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * s.size()));
}

void BM_MarshalRecord(benchmark::State& state) {
  MarshalEach(state, Record(1));
}
BENCHMARK(BM_MarshalRecord);

void BM_UnmarshalRecord(benchmark::State& state) {
  const std::string s = qvl::base::Marshal(Record(1));
  UnmarshalEach(state, s);
}
BENCHMARK(BM_UnmarshalRecord);

// One short journal line, the unit the runner decodes most often (a journal
// of many thousands of lines is folded line by line).
void BM_UnmarshalLine(benchmark::State& state) {
  const std::string s =
      R"({"seq":12345,"ts":"2026-12-16T21:04:20.123456Z","kind":"step.finished","run":"run-42",)"
      R"("step":3,"exit":0,"dur_ms":1532.25,"msg":"ok \u003c3"})";
  UnmarshalEach(state, s);
}
BENCHMARK(BM_UnmarshalLine);

void BM_Marshal1MB(benchmark::State& state) {
  MarshalEach(state, BigArray());
}
BENCHMARK(BM_Marshal1MB)->Unit(benchmark::kMillisecond);

void BM_Unmarshal1MB(benchmark::State& state) {
  const std::string s = qvl::base::Marshal(BigArray());
  if (const char* dir = std::getenv("QVL_BENCH_INPUTS")) {
    if (auto ok = qvl::base::WriteFileAtomic(qvl::base::Join(dir, "json-1mb.json"), s, 0644); !ok) {
      state.SkipWithError(ok.error().Message().c_str());
    }
  }
  UnmarshalEach(state, s);
}
BENCHMARK(BM_Unmarshal1MB)->Unit(benchmark::kMillisecond);

}  // namespace
