// The memory graph over 6,000 notes (in-process): twenty projects of 200
// agent memory notes with wiki links, and two repositories of 500 decision
// records and 500 task notes that mention each other, about 27 MB in all.
// Every graph request reads and links them whole. With QVL_BENCH_INPUTS set
// the tree is written there (bench/memgraph_vs_grep.sh runs grep over it).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "runner/internal/memory/memgraph/memgraph.hpp"

namespace {

void put(const std::string& path, const std::string& text) {
  (void)qvl::base::MkdirAll(qvl::base::Dir(path));
  (void)qvl::base::WriteFileAtomic(path, text);
}

std::string words(std::string_view w, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += w;
  return out;
}

const std::string& root() {
  static const std::string r = [] {
    const char* keep = std::getenv("QVL_BENCH_INPUTS");
    const std::string dir = keep && *keep ? std::string(keep) : qvl::base::MakeTempDir("memgraph-bench-").value_or("/tmp");
    std::mt19937 rnd(1);
    auto pick = [&rnd](int n) { return static_cast<int>(rnd() % static_cast<unsigned>(n)); };
    for (int p = 0; p < 20; ++p) {
      const std::string mem = fmt::format("{}/home/.claude/projects/-home-u-src-proj{}/memory", dir, p);
      for (int i = 0; i < 200; ++i) {
        std::string links;
        for (int k = 0; k < 5; ++k) links += fmt::format("[[note_{}]] ", pick(200));
        put(fmt::format("{}/note_{}.md", mem, i),
            fmt::format("---\nname: Note {}\ndescription: d QVL-{}\ntype: project\n---\n# Note {}\n{}\n{}\nsee decision {:04d}\n",
                        i, pick(1000), i, links, words("lorem ipsum ", 10 + pick(390)), pick(1000)));
      }
    }
    for (int r = 0; r < 2; ++r) {
      const std::string repo = fmt::format("{}/ws/repo{}/.quorvel", dir, r);
      for (int i = 0; i < 500; ++i) {
        put(fmt::format("{}/decisions/{:04d}-x.md", repo, i + r * 500),
            fmt::format("# D{}\nrelates to QVL-{} {}", i, pick(1000), words("text ", 200)));
        put(fmt::format("{}/tasks/QVL-{}.md", repo, i + r * 500),
            fmt::format("---\ntitle: T{}\n---\nper decisions/{:04d} and QVL-{}\n{}", i, pick(1000), pick(1000),
                        words("words ", 300)));
      }
    }
    return dir;
  }();
  return r;
}

void BM_ScanAndTrim6000Notes(benchmark::State& state) {
  const std::string dir = root();
  const std::vector<std::string> repos = {dir + "/ws/repo0", dir + "/ws/repo1"};
  size_t nodes = 0, edges = 0;
  for (auto _ : state) {
    auto g = qvl::memgraph::Scan(dir + "/home", repos);
    auto t = g.Trim({}, 300);
    nodes = g.Nodes.size();
    edges = g.Edges.size();
    benchmark::DoNotOptimize(t);
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["edges"] = static_cast<double>(edges);
}
BENCHMARK(BM_ScanAndTrim6000Notes)->Unit(benchmark::kMillisecond);

}  // namespace
