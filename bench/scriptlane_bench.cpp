// One script-lane call of a small body with 20 cases (static check,
// folder, sandbox, node, result and digest), beside plain node running the
// same harness on the same files outside the sandbox, and the floor of any
// call: the lane's own sandbox command line starting nothing but `true`
// (range 0) or node with the lane's flags on an empty script of the
// harness's kind (range 1).
// BM_Turns runs the three in turn within every iteration and gives their
// medians and ratios, the figures to trust on a loaded machine.
//
//   cmake --build --preset dev --target bench_scriptlane
//   build/dev/bench/bench_scriptlane --benchmark_min_time=3
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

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

// The harness and cases files exactly as a call writes them (with a fixed
// marker), for node run on them outside the sandbox.
struct PlainFiles {
  std::string cases_json;
  std::string harness;
};

PlainFiles MakePlainFiles() {
  qvl::base::Json list = qvl::base::Json::array();
  for (const auto& c : Cases()) list.push_back(qvl::scriptlane::ToJSON(c));
  return {qvl::base::Marshal(list),
          qvl::base::ReplaceAll(qvl::scriptlane::HarnessText(), "__MARK__", "QVL-RESULT-bench:")};
}

// The major version the machine's node reports, 0 when unknown.
qvl::scriptlane::NodeVersion NodeVersionOf(const std::string& node) {
  qvl::proc::Command v;
  v.argv = {node, "--version"};
  v.env = std::vector<std::string>{};
  auto out = qvl::proc::Run(qvl::Context::Background(), v);
  if (!out || out->exit_code != 0) return {};
  return qvl::scriptlane::ParseNodeVersion(out->out);
}

// One run of node on the harness outside the sandbox, in a fresh folder
// holding the same three files written by the same calls, with the
// harness's own arguments (and node's experimental warnings off where node
// can, as under the lane's flags); false when it fails.
bool PlainOnce(const std::string& node, qvl::scriptlane::NodeVersion v, bool flags, const PlainFiles& files) {
  auto dir = qvl::base::MakeTempDir("qvl-block-");
  if (!dir) return false;
  (void)qvl::base::WriteFileExclusive(qvl::base::Join(*dir, "block.mjs"), kBody, 0600);
  (void)qvl::base::WriteFileExclusive(qvl::base::Join(*dir, "cases.json"), files.cases_json, 0600);
  (void)qvl::base::WriteFileExclusive(qvl::base::Join(*dir, "harness.cjs"), files.harness, 0600);
  qvl::proc::Command cmd;
  cmd.argv = {node};
  if (flags) {
    cmd.argv.insert(cmd.argv.end(), {"--experimental-permission", "--allow-fs-read=" + *dir,
                                     "--disallow-code-generation-from-strings"});
  }
  if ((v.major == 20 && v.minor >= 11) || (v.major == 21 && v.minor >= 3) || v.major >= 22) {
    cmd.argv.push_back("--disable-warning=ExperimentalWarning");
  }
  const std::vector<std::string> harness = qvl::scriptlane::HarnessArgs(v, *dir);
  cmd.argv.insert(cmd.argv.end(), harness.begin(), harness.end());
  cmd.dir = *dir;
  cmd.env = std::vector<std::string>{};
  auto out = qvl::proc::Run(qvl::Context::Background(), cmd);
  (void)qvl::base::RemoveAll(*dir);
  return out && out->exit_code == 0 && out->out.find("QVL-RESULT-bench:") != std::string::npos;
}

// Node run on the harness directly outside the sandbox: with no flags
// (range 0), or with the lane's permission flags (range 1).
void BM_PlainNode(benchmark::State& state) {
  const bool flags = state.range(0) == 1;
  const PlainFiles files = MakePlainFiles();
  auto node = qvl::proc::LookPath("node");
  if (!node) {
    state.SkipWithError("node is not installed");
    return;
  }
  const qvl::scriptlane::NodeVersion version = NodeVersionOf(*node);
  for (auto _ : state) {
    if (!PlainOnce(*node, version, flags, files)) state.SkipWithError("plain node failed");
  }
}
BENCHMARK(BM_PlainNode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The programs the floor starts; empty `bwrap` when one is missing.
struct FloorTools {
  std::string bwrap, node, truth;
  qvl::scriptlane::NodeVersion version;
};

FloorTools FindFloorTools() {
  auto bwrap = qvl::proc::LookPath("bwrap");
  auto node = qvl::proc::LookPath("node");
  auto truth = qvl::proc::LookPath("true");
  if (!bwrap || !node || !truth) return {};
  auto node_real = qvl::base::EvalSymlinks(*node);
  FloorTools t{*bwrap, node_real ? *node_real : *node, *truth, {}};
  t.version = NodeVersionOf(t.node);
  return t;
}

// One run of the lane's sandbox command line in a fresh folder, starting
// `true`, or node with the lane's flags on an empty harness; false when it
// fails.
bool FloorOnce(const FloorTools& t, bool with_node) {
  auto made = qvl::base::MakeTempDir("qvl-block-");
  if (!made) return false;
  auto real = qvl::base::EvalSymlinks(*made);
  const std::string dir = real ? *real : *made;
  (void)qvl::base::WriteFileExclusive(qvl::base::Join(dir, "harness.cjs"), "", 0600);
  qvl::proc::Command cmd;
  cmd.argv = with_node ? qvl::scriptlane::SandboxArgv(t.bwrap, t.node, t.version, dir,
                                                      qvl::scriptlane::HarnessArgs(t.version, dir))
                       : qvl::scriptlane::SandboxArgv(t.bwrap, t.truth, {}, dir, {});
  cmd.dir = dir;
  cmd.env = std::vector<std::string>{};
  cmd.stdin_data = "";
  auto out = qvl::proc::Run(qvl::Context::Background(), cmd);
  (void)qvl::base::RemoveAll(*made);
  return out && out->exit_code == 0;
}

// What no harness can go below: bubblewrap alone (range 0), or node's own
// start and end under the lane's flags, the permission model's start-up
// warning included (range 1).
void BM_SandboxFloor(benchmark::State& state) {
  const bool with_node = state.range(0) == 1;
  const FloorTools tools = FindFloorTools();
  if (tools.bwrap.empty() || (with_node && tools.version.major == 0)) {
    state.SkipWithError("bwrap, node or true is missing, or node reports no version");
    return;
  }
  for (auto _ : state) {
    if (!FloorOnce(tools, with_node)) state.SkipWithError("the sandbox failed");
  }
}
BENCHMARK(BM_SandboxFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The call, plain node and the floor taking turns within every iteration,
// so that a loaded machine's swings reach all three alike: the counters are
// each one's median in milliseconds and the call's and the floor's ratio to
// plain node. The row's own time is the sum of the three.
void BM_Turns(benchmark::State& state) {
  qvl::scriptlane::Node lane;
  const auto cases = Cases();
  const PlainFiles files = MakePlainFiles();
  const FloorTools tools = FindFloorTools();
  if (tools.bwrap.empty() || tools.version.major == 0) {
    state.SkipWithError("bwrap, node or true is missing, or node reports no version");
    return;
  }
  std::vector<double> call, plain, floor;
  const auto ms = [](auto since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
  };
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = lane.Call(qvl::Context::Background(), kBody, cases);
    call.push_back(ms(t0));
    t0 = std::chrono::steady_clock::now();
    const bool plain_ok = PlainOnce(tools.node, tools.version, false, files);
    plain.push_back(ms(t0));
    t0 = std::chrono::steady_clock::now();
    const bool floor_ok = FloorOnce(tools, true);
    floor.push_back(ms(t0));
    if (!r || r->outcomes.size() != 20 || !plain_ok || !floor_ok) state.SkipWithError("a run failed");
  }
  const double c = Median(call), p = Median(plain), f = Median(floor);
  state.counters["call_ms"] = c;
  state.counters["plain_ms"] = p;
  state.counters["floor_ms"] = f;
  state.counters["call_x"] = p > 0 ? c / p : 0;
  state.counters["floor_x"] = p > 0 ? f / p : 0;
}
BENCHMARK(BM_Turns)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
