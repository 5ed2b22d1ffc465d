// The journal's costs: an append with its full sync, and the whole-file
// reads (ByID, Fold) over a journal of 100,000 events. With QVL_BENCH_INPUTS
// set to a folder, the journal is also written there as journal-100k.jsonl,
// so that other readers (bench/json_loads.py) fold the same lines.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "platform/base/files.hpp"
#include "runner/internal/foundation/journal/store.hpp"

namespace {

using qvl::journal::Event;

Event Sample(int i, int versions) {
  Event ev;
  ev.ID = "ev-" + std::to_string(i % versions);
  ev.At = "2026-03-01T10:00:00.123Z";
  ev.Source = i % 3 == 0 ? "runner" : "qvl";
  ev.Kind = "note";
  ev.Project = "shop";
  ev.ProjectPath = "/src/shop";
  ev.Title = "look at the cart total once more, number " + std::to_string(i);
  ev.Body = "the total is off by one cent when a coupon applies to a discounted line";
  ev.Status = i % 2 == 0 ? "open" : "done";
  ev.Anchors = {qvl::journal::Anchor{.Kind = "file", .Path = "cart/total.go", .Line = i % 400}};
  return ev;
}

// A journal of `n` events (ids repeating every n/2, so Fold has work to do),
// written once per process.
struct TempDir {
  std::string path;
  ~TempDir() { (void)qvl::base::RemoveAll(path); }
};

const std::string& BigJournal() {
  static TempDir dir{qvl::base::MakeTempDir("journal-bench-").value_or("")};
  static const std::string path = [] {
    std::string p = qvl::base::Join(dir.path, "journal.jsonl");
    constexpr int kEvents = 100000;
    std::string all;
    all.reserve(size_t{kEvents} * 400);
    for (int i = 0; i < kEvents; ++i) all += qvl::journal::EncodeLine(Sample(i, kEvents / 2));
    (void)qvl::base::WriteFileAtomic(p, all, 0600);
    if (const char* out = std::getenv("QVL_BENCH_INPUTS")) {
      (void)qvl::base::WriteFileAtomic(qvl::base::Join(out, "journal-100k.jsonl"), all, 0644);
    }
    return p;
  }();
  return path;
}

void BM_AppendWithSync(benchmark::State& state) {
  auto dir = qvl::base::MakeTempDir("journal-bench-append-");
  auto store = qvl::journal::Open(qvl::base::Join(*dir, "journal.jsonl"));
  int i = 0;
  for (auto _ : state) {
    auto ok = store->Append(Sample(i++, 1 << 30));
    if (!ok) state.SkipWithError(ok.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  (void)qvl::base::RemoveAll(*dir);
}
BENCHMARK(BM_AppendWithSync)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ByID_100k(benchmark::State& state) {
  auto store = qvl::journal::Open(BigJournal());
  for (auto _ : state) {
    auto ev = store->ByID("ev-777");
    benchmark::DoNotOptimize(ev);
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_ByID_100k)->Unit(benchmark::kMillisecond);

void BM_Fold_100k(benchmark::State& state) {
  auto store = qvl::journal::Open(BigJournal());
  for (auto _ : state) {
    auto evs = store->Fold({.Status = "open"});
    benchmark::DoNotOptimize(evs);
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_Fold_100k)->Unit(benchmark::kMillisecond);

void BM_End_100k(benchmark::State& state) {
  auto store = qvl::journal::Open(BigJournal());
  for (auto _ : state) {
    auto end = store->End();
    benchmark::DoNotOptimize(end);
  }
}
BENCHMARK(BM_End_100k)->Unit(benchmark::kMicrosecond);

}  // namespace
