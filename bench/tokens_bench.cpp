// The token report over a generated year of agent journals (in-process):
// a cold refresh and report (no index yet), a warm one with nothing
// changed, and one after a day of new lines was appended.
//
// The home folder is $QVL_BENCH_INPUTS when set (bench/tokens_vs_jq.sh sets
// it, so that jq reads the same files), else a temporary folder; it is
// generated once: Claude Code transcripts two levels deep and Codex logs
// four levels deep, with the message lines real transcripts carry between
// the usage lines.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/base/files.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/usage/tokens/index.hpp"
#include "runner/internal/usage/tokens/prices.hpp"
#include "runner/internal/usage/tokens/report.hpp"

namespace {

using namespace qvl;

constexpr int kDays = 365;
constexpr int kClaudeSessionsPerDay = 6;
constexpr int kClaudeTurns = 80;
constexpr int kCodexTurns = 150;
const std::string kText(400, 'w');  // the body of a message line

std::string Day(int d) {
  return base::Format(base::Time::FromUnix(1767225600 + int64_t{d} * 86400).UTC(), "2006-01-02");
}

std::string ClaudeTurn(const std::string& day, int s, int t, std::string& out) {
  std::string ts = fmt::format("{}T{:02}:{:02}:{:02}Z", day, 8 + s, t % 60, t % 60);
  out += fmt::format(
      R"({{"type":"user","timestamp":"{}","sessionId":"s-{}-{}","cwd":"/work/proj{}","uuid":"u{}-{}-{}","message":{{"role":"user","content":"{}"}}}})"
      "\n",
      ts, day, s, s % 4, day, s, t, kText);
  out += fmt::format(
      R"({{"type":"assistant","timestamp":"{}","sessionId":"s-{}-{}","cwd":"/work/proj{}","uuid":"a{}-{}-{}","message":{{"id":"msg_{}_{}_{}","model":"claude-sonnet-4-6","content":[{{"type":"text","text":"{}"}}],"usage":{{"input_tokens":{},"cache_creation_input_tokens":{},"cache_read_input_tokens":{},"output_tokens":{}}}}}}})"
      "\n",
      ts, day, s, s % 4, day, s, t, day, s, t, kText, 3 + t, 100 + t, 20000 + t, 50 + t);
  return ts;
}

void AppendDay(const std::string& home, int d) {
  const std::string day = Day(d);
  for (int s = 0; s < kClaudeSessionsPerDay; ++s) {
    std::string body;
    for (int t = 0; t < kClaudeTurns; ++t) (void)ClaudeTurn(day, s, t, body);
    const std::string path =
        base::Join(home, ".claude", "projects", fmt::format("-work-proj{}", s % 4), fmt::format("s-{}-{}.jsonl", day, s));
    (void)base::MkdirAll(base::Dir(path), 0700);
    (void)base::AppendLine(path, body.substr(0, body.size() - 1), 0600);
  }
  std::string body = fmt::format(
      R"({{"timestamp":"{}T07:00:00Z","type":"session_meta","payload":{{"session_id":"cx-{}","cwd":"/work/tool","model":"gpt-5.3-codex-spark"}}}})"
      "\n",
      day, day);
  for (int t = 0; t < kCodexTurns; ++t) {
    body += fmt::format(
        R"({{"timestamp":"{}T07:{:02}:00Z","type":"response_item","payload":{{"type":"message","content":"{}"}}}})"
        "\n",
        day, t % 60, kText);
    body += fmt::format(
        R"({{"timestamp":"{}T07:{:02}:01Z","type":"token_usage_record","payload":{{"response_id":"r-{}-{}","usage":{{"input_tokens":{},"cached_input_tokens":{},"output_tokens":{}}}}}}})"
        "\n",
        day, t % 60, day, t, 9000 + t, 8000, 70 + t);
  }
  const std::string path = base::Join(home, ".codex", "sessions", day.substr(0, 4), day.substr(5, 2), day.substr(8, 2),
                                      fmt::format("rollout-{}T07-00-00-cx.jsonl", day));
  (void)base::MkdirAll(base::Dir(path), 0700);
  (void)base::AppendLine(path, body.substr(0, body.size() - 1), 0600);
}

const std::string& Home() {
  static const std::string home = [] {
    const char* given = std::getenv("QVL_BENCH_INPUTS");
    std::string h = given != nullptr ? given : *base::MakeTempDir("tokens-bench-");
    if (!base::Exists(base::Join(h, ".codex"))) {
      for (int d = 0; d < kDays; ++d) AppendDay(h, d);
    }
    return h;
  }();
  return home;
}

tokens::Index MakeIndex() {
  tokens::Index idx;
  idx.Path = base::Join(Home(), ".quorvel", "tokens", "index.json");
  idx.Sources = {std::make_shared<tokens::ClaudeCode>(Home()), std::make_shared<tokens::Codex>(Home()),
                 std::make_shared<tokens::Lanes>(Home()), std::make_shared<tokens::Local>(Home())};
  return idx;
}

// One `qvl tokens` pass: refresh the index, load the prices, build a report.
int64_t Pass() {
  tokens::Index idx = MakeIndex();
  auto got = idx.Refresh();
  auto [table, err] = tokens::LoadTable(base::Join(Home(), ".quorvel", "prices.json"));
  auto report = tokens::Build(got.Events, table, idx.SourceHealth, {.Window = "all"});
  return report ? report->Totals.Total() : -1;
}

void BM_ColdRefreshAndReport(benchmark::State& state) {
  (void)Home();
  for (auto _ : state) {
    state.PauseTiming();
    (void)base::Remove(base::Join(Home(), ".quorvel", "tokens", "index.json"));
    state.ResumeTiming();
    benchmark::DoNotOptimize(Pass());
  }
}
BENCHMARK(BM_ColdRefreshAndReport)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WarmRefreshAndReport(benchmark::State& state) {
  (void)Pass();
  for (auto _ : state) benchmark::DoNotOptimize(Pass());
}
BENCHMARK(BM_WarmRefreshAndReport)->Unit(benchmark::kMillisecond);

void BM_AfterADayAppended(benchmark::State& state) {
  (void)Pass();
  int d = kDays;
  for (auto _ : state) {
    state.PauseTiming();
    AppendDay(Home(), d++);
    state.ResumeTiming();
    benchmark::DoNotOptimize(Pass());
  }
}
BENCHMARK(BM_AfterADayAppended)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
