// Hashing and validating a block graph of 10,000 blocks.
#include <string>

#include <benchmark/benchmark.h>

#include "core/cas/cas.hpp"
#include "core/model/model.hpp"
#include "core/schema/laws.hpp"

namespace {

using qvl::model::BlockDef;
using qvl::model::BlockGraph;

// A layered graph: each block has two ports, a test or a capability, and
// uses up to three earlier blocks, so hashing walks real dependency chains.
BlockGraph MakeGraph(int n) {
  BlockGraph g;
  g.id = "bench";
  // Refs point only to earlier blocks, so the last block is the natural root. With n = 10000 it is
  // b9999, and the step back by one in each block's refs makes every other block reachable from
  // it.
  g.root = "b" + std::to_string(n - 1);
  for (int i = 0; i < n; ++i) {
    BlockDef d;
    d.id = "b" + std::to_string(i);
    d.name = "Block " + std::to_string(i);
    d.version = "1.0.0";
    d.inputs = {{.name = "in", .type = "Money", .required = true, .description = "x", .fields = {}}};
    // The output's name carries the block's number, and its single nested field gives hashing and
    // validation a second level to walk.
    d.outputs = {{.name = "out" + std::to_string(i), .type = "Money", .required = false, .description = {},
                  .fields = {{.name = "amount", .type = "number", .required = false, .description = {}, .fields = {}}}}};
    // Even blocks carry a test and no capability, odd blocks the reverse, so n = 10000 gives 5,000
    // of each kind and both cost models are exercised.
    if (i % 2 == 0) {
      d.category = "logic";
      d.kind = "deterministic";
      d.side = "pure";
      d.cost.model = "free";
      d.tests = {{"t", qvl::model::Values{{"in", qvl::base::Json{{"amount", 2.0}}}},
                  qvl::model::Values{{"out", qvl::base::Json{{"amount", 4.0}}}}}};
    } else {
      d.category = "resource";
      d.kind = "integration";
      d.side = "effect";
      d.cost.model = "fixed";
      d.cost.currency = "USD";
      d.cost.fixed = qvl::model::FixedCost{.amount = 0.001};
      d.capabilities = {{"net.http", "https://example.com/*", ""}};
    }
    for (int back : {1, 7, 31}) {
      // The check drops refs that would fall before b0: block 10 uses b9 and b3 but has no third
      // ref, and block 0 has none. As every ref goes to a lower number, the graph cannot contain a
      // cycle.
      if (i - back >= 0) d.refs.push_back({"uses", "b" + std::to_string(i - back), ""});
    }
    g.blocks.push_back(std::move(d));
  }
  return g;
}

void BM_HashGraph10k(benchmark::State& state) {
  // The graph is built before the loop, so its construction is not timed.
  BlockGraph g = MakeGraph(10000);
  for (auto _ : state) {
    auto h = qvl::cas::HashGraph(g);
    // A failed hash is reported as an error rather than passing as a fast result.
    if (!h) state.SkipWithError(h.error().Message().c_str());
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_HashGraph10k)->Unit(benchmark::kMillisecond);

// Each block hashed on its own, without the graph walk or the hashed copy.
void BM_HashBlocks10k(benchmark::State& state) {
  BlockGraph g = MakeGraph(10000);
  for (auto _ : state) {
    for (const BlockDef& d : g.blocks) {
      auto h = qvl::cas::Hash(d);
      benchmark::DoNotOptimize(h);
    }
  }
}
BENCHMARK(BM_HashBlocks10k)->Unit(benchmark::kMillisecond);

void BM_ValidateGraph10k(benchmark::State& state) {
  BlockGraph g = MakeGraph(10000);
  for (auto _ : state) {
    auto issues = qvl::schema::ValidateGraph(g);
    // The generated graph must pass validation without a single issue. A change to MakeGraph that
    // breaks a schema rule shows up here, with the first issue as the message.
    if (!issues.empty()) state.SkipWithError(issues.front().String().c_str());
    benchmark::DoNotOptimize(issues);
  }
}
BENCHMARK(BM_ValidateGraph10k)->Unit(benchmark::kMillisecond);

// Runs both passes over the same graph in one iteration, to set against the sum of the separate
// figures.
void BM_ValidateAndHash10k(benchmark::State& state) {
  BlockGraph g = MakeGraph(10000);
  for (auto _ : state) {
    auto issues = qvl::schema::ValidateGraph(g);
    auto h = qvl::cas::HashGraph(g);
    benchmark::DoNotOptimize(issues);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_ValidateAndHash10k)->Unit(benchmark::kMillisecond);

}  // namespace
