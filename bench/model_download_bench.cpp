// One model download as the installer does it: the file fetched into its
// ".part", size and SHA-256 checked, renamed into place. The address, the
// expected digest and size and the destination come from the environment
// (bench/model_download_vs_curl.sh sets them around a loopback nginx).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "platform/base/files.hpp"
#include "platform/net/client.hpp"
#include "runner/internal/models/modelstore/modelstore.hpp"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

void BM_DownloadAndVerify(benchmark::State& state) {
  const std::string url = Env("QVL_BENCH_URL");
  const std::string sha = Env("QVL_BENCH_SHA256");
  const std::string dest = Env("QVL_BENCH_DEST");
  const int64_t size = std::atoll(Env("QVL_BENCH_SIZE").c_str());
  if (url.empty() || dest.empty()) {
    state.SkipWithError("set QVL_BENCH_URL, QVL_BENCH_SHA256, QVL_BENCH_SIZE and QVL_BENCH_DEST");
    return;
  }
  qvl::net::Client client;
  for (auto _ : state) {
    auto got = qvl::modelstore::Download(qvl::Context::Background(), client, url, dest, sha, size);
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      return;
    }
    state.PauseTiming();
    (void)qvl::base::Remove(dest);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_DownloadAndVerify)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
