// Start-up of the qvl program as a whole process: spawn, dispatch, print,
// exit. The entry must stay a few milliseconds, so static initialisation
// has to stay cheap.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/proc/proc.hpp"

namespace {

// The qvl program to start: $QVL_BIN, or else the one this build made, in
// bin/ beside the bench/ folder this benchmark runs from.
std::string QvlPath() {
  if (const char* p = std::getenv("QVL_BIN"); p != nullptr && *p != '\0') return p;
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "bin" / "qvl").string();
}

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
