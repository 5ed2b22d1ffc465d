// The fold of a memory ledger of 100,000 lines, which every memory listing
// and recall does whole: facts, episodes, summaries, later states of known
// facts, retractions and the companion's older short lines, as a ledger
// grows over time. With QVL_BENCH_INPUTS set the ledger is written there
// as memory.jsonl (bench/memory_ledger_vs_jq.sh runs jq -c . over it).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "runner/internal/memory/memory/memory.hpp"

namespace {

using qvl::memory::Entry;

// The remainder of i by ten fixes the mix: in every ten lines there is one companion line, one
// retraction, four episodes, one summary and three facts.
std::string ledger() {
  std::string out;
  for (int i = 0; i < 100000; ++i) {
    // Lines are one minute apart. The sum is computed as int before it is widened, and it fits:
    // the last line gives 1790000000 + 5999940 = 1795999940, below the limit of 2147483647.
    const int64_t at = 1790000000 + i * 60;
    std::string line;
    switch (i % 10) {
      case 0:
        // This line is spelled out by hand instead of going through EncodeLine, which gives the
        // fold a second shape of line to read. Doubled braces are format escapes for single ones.
        // The ID is "c" plus i as 15 hex digits, so i = 10 ends in "00a".
        line = fmt::format(R"({{"id":"c{:015x}","orgTag":"org","kind":"fact","fact":"the companion noted item {}","source":"companion","learnedAt":"2026-11-02T10:00:00.5Z"}})", i, i);
        break;
      case 1:
        // A retraction carries an ID, a time and the flag, with kind and text left empty. For i =
        // 21 the ID is made from "fact 20" and an empty second argument.
        line = qvl::memory::EncodeLine(Entry{.ID = qvl::memory::IDIn("fact", "", fmt::format("fact {}", i - 1)),
                                             .Kind = "",
                                             .Text = "",
                                             .At = at,
                                             .Retracted = true});
        break;
      case 2:
      case 3:
      case 4:
      case 5:
        // The time and i both go into the ID's input, so no two episodes share it: i = 2 gives
        // "1790000120|asked: 2". The first reference repeats, since it uses i % 50.
        line = qvl::memory::EncodeLine(Entry{.ID = qvl::memory::IDIn("episode", "", fmt::format("{}|asked: {}", at, i)),
                                             .Kind = "episode",
                                             .Text = fmt::format("asked: how does the retry loop of service {} back off", i),
                                             .Source = "ask",
                                             .Refs = {fmt::format("src/service{}/retry.go", i % 50), "docs/retry.md"},
                                             .At = at,
                                             .Salience = 0.5});
        break;
      case 6:
        line = qvl::memory::EncodeLine(Entry{.ID = "",
                                             .Kind = "summary",
                                             .Text = fmt::format("Folded a day of work on the billing lane, step {}.", i),
                                             .Source = "consolidation",
                                             .At = at,
                                             .Salience = 0.85,
                                             .Covers = {"a1", "a2", "a3", "a4"}});
        break;
      default: {
        // Facts, a tenth of them later states of facts seen before.
        const int n = i % 7 == 0 ? i / 2 : i;
        line = qvl::memory::EncodeLine(Entry{.ID = qvl::memory::IDIn("fact", "repo", fmt::format("fact {}", n)),
                                             .Kind = "fact",
                                             .Text = fmt::format("fact {}", n),
                                             .Source = "night shift",
                                             .Tags = {"night"},
                                             .At = at,
                                             .Salience = 0.7,
                                             .Scope = "repo",
                                             .Topic = fmt::format("t{}", i % 13),
                                             .Why = "seen in the logs"});
      }
    }
    out += line;
    out += '\n';
  }
  return out;
}

const std::string& path() {
  // The static initializer runs once per process, so repeated calls of the benchmark fold the same
  // file. A variable that is set but empty counts as unset.
  static const std::string p = [] {
    const char* keep = std::getenv("QVL_BENCH_INPUTS");
    const std::string dir = keep && *keep ? std::string(keep) : qvl::base::MakeTempDir("memory-bench-").value_or("/tmp");
    const std::string file = qvl::base::Join(dir, "memory.jsonl");
    (void)qvl::base::WriteFileAtomic(file, ledger(), 0600);
    return file;
  }();
  return p;
}

void BM_FoldLedger100k(benchmark::State& state) {
  // Calling path() here, ahead of the loop, keeps the building and writing of 100,000 lines out of
  // the measured time.
  qvl::memory::FileStore store(path());
  size_t n = 0;
  for (auto _ : state) {
    auto f = store.FoldFile();
    if (f.err) state.SkipWithError(f.err->Message().c_str());
    n = f.entries.size();
    benchmark::DoNotOptimize(f);
  }
  // The counter shows the entry count of the last fold, not a sum over iterations.
  state.counters["entries"] = static_cast<double>(n);
}
BENCHMARK(BM_FoldLedger100k)->Unit(benchmark::kMillisecond);

}  // namespace

