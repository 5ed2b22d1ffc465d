// The working-tree status on a repository of 20,000 files: git's own
// `status --porcelain=v2` alone, the runner's full computation (`statusOf`:
// status, numstat, origin, lock probe) and the cached answer that polling
// clients get, which must cost microseconds and no process.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/base/files.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/git/gitrepo/status.hpp"

namespace {

constexpr int kFiles = 20000;

struct TempDir {
  std::string path;
  ~TempDir() { (void)qvl::base::RemoveAll(path); }
};

// Runs one git setup command and waits for it. The identity is passed with -c, ahead of the
// subcommand, so that commit works on a machine with no git configuration.
void gitIn(const std::string& dir, std::vector<std::string> args) {
  qvl::proc::Command cmd;
  cmd.argv = {"git", "-c", "user.name=Bench", "-c", "user.email=bench@example.invalid"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.dir = dir;
  // Adding and committing 20,000 files can be slow on a cold disk, hence the generous limit.
  cmd.timeout = std::chrono::minutes(5);
  (void)qvl::proc::Run(qvl::Context::Background(), cmd);
}

// 20,000 committed files in 200 folders, then 50 modified and 20 untracked.
const std::string& bigRepo() {
  // Must precede repo, whose initializer uses the path. The folder is removed at process exit,
  // after the benchmarks sharing it have run.
  static TempDir dir{qvl::base::MakeTempDir("git-status-bench-").value_or("")};
  static const std::string repo = [] {
    std::string r = qvl::base::Join(dir.path, "repo");
    (void)qvl::base::MkdirAll(r, 0755);
    gitIn(r, {"init", "-q", "-b", "main"});
    for (int i = 0; i < kFiles; ++i) {
      // The remainder spreads the files evenly, 100 to a folder: file 250 becomes pkg50/f250.txt.
      const std::string d = qvl::base::Join(r, "pkg" + std::to_string(i % 200));
      // The first 200 files land in 200 different folders, so creating a folder only for these
      // covers all later files too.
      if (i < 200) (void)qvl::base::MkdirAll(d, 0755);
      (void)qvl::base::WriteFileAtomic(qvl::base::Join(d, "f" + std::to_string(i) + ".txt"),
                                       "line one\nline two " + std::to_string(i) + "\n", 0644);
    }
    gitIn(r, {"add", "-A"});
    gitIn(r, {"commit", "-q", "-m", "files"});
    // Touches f0 to f49, one in each of pkg0 to pkg49. The new text is shorter than the committed
    // one, so git can see the change from the file size.
    for (int i = 0; i < 50; ++i) {
      const std::string d = qvl::base::Join(r, "pkg" + std::to_string(i % 200));
      (void)qvl::base::WriteFileAtomic(qvl::base::Join(d, "f" + std::to_string(i) + ".txt"), "changed\n", 0644);
    }
    // Written after the commit and never added, so these stay untracked in the top folder.
    for (int i = 0; i < 20; ++i) {
      (void)qvl::base::WriteFileAtomic(qvl::base::Join(r, "new" + std::to_string(i) + ".txt"), "new\n", 0644);
    }
    gitIn(r, {"status"});  // refresh the index once so every run sees the same tree
    return r;
  }();
  return repo;
}

void BM_GitStatusPorcelainAlone(benchmark::State& state) {
  const std::string& repo = bigRepo();
  qvl::proc::Command cmd;
  // Asking for all untracked files lists them one by one instead of collapsing new folders, and -z
  // ends each path with a NUL so that no quoting is needed.
  cmd.argv = {"git", "status", "--porcelain=v2", "-z", "--branch", "--untracked-files=all"};
  cmd.dir = repo;
  // With optional locks off, git status does not write a refreshed index back, so an iteration
  // leaves the repository as it found it.
  cmd.env = qvl::proc::SetEnv(qvl::proc::ChildEnv(), "GIT_OPTIONAL_LOCKS", "0");
  for (auto _ : state) {
    auto out = qvl::proc::Run(qvl::Context::Background(), cmd);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_GitStatusPorcelainAlone)->Unit(benchmark::kMillisecond);

void BM_StatusOfCold(benchmark::State& state) {
  const std::string& repo = bigRepo();
  for (auto _ : state) {
    // Unlike the plain git run above, this is the full status computation, repeated in each
    // iteration.
    auto s = qvl::gitrepo::statusOf(qvl::Context::Background(), repo);
    if (!s) state.SkipWithError(s.error().Message().c_str());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_StatusOfCold)->Unit(benchmark::kMillisecond);

void BM_CachedStatusWarm(benchmark::State& state) {
  const std::string& repo = bigRepo();
  (void)qvl::gitrepo::cachedStatus(qvl::Context::Background(), repo);
  // The call before the loop is untimed, which keeps the cost of the first answer out of the
  // figure.
  for (auto _ : state) {
    auto s = qvl::gitrepo::cachedStatus(qvl::Context::Background(), repo);
    benchmark::DoNotOptimize(s);
  }
}
// Reported in microseconds, as milliseconds would round a cached answer to almost nothing.
BENCHMARK(BM_CachedStatusWarm)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
