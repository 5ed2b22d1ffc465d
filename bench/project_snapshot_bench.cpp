// The project snapshot and one tree level on a real-size repository (the
// folder named by QVL_SNAPSHOT_REPO, for instance a scratch repository of
// the Boost headers), beside `git status --porcelain=v2` and `find -type f`
// on the same folder, and the snapshot's own steps.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "platform/base/context.hpp"
#include "platform/base/json.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/git/gitrepo/status.hpp"
#include "runner/internal/git/gitops/history.hpp"
#include "runner/internal/workspaces/wsroutes/projectroutes.hpp"
#include "runner/internal/workspaces/wsroutes/snapshot.hpp"

namespace {

std::string repo() {
  const char* r = std::getenv("QVL_SNAPSHOT_REPO");
  // A null pointer must not reach the std::string constructor, so an unset variable becomes an
  // empty string, which ready() tests for.
  return r != nullptr ? r : "";
}

// On false the benchmark is already marked as skipped, and the caller has to return before
// entering its timing loop.
bool ready(benchmark::State& state) {
  if (!repo().empty()) return true;
  state.SkipWithError("set QVL_SNAPSHOT_REPO to a repository folder");
  return false;
}

// Runs one command in the repository folder and waits for it, for at most 60 seconds. The result
// is kept from being optimized away but not inspected.
void run(const std::vector<std::string>& argv) {
  auto out = qvl::proc::Run(qvl::Context::Background(),
                            qvl::proc::Command{.argv = argv, .dir = repo(), .timeout = std::chrono::seconds(60)});
  benchmark::DoNotOptimize(out);
}

// The two commands run one after the other, so the figure is their sum, including the start of two
// processes per iteration.
void BM_GitStatusPlusFind(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) {
    run({"git", "status", "--porcelain=v2"});
    run({"find", ".", "-type", "f"});
  }
}
// The commands do their work in child processes, whose CPU time is not charged to this thread;
// wall time is what counts here.
BENCHMARK(BM_GitStatusPlusFind)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProjectSnapshot(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) {
    auto p = qvl::wsroutes::projectSnapshot(qvl::Context::Background(), "bench", repo(), 0);
    // The result is checked before it is dereferenced below, and a failure ends the benchmark with
    // the error's own message.
    if (!p) {
      state.SkipWithError(p.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize((*p)->size());
  }
}
// In-process figure (the record's text, not sent anywhere); the route as a
// client sees it is measured by bench/project_snapshot_vs_git.sh.
BENCHMARK(BM_ProjectSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CollectFiles(benchmark::State& state) {
  if (!ready(state)) return;
  // The walk alone, without git or tree building. repo() reads the environment again on each pass,
  // a small cost next to walking a large folder.
  for (auto _ : state) benchmark::DoNotOptimize(qvl::wsroutes::collectFiles(repo()));
}
BENCHMARK(BM_CollectFiles)->Unit(benchmark::kMillisecond);

void BM_GitStatusOfRunner(benchmark::State& state) {
  if (!ready(state)) return;
  // Measures the runner's own status call, to be set against the git command in
  // BM_GitStatusPlusFind, which also lists files with find.
  for (auto _ : state) benchmark::DoNotOptimize(qvl::gitrepo::statusOf(qvl::Context::Background(), repo()));
}
BENCHMARK(BM_GitStatusOfRunner)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BuildTree(benchmark::State& state) {
  if (!ready(state)) return;
  // Files are collected once, ahead of the loop, so only the building of the tree is timed, on the
  // same lists each time.
  auto c = qvl::wsroutes::collectFiles(repo());
  for (auto _ : state) benchmark::DoNotOptimize(qvl::wsroutes::buildTree(c->files, c->folders, 0));
}
BENCHMARK(BM_BuildTree)->Unit(benchmark::kMillisecond);

void BM_TreeLevel(benchmark::State& state) {
  if (!ready(state)) return;
  // The folder name is fixed, so the figure is meaningful only for a repository with a top-level
  // "boost" folder, such as one of the Boost headers.
  for (auto _ : state) benchmark::DoNotOptimize(qvl::wsroutes::buildSubtree(repo(), "boost", 1));
}
BENCHMARK(BM_TreeLevel)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

void BM_LogOfRunner(benchmark::State& state) {
  if (!ready(state)) return;
  // Only n is set, to 30; the other query fields keep their defaults.
  for (auto _ : state) benchmark::DoNotOptimize(qvl::gitops::logQuery(qvl::Context::Background(), repo(), {.n = 30}));
}
BENCHMARK(BM_LogOfRunner)->Unit(benchmark::kMillisecond);

void BM_ProjectName(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(qvl::wsroutes::projectNameOf(qvl::Context::Background(), repo()));
}
BENCHMARK(BM_ProjectName)->Unit(benchmark::kMillisecond);

}  // namespace
