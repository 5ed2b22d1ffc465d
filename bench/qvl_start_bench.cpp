// Start-up of the qvl program as a whole process: spawn, dispatch, print,
// exit. The entry must stay a few milliseconds, so static initialisation
// has to stay cheap.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/qvl_path.hpp"
#include "platform/base/context.hpp"
#include "platform/proc/proc.hpp"

namespace {

using qvl::bench::QvlPath;

void RunQvl(benchmark::State& state, const std::vector<std::string>& args) {
  qvl::proc::Command cmd;
  cmd.argv.reserve(args.size() + 1);
  cmd.argv.emplace_back(QvlPath());
  for (const std::string& a : args) cmd.argv.push_back(a);
  const qvl::Context ctx = qvl::Context::Background();
  for (auto _ : state) {
    auto out = qvl::proc::Run(ctx, cmd);
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->out.size());
  }
}

void BM_QvlVersion(benchmark::State& state) { RunQvl(state, {"--version"}); }
void BM_QvlCommandsJSON(benchmark::State& state) { RunQvl(state, {"commands", "--format", "json"}); }

BENCHMARK(BM_QvlVersion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QvlCommandsJSON)->Unit(benchmark::kMillisecond);

}  // namespace
