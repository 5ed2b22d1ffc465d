// History queries on a repository of 50,000 commits: the first page of the
// log and the blame of a 5,000-line file, each through the runner's query
// and beside the same git command alone. The repository is written once
// with git fast-import.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "platform/base/files.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/git/gitops/history.hpp"

namespace {

constexpr int kCommits = 50000;
constexpr int kBigLines = 5000;

struct TempDir {
  std::string path;
  // Removes the folder when the object dies. A copy would remove the same path a second time, so
  // keep one object per folder.
  ~TempDir() { (void)qvl::base::RemoveAll(path); }
};

// Fast-import reads exactly the announced number of bytes, so the text may itself contain
// newlines. For example, "7\n" becomes "data 2", the two bytes, then a closing newline that is not
// part of the content.
std::string dataCmd(const std::string& s) { return "data " + std::to_string(s.size()) + "\n" + s + "\n"; }

// The fast-import stream: every 100th commit rewrites 10 lines of big.txt,
// the others change one small file each.
std::string stream() {
  std::string lines[kBigLines];
  for (int i = 0; i < kBigLines; ++i) lines[i] = "line " + std::to_string(i) + " of the big file\n";
  std::string s;
  // Reserved up front because the stream holds 500 full copies of big.txt, and growing a string of
  // that size would copy it repeatedly.
  s.reserve(size_t{200} << 20);
  for (int c = 1; c <= kCommits; ++c) {
    s += "commit refs/heads/main\nmark :" + std::to_string(c) + "\n";
    // Commit times rise by one second per commit, so date order and parent order agree.
    s += "committer Bench <bench@example.invalid> " + std::to_string(1700000000 + c) + " +0000\n";
    s += dataCmd("change " + std::to_string(c));
    // Each commit names the mark before it as its parent, giving one straight line of history. The
    // first has no parent.
    if (c > 1) s += "from :" + std::to_string(c - 1) + "\n";
    if (c % 100 == 1) {
      for (int k = 0; k < 10; ++k) {
        const int l = (c / 100 * 10 + k) % kBigLines;
        lines[l] = "line " + std::to_string(l) + " changed by commit " + std::to_string(c) + "\n";
      }
      // An inline file entry carries the whole content, not a difference, so all lines are joined
      // again.
      std::string big;
      for (const auto& l : lines) big += l;
      s += std::string("M 100644 inline big.txt\n") + dataCmd(big);
    } else {
      // The content is the commit's number, so a rewrite always changes the file: commit 202
      // replaces what commit 2 wrote to small/2.txt.
      s += std::string("M 100644 inline small/") + std::to_string(c % 200) + ".txt\n" + dataCmd(std::to_string(c) + "\n");
    }
    s += "\n";
  }
  return s;
}

const std::string& bigHistory() {
  // Declared before repo, whose initializer reads its path. Being static, it keeps the folder
  // until the process exits, so all benchmarks here share one repository.
  static TempDir dir{qvl::base::MakeTempDir("git-history-bench-").value_or("")};
  static const std::string repo = [] {
    std::string r = qvl::base::Join(dir.path, "repo");
    (void)qvl::base::MkdirAll(r, 0755);
    qvl::proc::Command init{.argv = {"git", "init", "-q", "-b", "main"}, .dir = r};
    (void)qvl::proc::Run(qvl::Context::Background(), init);
    qvl::proc::Command imp{.argv = {"git", "fast-import", "--quiet"}, .dir = r, .stdin_data = stream(),
                           .timeout = std::chrono::minutes(10)};
    auto done = qvl::proc::Run(qvl::Context::Background(), imp);
    if (!done || done->exit_code != 0) {
      fprintf(stderr, "fast-import: %s\n", done ? done->err.c_str() : done.error().Message().c_str());
    }
    // Fast-import writes objects and refs but no working tree. Blame without a revision starts
    // from the file on disk, so big.txt has to be checked out first.
    qvl::proc::Command co{.argv = {"git", "checkout", "-q", "-f", "main"}, .dir = r};
    (void)qvl::proc::Run(qvl::Context::Background(), co);
    return r;
  }();
  return repo;
}

void runAlone(benchmark::State& state, std::vector<std::string> argv) {
  // Fetched before the loop, so building the repository is never part of the timing.
  const std::string& repo = bigHistory();
  qvl::proc::Command cmd{.argv = std::move(argv), .dir = repo};
  for (auto _ : state) {
    auto out = qvl::proc::Run(qvl::Context::Background(), cmd);
    if (!out || out->exit_code != 0) {
      fprintf(stderr, "%s: %s\n", repo.c_str(), out ? out->err.c_str() : out.error().Message().c_str());
      state.SkipWithError("git failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

void BM_GitLogAlone(benchmark::State& state) {
  // Uses the format string from the runner's own history header, to keep the output comparable
  // with the query below.
  runAlone(state, {"git", "log", "-n", "30", std::string(qvl::gitops::kLogFormat)});
}
BENCHMARK(BM_GitLogAlone)->Unit(benchmark::kMillisecond);

void BM_LogQueryFirstPage(benchmark::State& state) {
  const std::string& repo = bigHistory();
  for (auto _ : state) {
    auto log = qvl::gitops::logQuery(qvl::Context::Background(), repo, {});
    // Checking for 30 entries ensures that a short or empty answer is not timed as a success.
    if (!log || log->size() != 30) state.SkipWithError("log failed");
    benchmark::DoNotOptimize(log);
  }
}
BENCHMARK(BM_LogQueryFirstPage)->Unit(benchmark::kMillisecond);

void BM_GitBlameAlone(benchmark::State& state) {
  runAlone(state, {"git", "blame", "--line-porcelain", "--", "big.txt"});
}
BENCHMARK(BM_GitBlameAlone)->Unit(benchmark::kMillisecond);

void BM_BlameFile(benchmark::State& state) {
  const std::string& repo = bigHistory();
  for (auto _ : state) {
    auto lines = qvl::gitops::blameFile(qvl::Context::Background(), repo, "big.txt", "");
    // One entry is expected per line of big.txt, so a partial blame counts as a failure.
    if (!lines || lines->size() != kBigLines) state.SkipWithError("blame failed");
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_BlameFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
