// One script-lane call of a small body with 20 cases (static check,
// folder, sandbox, node, result and digest), beside plain node running the
// same harness on the same files outside the sandbox, and the floor of any
// call: the lane's own sandbox command line starting nothing but `true`
// (range 0) or node with the lane's flags on an empty module (range 1).
//
//   cmake --build --preset dev --target bench_scriptlane
//   build/dev/bench/bench_scriptlane --benchmark_min_time=3
//
// On a loaded machine add --benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true, so that the rows take turns.
#include <benchmark/benchmark.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/flows/scriptlane/node.hpp"

namespace {

constexpr std::string_view kBody =
    "export function run(x) { let s = 0; for (const v of x.values) s += v; return { sum: s, n: x.values.length }; }";

std::vector<qvl::scriptlane::Case> Cases() {
  std::vector<qvl::scriptlane::Case> cs;
  for (int i = 0; i < 20; ++i) {
    qvl::base::Json values = qvl::base::Json::array();
    for (int k = 0; k <= i; ++k) values.push_back(k);
    cs.push_back({.name = "case" + std::to_string(i), .in = qvl::port::Values{{"values", values}}});
  }
  return cs;
}

void BM_ScriptLaneCall(benchmark::State& state) {
  qvl::scriptlane::Node node;
  const auto cases = Cases();
  for (auto _ : state) {
    auto r = node.Call(qvl::Context::Background(), kBody, cases);
    if (!r || r->outcomes.size() != 20) state.SkipWithError(r ? "wrong outcome count" : r.error().Message().c_str());
  }
}
BENCHMARK(BM_ScriptLaneCall)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same three files, written by the same calls, and node run on the
// harness directly outside the sandbox: with no flags (range 0), or with
// the lane's permission flags (range 1).
void BM_PlainNode(benchmark::State& state) {
  const bool flags = state.range(0) == 1;
  const auto cases = Cases();
  qvl::base::Json list = qvl::base::Json::array();
  for (const auto& c : cases) list.push_back(qvl::scriptlane::ToJSON(c));
  const std::string cases_json = qvl::base::Marshal(list);
  const std::string harness = qvl::base::ReplaceAll(qvl::scriptlane::HarnessText(), "__MARK__", "QVL-RESULT-bench:");
  auto node = qvl::proc::LookPath("node");
  if (!node) {
    state.SkipWithError("node is not installed");
    return;
  }
  for (auto _ : state) {
    auto dir = qvl::base::MakeTempDir("qvl-block-");
    if (!dir) {
      state.SkipWithError("no temporary folder");
      return;
    }
    (void)qvl::base::WriteFileExclusive(qvl::base::Join(*dir, "block.mjs"), kBody, 0600);
    (void)qvl::base::WriteFileExclusive(qvl::base::Join(*dir, "cases.json"), cases_json, 0600);
    (void)qvl::base::WriteFileExclusive(qvl::base::Join(*dir, "harness.mjs"), harness, 0600);
    qvl::proc::Command cmd;
    cmd.argv = {*node};
    if (flags) {
      cmd.argv.insert(cmd.argv.end(), {"--experimental-permission", "--allow-fs-read=" + *dir,
                                       "--disallow-code-generation-from-strings"});
    }
    cmd.argv.push_back(qvl::base::Join(*dir, "harness.mjs"));
    cmd.dir = *dir;
    cmd.env = std::vector<std::string>{};
    auto out = qvl::proc::Run(qvl::Context::Background(), cmd);
    if (!out || out->exit_code != 0 || out->out.find("QVL-RESULT-bench:") == std::string::npos) {
      state.SkipWithError("plain node failed");
    }
    (void)qvl::base::RemoveAll(*dir);
  }
}
BENCHMARK(BM_PlainNode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The major version the machine's node reports, 0 when unknown.
int NodeMajor(const std::string& node) {
  qvl::proc::Command v;
  v.argv = {node, "--version"};
  v.env = std::vector<std::string>{};
  auto out = qvl::proc::Run(qvl::Context::Background(), v);
  if (!out || out->exit_code != 0) return 0;
  std::string_view digits = qvl::base::TrimPrefix(qvl::base::TrimSpace(out->out), "v");
  digits = digits.substr(0, digits.find('.'));
  auto n = qvl::base::ParseInt(digits, 10);
  return n && *n > 0 && *n < 10000 ? static_cast<int>(*n) : 0;
}

// What no harness can go below: a fresh folder and the lane's sandbox
// command line, starting `true` (range 0: bubblewrap alone) or node with the
// lane's flags on an empty module (range 1: node's own start and end under
// those flags, the permission model's start-up warning included).
void BM_SandboxFloor(benchmark::State& state) {
  const bool with_node = state.range(0) == 1;
  auto bwrap = qvl::proc::LookPath("bwrap");
  auto node = qvl::proc::LookPath("node");
  auto truth = qvl::proc::LookPath("true");
  if (!bwrap || !node || !truth) {
    state.SkipWithError("bwrap, node or true is not installed");
    return;
  }
  auto node_real = qvl::base::EvalSymlinks(*node);
  const std::string node_path = node_real ? *node_real : *node;
  const int major = NodeMajor(node_path);
  if (with_node && major == 0) {
    state.SkipWithError("node reports no version");
    return;
  }
  for (auto _ : state) {
    auto made = qvl::base::MakeTempDir("qvl-block-");
    if (!made) {
      state.SkipWithError("no temporary folder");
      return;
    }
    auto real = qvl::base::EvalSymlinks(*made);
    const std::string dir = real ? *real : *made;
    (void)qvl::base::WriteFileExclusive(qvl::base::Join(dir, "harness.mjs"), "", 0600);
    qvl::proc::Command cmd;
    cmd.argv = with_node ? qvl::scriptlane::SandboxArgv(*bwrap, node_path, major, dir,
                                                        {qvl::base::Join(dir, "harness.mjs")})
                         : qvl::scriptlane::SandboxArgv(*bwrap, *truth, 0, dir, {});
    cmd.dir = dir;
    cmd.env = std::vector<std::string>{};
    cmd.stdin_data = "";
    auto out = qvl::proc::Run(qvl::Context::Background(), cmd);
    if (!out || out->exit_code != 0) state.SkipWithError("the sandbox failed");
    (void)qvl::base::RemoveAll(*made);
  }
}
BENCHMARK(BM_SandboxFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
