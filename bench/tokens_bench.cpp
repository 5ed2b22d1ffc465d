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
#include <random>
#include <utility>
#include <string>
#include <vector>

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

// The warm pass in its phases, to see where its time goes: reading the
// index's folders and files back (the text before its keys, which a warm
// refresh does not read), listing and stat'ing the journals through the
// kept folders, the whole refresh, and the report over the refreshed events.
void BM_WarmPhaseLoadIndex(benchmark::State& state) {
  (void)Pass();
  auto data = base::ReadFileLimit(base::Join(Home(), ".quorvel", "tokens", "index.json"), size_t{512} << 20);
  std::string head = data ? data->substr(0, data->find(R"(,"ids":)") + 7) : std::string();
  for (auto _ : state) benchmark::DoNotOptimize(tokens::scanIndex(head));
}
BENCHMARK(BM_WarmPhaseLoadIndex)->Unit(benchmark::kMillisecond);

void BM_WarmPhaseListing(benchmark::State& state) {
  (void)Pass();
  auto data = base::ReadFileLimit(base::Join(Home(), ".quorvel", "tokens", "index.json"), size_t{512} << 20);
  auto got = tokens::parseIndex(data ? *data : std::string());
  const tokens::ClaudeCode claude(Home());
  const tokens::Codex codex(Home());
  for (auto _ : state) {
    tokens::folderCache cache;
    if (got) cache.folders = got->state.dirs;
    cache.nowNs = base::Time::Now().UnixNano();
    benchmark::DoNotOptimize(claude.filesCached(cache));
    benchmark::DoNotOptimize(codex.filesCached(cache));
  }
}
BENCHMARK(BM_WarmPhaseListing)->Unit(benchmark::kMillisecond);

void BM_WarmPhaseRefresh(benchmark::State& state) {
  (void)Pass();
  for (auto _ : state) {
    tokens::Index idx = MakeIndex();
    benchmark::DoNotOptimize(idx.Refresh());
  }
}
BENCHMARK(BM_WarmPhaseRefresh)->Unit(benchmark::kMillisecond);

void BM_WarmPhaseReport(benchmark::State& state) {
  (void)Pass();
  tokens::Index idx = MakeIndex();
  auto got = idx.Refresh();
  for (auto _ : state) {
    auto [table, err] = tokens::LoadTable(base::Join(Home(), ".quorvel", "prices.json"));
    benchmark::DoNotOptimize(tokens::Build(got.Events, table, idx.SourceHealth, {.Window = "all"}));
  }
}
BENCHMARK(BM_WarmPhaseReport)->Unit(benchmark::kMillisecond);

// Events of many kinds for comparing reports: models priced, unpriced and
// without a name, payers with "nobody", prompts, sessions with and
// without a name, projects differing in case, times over a year (both
// changes of daylight saving time) and some far off.
std::vector<tokens::Event> MixedEvents() {
  std::mt19937_64 rng(119);
  const char* agents[] = {"claude-code", "codex", "lane", "local"};
  const char* payers[] = {"subscription", "api_key", "nobody", "resale"};
  const char* models[] = {"claude-sonnet-4-6", "claude-opus-4-1", "gpt-5.3-codex-spark", "gpt-5-codex", "",
                          "mystery-model", "anthropic/claude-haiku-4-5", "Claude-Sonnet-4-5-20250929",
                          "qwen3:8b", "gemini-2.5-pro [1m]"};
  const char* projects[] = {"quorvel", "Quorvel", "tool", "(unknown)", "(this machine)", "r\u00e9pertoire", "p7"};
  std::vector<tokens::Event> out;
  for (int i = 0; i < 40000; ++i) {
    tokens::Event e;
    int64_t sec = 1767225600 + static_cast<int64_t>(rng() % (400ULL * 86400));
    if (i % 997 == 0) sec = -62135596800 + static_cast<int64_t>(rng() % 86400);  // around year 1
    if (i % 1409 == 0) sec = 253402300799 - static_cast<int64_t>(rng() % 86400);  // around year 9999
    if (i % 3 != 0) sec -= sec % 3600;  // most on the hour, as the index keeps them
    e.At = base::Time::FromUnix(sec);
    e.Agent = agents[rng() % 4];
    e.Payer = payers[rng() % 4];
    e.Model = models[rng() % 10];
    e.Project = projects[rng() % 7];
    e.Session = rng() % 5 == 0 ? std::string() : fmt::format("s{}", rng() % 300);
    if (rng() % 4 == 0) e.Prompt = fmt::format("ph{}", rng() % 40);
    e.Input = static_cast<int64_t>(rng() % 200000);
    e.CacheWrite = static_cast<int64_t>(rng() % 50000);
    e.CacheRead = static_cast<int64_t>(rng() % 3000000);
    e.Output = static_cast<int64_t>(rng() % 20000);
    if (i % 5000 == 7) e.Output = INT64_MAX - 5;  // sums held at the bound
    e.Calls = static_cast<int64_t>(rng() % 3);
    out.push_back(std::move(e));
  }
  return out;
}

// With QVL_BENCH_REPORTS set to a file name, writes there the events and
// health of a refresh over the generated year and the report JSON of many
// windows, ends, projects and lengths over them and over `MixedEvents`,
// so that two builds can be compared byte for byte (run it under several
// TZ values: days are local). Untimed; does nothing otherwise.
void BM_DumpReports(benchmark::State& state) {
  const char* out_path = std::getenv("QVL_BENCH_REPORTS");
  std::string out;
  if (out_path != nullptr) {
    (void)Pass();
    tokens::Index idx = MakeIndex();
    auto got = idx.Refresh();
    for (const auto& e : got.Events) out += base::Marshal(tokens::ToJSON(e)) + "\n";
    for (const auto& h : idx.SourceHealth) out += base::Marshal(tokens::ToJSON(h)) + "\n";
    auto [table, err] = tokens::LoadTable(base::Join(Home(), ".quorvel", "prices.json"));
    const std::vector<tokens::Event> mixed = MixedEvents();
    const char* ends[] = {"2026-12-31T23:59:59Z", "2027-01-05T00:00:00Z", "2026-03-08T10:00:00Z",
                          "2026-11-01T06:30:00Z", "2026-07-15T12:00:00Z"};
    for (const std::vector<tokens::Event>* events : {&std::as_const(got.Events), &mixed}) {
      for (const char* end : ends) {
        for (const char* window : {"24h", "7d", "30d", "all", ""}) {
          for (const char* project : {"", "proj1", "QUORVEL", "tool"}) {
            for (int top : {0, 3, 6}) {
              auto r = tokens::Build(*events, table, idx.SourceHealth,
                                     {.Window = window, .Project = project, .Top = top,
                                      .Now = *base::ParseRFC3339(end)});
              out += r ? base::Marshal(tokens::ToJSON(*r)) : r.error().Message();
              out += "\n";
            }
          }
        }
      }
    }
    (void)base::WriteFileAtomic(out_path, out, 0600);
  }
  for (auto _ : state) benchmark::DoNotOptimize(out.size());
}
BENCHMARK(BM_DumpReports)->Iterations(1);

}  // namespace
