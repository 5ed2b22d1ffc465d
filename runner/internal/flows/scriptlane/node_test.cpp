#include "runner/internal/flows/scriptlane/node.hpp"

#include <gtest/gtest.h>

#include "core/lane/router.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/server.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::scriptlane {
namespace {

model::Port P(std::string name) {
  model::Port p;
  p.name = std::move(name);
  p.type = "number";
  return p;
}

TEST(CheckSource, FirstBrokenRuleInOrder) {
  struct Case {
    std::string body, want;  // "" when acceptable
  };
  const std::vector<Case> cases = {
      {"  \n", "the body is empty"},
      {"function run(x) { return x; }", "the body must export function run(inputs)"},
      {"export const run = (x) => x", ""},
      {"export async function run(x) { return x; }", ""},
      {"// process\nexport function run(x) { return x; }", "process is not reachable from a pure body"},
      {"import x from 'y'; export function run(x) { return fetch(x); }",
       "imports are not allowed: a verified body is self-contained"},
      {"export function run(x) { return require ('fs'); }", "require is not allowed: a verified body is self-contained"},
      {"export function run(x) { return globalThis; }", "globalThis is not reachable from a pure body"},
      {"export function run(x) { new WebSocket(x); }", "network calls are effects, not pure logic"},
      {"export function run(x) { return {t: new Date( )}; }", "reading the clock makes a body non-deterministic"},
      {"export function run(x) { return {t: new Date(5)}; }", ""},
      {"export function run(x) { return {r: Math.random()}; }", "randomness makes a body non-deterministic"},
      {"export function run(x) { return {f: Function ('a')}; }", "code generation from strings is not allowed"},
      {"export function run(x) { setTimeout(x); }", "timers are not part of pure logic"},
  };
  for (const Case& c : cases) {
    auto r = CheckSource(c.body);
    EXPECT_EQ(r ? "" : r.error().Message(), c.want) << c.body;
  }
}

// A temporary folder for the calls' own folders, so a test can see that
// none is left behind.
struct NodeLane : ::testing::Test {
  testutil::TempDir tmp{"scriptlane-tmp-"};
  testutil::TempDir root{"scriptlane-root-"};
  testutil::ScopedEnv env{"TMPDIR", tmp.path()};
  Node node;
  void SetUp() override { node.Root = root.path(); }
  bool NoFolderLeft() {
    auto entries = base::ReadDir(tmp.path());
    if (!entries) return false;
    for (const auto& e : *entries) {
      if (e.name.starts_with("qvl-block-")) return false;
    }
    return true;
  }
  static std::vector<Case> Cases(int n) {
    std::vector<Case> cs;
    for (int i = 0; i < n; ++i) cs.push_back(Case{.name = "c" + std::to_string(i), .in = port::Values{{"a", base::Json(i)}}});
    return cs;
  }
};

TEST_F(NodeLane, RunsEveryCaseInOneCallWithAStableDigest) {
  auto a = node.Call(Context::Background(), "export function run(x) { return { y: x.a + 1, z: 'k' }; }", Cases(20));
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_EQ(a->outcomes.size(), 20u);
  EXPECT_EQ(a->outcomes[19].name, "c19");
  EXPECT_EQ(a->outcomes[19].outputs.at("y"), base::Json(20));
  EXPECT_TRUE(a->runtime.starts_with("node v")) << a->runtime;
  EXPECT_EQ(a->digest.size(), 7u + 64u);
  auto b = node.Call(Context::Background(), "export const run = (x) => ({ z: 'k', y: x.a + 1 })", Cases(20));
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(a->digest, b->digest) << "key order never changes the digest";
  auto c = node.Call(Context::Background(), "export const run = (x) => ({ z: 'k', y: x.a + 2 })", Cases(20));
  ASSERT_TRUE(c);
  EXPECT_NE(a->digest, c->digest);
  EXPECT_TRUE(NoFolderLeft());
}

TEST_F(NodeLane, OutcomesOfBadBodies) {
  struct Case {
    std::string body, want;
  };
  const std::vector<Case> cases = {
      {"export function run(x) { return [1]; }", "run must return an object of output ports"},
      {"export function run(x) { return 3; }", "run must return an object of output ports"},
      {"export function run(x) { return null; }", "run must return an object of output ports"},
      {"export function run(x) { throw new Error('nope'); }", "nope"},
      {"export function run(x) { throw 'plain'; }", "plain"},
      {"export function run(x) { return {}; } }", "the body does not load: Unexpected token '}'"},
  };
  for (const Case& c : cases) {
    auto r = node.Call(Context::Background(), c.body, Cases(1));
    ASSERT_TRUE(r) << c.body << ": " << r.error().Message();
    ASSERT_EQ(r->outcomes.size(), 1u);
    EXPECT_EQ(r->outcomes[0].error, c.want) << c.body;
  }
  EXPECT_TRUE(NoFolderLeft());
}

// What a body meets past the static check: code generation from strings is
// refused by the engine however the constructor is reached, the harness's
// own names are out of its sight, and failures while loading are reported
// per case.
TEST_F(NodeLane, WhatABodySeesPastTheStaticCheck) {
  struct Case {
    std::string body, error;
    port::Values outputs{};
  };
  const std::string refused = "Code generation from strings disallowed for this context";
  const std::vector<Case> cases = {
      {"export function run(x) { return { v: [].constructor.constructor('return 1')() }; }", refused},
      {"export function run(x) { return { v: Object.getPrototypeOf(async function () {}).constructor('return 1') }; }",
       refused},
      {"export function run(x) { return { v: Object.getPrototypeOf(function* () {}).constructor('yield 1') }; }",
       refused},
      {"export function run(x) { return { v: (0, [].at.constructor)('return 1')() }; }", refused},
      {"export function run(x) { return { r: typeof require, m: typeof module, e: typeof exports, "
       "d: typeof __dirname, f: typeof __filename }; }",
       "",
       {{"r", base::Json("undefined")},
        {"m", base::Json("undefined")},
        {"e", base::Json("undefined")},
        {"d", base::Json("undefined")},
        {"f", base::Json("undefined")}}},
      {"export function run(x) { return { s: typeof this, j: typeof JSON.parse, c: typeof console.log }; }",
       "",
       {{"s", base::Json("undefined")}, {"j", base::Json("function")}, {"c", base::Json("function")}}},
      {"throw new Error('boom'); export function run(x) { return {}; }", "the body does not load: boom"},
      {"export function run(x) { return {}; }\nexport function run(y) { return {}; }",
       "the body does not load: Identifier 'run' has already been declared"},
      {"export const run = 5;", "the body exports no run function"},
      {"const k = await Promise.resolve(7);\nexport async function run(x) { return { k }; }",
       "",
       {{"k", base::Json(7)}}},
  };
  for (const Case& c : cases) {
    auto r = node.Call(Context::Background(), c.body, Cases(2));
    ASSERT_TRUE(r) << c.body << ": " << r.error().Message();
    ASSERT_EQ(r->outcomes.size(), 2u) << c.body;
    for (const Outcome& o : r->outcomes) {
      EXPECT_EQ(o.error, c.error) << c.body;
      EXPECT_EQ(o.outputs, c.outputs) << c.body;
    }
  }
  EXPECT_TRUE(NoFolderLeft());
}

// What a failing body wrote last is the error's tail, which starts on a
// whole letter, never with the end of one.
TEST_F(NodeLane, TheFailureTailStartsOnACharacter) {
  auto r = node.Call(Context::Background(),
                     "console.error('\\u0431'.repeat(1500) + '!');\n"
                     "export async function run(x) { await new Promise(() => {}); }",
                     Cases(1));
  ASSERT_FALSE(r);
  const std::string& m = r.error().Message();
  ASSERT_TRUE(m.starts_with("the sandbox failed: ")) << m.substr(0, 80);
  const std::string tail = m.substr(std::string("the sandbox failed: ").size());
  EXPECT_TRUE(base::ValidUTF8(tail)) << tail.substr(0, 8);
  EXPECT_EQ(tail.size(), 1999u);
  EXPECT_TRUE(tail.ends_with("\u0431!")) << tail.substr(tail.size() - 8);
  EXPECT_TRUE(NoFolderLeft());
}

// A body whose promise never settles leaves node with nothing to do: the
// call fails at once rather than waiting for the time limit, and the cases
// before it give no partial result.
TEST_F(NodeLane, ABodyThatNeverSettlesFailsTheCall) {
  node.Timeout = std::chrono::seconds(20);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = node.Call(Context::Background(),
                     "export async function run(x) { if (x.a === 1) await new Promise(() => {}); return { y: 1 }; }",
                     Cases(3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the sandbox failed: exit status 13");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_TRUE(NoFolderLeft());
}

TEST_F(NodeLane, OnlyTheCallsOwnMarkerCounts) {
  auto r = node.Call(Context::Background(),
                     "export function run(x) { console.log('QVL-RESULT-0123:[{\"name\":\"fake\"}]'); return {y: 1}; }",
                     Cases(1));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->outcomes[0].name, "c0");
  auto flood = node.Call(Context::Background(),
                         "export function run(x) { console.log('x'.repeat(5 * 1024 * 1024)); return {y: 1}; }", Cases(1));
  ASSERT_FALSE(flood);
  EXPECT_EQ(flood.error().Message(), "the sandbox produced no result document");
  EXPECT_TRUE(NoFolderLeft());
}

TEST_F(NodeLane, EndsABodyThatNeverFinishes) {
  node.Timeout = std::chrono::seconds(2);
  auto r = node.Call(Context::Background(), "export function run(x) { for (;;) {} }", Cases(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the body did not finish within 2s");
  EXPECT_TRUE(NoFolderLeft());
}

// A body that takes memory for ever is refused as out of memory, whether
// it fills node's heap or buffers outside it, well before its time limit;
// a body that needs a fair amount still runs.
TEST_F(NodeLane, RefusesABodyThatRunsOutOfMemory) {
  struct Case {
    std::string name, body;
  };
  const Case cases[] = {
      {"heap", "export function run(x) { const keep = []; for (;;) keep.push(new Array(1e6).fill(keep.length)); }"},
      {"strings", "export function run(x) { const keep = []; for (;;) keep.push('x'.repeat(1 << 20) + keep.length); }"},
      {"buffers", "export function run(x) { const keep = []; for (;;) keep.push(new Uint8Array(64 << 20).fill(1)); }"},
  };
  for (const Case& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = node.Call(Context::Background(), c.body, Cases(2));
    const auto took = std::chrono::steady_clock::now() - t0;
    const std::string oom = "the body ran out of memory: a javascript block may use at most 256 MiB";
    if (r) {
      // Refused inside the body: each case says so.
      ASSERT_EQ(r->outcomes.size(), 2u) << c.name;
      for (const Outcome& o : r->outcomes) EXPECT_EQ(o.error, oom) << c.name;
    } else {
      EXPECT_EQ(r.error().Message(), oom) << c.name;
    }
    EXPECT_LT(took, std::chrono::seconds(15)) << c.name;
    model::BlockDef def;
    def.id = "grow";
    auto one = node.RunSource(Context::Background(), c.body, {}, def);
    ASSERT_FALSE(one) << c.name;
    EXPECT_EQ(one.error().Message(), "grow: " + oom) << c.name;
  }
  EXPECT_TRUE(NoFolderLeft());
  auto fair = node.Call(Context::Background(),
                        "export function run(x) { const a = new Array(4e6).fill(1); const b = new Uint8Array(96 << 20);"
                        " return {n: a.length + b.length}; }",
                        Cases(1));
  ASSERT_TRUE(fair) << fair.error().Message();
  EXPECT_EQ(fair->outcomes[0].error, "");
}

TEST_F(NodeLane, RefusesWithoutNodeOrSandbox) {
  Node missing = node;
  missing.Bin = tmp.sub("no-node-here");
  EXPECT_EQ(missing.Call(Context::Background(), "export const run = (x) => x", {}).error().Message(),
            "node is not installed on this machine; javascript blocks cannot run here");

  testutil::TempDir bin{"scriptlane-bin-"};
  const std::string old_node = bin.sub("node");
  ASSERT_TRUE(base::WriteFileAtomic(old_node, "#!/bin/sh\necho v18.19.0\n", 0755));
  Node old = node;
  old.Bin = old_node;
  EXPECT_EQ(old.Call(Context::Background(), "export const run = (x) => x", {}).error().Message(),
            "node v18.19.0 has no permission model (javascript blocks need node 20 or later); javascript blocks "
            "cannot run here");

  Node unsandboxed = node;
  unsandboxed.Bwrap = "/bin/false";
  auto r = unsandboxed.Call(Context::Background(), "export const run = (x) => x", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("the sandbox for javascript blocks cannot be made on this machine ("))
      << r.error().Message();
  EXPECT_EQ(unsandboxed.Call(Context::Background(), "export const run = () => fetch(1)", {}).error().Message(),
            "network calls are effects, not pure logic")
      << "the static check stays the first filter";
  EXPECT_TRUE(NoFolderLeft());
}

TEST_F(NodeLane, RunsABlockFileThroughTheRouter) {
  ASSERT_TRUE(base::WriteFileAtomic(root.sub("add.mjs"), "export function run(x) { return { sum: x.a + x.b }; }"));
  auto router = lane::Router::New({std::make_shared<Node>(node)});
  ASSERT_TRUE(router);
  model::BlockDef def;
  def.id = "adder";
  def.language = "javascript";
  def.inputs = {P("a"), P("b")};
  def.outputs = {P("sum")};
  struct Case {
    std::string entrypoint, want;  // "" for success
  };
  const std::string refused = "adder: a javascript block needs an entrypoint ./file.mjs#run";
  for (const Case& c : std::vector<Case>{{"./add.mjs#run", ""},
                                         {"add.mjs#run", ""},
                                         {"add.mjs", refused},
                                         {"add.mjs#main", refused},
                                         {"../x.mjs#run", refused},
                                         {"/tmp/x.mjs#run", refused},
                                         {"#run", refused},
                                         {"v1..2.mjs#run", refused}}) {
    def.entrypoint = c.entrypoint;
    auto out = (*router)->Run(Context::Background(), {{"a", base::Json(2)}, {"b", base::Json(3)}}, def);
    if (c.want.empty()) {
      ASSERT_TRUE(out) << c.entrypoint << ": " << out.error().Message();
      EXPECT_EQ(out->at("sum"), base::Json(5));
    } else {
      EXPECT_EQ(out ? "<ok>" : out.error().Message(), c.want) << c.entrypoint;
    }
  }
  // A link inside the root that points out of it is not followed.
  testutil::TempDir outside{"scriptlane-out-"};
  ASSERT_TRUE(base::WriteFileAtomic(outside.sub("evil.mjs"), "export function run(x) { return { sum: 0 }; }"));
  ASSERT_EQ(::symlink(outside.sub("evil.mjs").c_str(), root.sub("link.mjs").c_str()), 0);
  def.entrypoint = "link.mjs#run";
  auto linked = (*router)->Run(Context::Background(), {{"a", base::Json(2)}, {"b", base::Json(3)}}, def);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().Message().starts_with("adder: ")) << linked.error().Message();
  EXPECT_TRUE(NoFolderLeft());
}

// What the sandbox lets a program do, past the static check: a probe
// written with every forbidden word runs under the lane's command line.
TEST(Sandbox, NoNetworkNoWritesAndOnlyItsFolder) {
  auto node = proc::LookPath("node");
  auto bwrap = proc::LookPath("bwrap");
  ASSERT_TRUE(node && bwrap) << "node and bwrap are installed by scripts/setup.sh";
  auto real_node = base::EvalSymlinks(*node);
  ASSERT_TRUE(real_node);
  testutil::TempDir folder{"scriptlane-probe-"};
  testutil::TempDir outside{"scriptlane-secret-"};
  ASSERT_TRUE(base::WriteFileAtomic(outside.sub("secret.txt"), "s3cret"));
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  ASSERT_TRUE(base::WriteFileAtomic(folder.sub("probe.mjs"), R"js(
import fs from "node:fs";
import net from "node:net";
const r = {};
try { fs.writeFileSync("/usr/qvl-probe", "x"); r.write = "yes"; } catch (e) { r.write = e.code; }
try { fs.readFileSync(process.argv[2]); r.read = "yes"; } catch (e) { r.read = e.code; }
try { fs.readFileSync(new URL("./probe.mjs", import.meta.url)); r.own = "yes"; } catch (e) { r.own = e.code; }
r.env = Object.keys(process.env).join(",");
const s = net.connect(Number(process.argv[3]), "127.0.0.1");
const done = () => { console.log(JSON.stringify(r)); s.destroy(); };
s.on("connect", () => { r.net = "yes"; done(); });
s.on("error", (e) => { r.net = e.code; done(); });
)js"));
  const std::vector<std::string> args = {folder.sub("probe.mjs"), outside.sub("secret.txt"),
                                         std::to_string(ln->Port())};
  struct Case {
    NodeVersion version;
    std::string write, read;
  };
  // Without node's flags the sandbox alone holds; with them node refuses too.
  auto printed = proc::Run(Context::Background(), {.argv = {*real_node, "--version"}});
  ASSERT_TRUE(printed);
  const NodeVersion here = ParseNodeVersion(printed->out);
  ASSERT_GE(here.major, 20) << printed->out;
  for (const Case& c : std::vector<Case>{{{}, "EROFS", "ENOENT"}, {here, "ERR_ACCESS_DENIED", "ERR_ACCESS_DENIED"}}) {
    proc::Command cmd;
    cmd.argv = SandboxArgv(*bwrap, *real_node, c.version, folder.path(), args);
    cmd.env = std::vector<std::string>{"HOME=/root", "X=1"};
    cmd.timeout = std::chrono::seconds(30);
    auto out = proc::Run(Context::Background(), cmd);
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_EQ(out->exit_code, 0) << out->err;
    auto r = base::Unmarshal(base::TrimSpace(out->out));
    ASSERT_TRUE(r) << out->out;
    EXPECT_EQ((*r)["write"], base::Json(c.write)) << out->out;
    EXPECT_EQ((*r)["read"], base::Json(c.read)) << out->out;
    EXPECT_EQ((*r)["own"], base::Json("yes")) << out->out;
    EXPECT_EQ((*r)["env"], base::Json("PWD")) << "the environment is cleared but for bubblewrap's PWD";
    EXPECT_EQ((*r)["net"], base::Json("ECONNREFUSED")) << "the host's loopback listener is out of reach";
    // Node's own start-up says nothing: failures carry only the body's words.
    EXPECT_EQ(out->err.find("ExperimentalWarning"), std::string::npos) << out->err;
  }
}

TEST(SandboxArgv, QuietsTheExperimentalWarningWhereNodeCan) {
  struct Case {
    std::string printed;
    std::string permission;
    bool quiet;
  };
  for (const Case& c : std::vector<Case>{{"v20.10.0", "--experimental-permission", false},
                                         {"v20.11.1", "--experimental-permission", true},
                                         {"v20.20.2\n", "--experimental-permission", true},
                                         {"v21.2.0", "--experimental-permission", false},
                                         {"v21.3.0", "--experimental-permission", true},
                                         {"v22.12.0", "--permission", true},
                                         {"v22.13.0", "--permission", false},
                                         {"v23.4.0", "--permission", true},
                                         {"v23.5.0", "--permission", false},
                                         {"v24.0.0", "--permission", false}}) {
    const auto argv = SandboxArgv("bwrap", "/usr/bin/node", ParseNodeVersion(c.printed), "/f", {"/f/harness.mjs"});
    auto at = std::find(argv.begin(), argv.end(), "/usr/bin/node");
    ASSERT_NE(at, argv.end());
    std::vector<std::string> node_args(at + 1, argv.end());
    std::vector<std::string> want = {c.permission, "--allow-fs-read=/f", "--disallow-code-generation-from-strings"};
    if (c.quiet) want.push_back("--disable-warning=ExperimentalWarning");
    want.push_back("/f/harness.mjs");
    EXPECT_EQ(node_args, want) << c.printed;
  }
  // The harness's own arguments quiet the vm modules' warning where the
  // permission flags above no longer do.
  for (const auto& [printed, quiet] : std::vector<std::pair<std::string, bool>>{
           {"v20.10.0", false}, {"v20.20.2", false}, {"v22.12.0", false}, {"v22.13.0", true}, {"v24.0.0", true}}) {
    std::vector<std::string> want;
    if (quiet) want.push_back("--disable-warning=ExperimentalWarning");
    want.insert(want.end(), {"--max-old-space-size=256", "--experimental-vm-modules", "/f/harness.cjs"});
    EXPECT_EQ(HarnessArgs(ParseNodeVersion(printed), "/f"), want) << printed;
    // Either way the warning is turned off once or not at all.
    const auto argv = SandboxArgv("bwrap", "/usr/bin/node", ParseNodeVersion(printed), "/f",
                                  HarnessArgs(ParseNodeVersion(printed), "/f"));
    const auto n = std::count(argv.begin(), argv.end(), "--disable-warning=ExperimentalWarning");
    EXPECT_EQ(n, printed == "v20.10.0" ? 0 : 1) << printed;
  }
  for (std::string_view bad : {"", "v", "node", "v20", "v-1.2", "vx.1"}) {
    EXPECT_EQ(ParseNodeVersion(bad).major, 0) << bad;
  }
}

TEST(Outcomes, DigestIgnoresKeyOrderAndNumberForm) {
  auto a = ParseOutcomes(R"([{"name":"a","outputs":{"x":1,"y":{"q":2,"p":[3.0]}}}])");
  auto b = ParseOutcomes(R"([{"outputs":{"y":{"p":[3],"q":2.0},"x":1.0},"name":"a"}])");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Digest(*a), Digest(*b));
  EXPECT_FALSE(ParseOutcomes(R"({"name":"a"})"));
}

TEST(ScriptlaneFuzz, CorpusReplays) {
  testutil::ExpectCorpusReplays("/fuzz/corpus/scriptlane", LLVMFuzzerTestOneInput);
}

}  // namespace
}  // namespace qvl::scriptlane
