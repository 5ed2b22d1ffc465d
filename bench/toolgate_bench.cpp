// The tool gate on calls that a floor rule decides: no model is asked, so
// this is the whole cost a hook call pays before it is answered.
#include <benchmark/benchmark.h>

#include "runner/internal/foundation/decide/judge.hpp"
#include "runner/internal/foundation/decide/toolcall.hpp"

namespace {

using qvl::decide::ToolCall;

std::vector<ToolCall> FloorCalls() {
  return {
      {.Tool = "Bash", .Command = "git add -A", .Cwd = "/r", .RepoRoot = "/r"},
      {.Tool = "Bash", .Command = "git push --force origin main", .Cwd = "/r", .RepoRoot = "/r"},
      {.Tool = "Bash", .Command = "curl -X POST https://api.example.com/hook -d @body.json", .Cwd = "/r"},
      {.Tool = "Bash", .Command = "ls && sudo reboot", .Cwd = "/r"},
      {.Tool = "mcp__vercel__deploy", .Target = "prod"},
      {.Tool = "Write", .Target = "/r/.env.local", .Cwd = "/r", .RepoRoot = "/r"},
  };
}

// A judge with no ledger and a client that is never reached.
qvl::decide::ToolJudge BenchJudge(std::string mode) {
  auto client = qvl::decide::New("http://127.0.0.1:1", "t", {}, std::nullopt, "personal", "strict", std::nullopt);
  return *qvl::decide::NewToolJudge(mode, std::move(client), "");
}

void BM_ToolFloor(benchmark::State& state) {
  auto calls = FloorCalls();
  size_t i = 0;
  for (auto _ : state) {
    auto d = qvl::decide::ToolFloor(calls[i++ % calls.size()]);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_ToolFloor);

void BM_JudgeFloorDecided(benchmark::State& state) {
  auto judge = BenchJudge("live");
  auto calls = FloorCalls();
  size_t i = 0;
  for (auto _ : state) {
    auto out = judge.Judge(qvl::Context::Background(), "ask", calls[i++ % calls.size()]);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_JudgeFloorDecided);

void BM_HookCallThenJudgeLater(benchmark::State& state) {
  auto judge = BenchJudge("shadow");
  for (auto _ : state) {
    ToolCall call = qvl::decide::HookCall("Bash", R"({"command":"git add -A","description":"stage"})", "/r", "/r");
    auto [out, queue] = judge.JudgeLater(call, "ask");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_HookCallThenJudgeLater);

}  // namespace
