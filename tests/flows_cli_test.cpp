// The flows engine's words as a person meets them through the built `qvl`:
// flow files on disk, block graphs piped from one word into the next, and
// the golden fixtures written into a folder.
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "platform/base/context.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/base/version.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace {

using qvl::base::Json;

// Three blocks that cover the cases the flow words tell apart. who yields the constant name Ada,
// hello turns it into "Hello Ada!", and send needs that text but is an effect, so a run stops
// there. The seams join by name and type, with no explicit wiring. The block's own test feeds Bo
// in place of Ada, so it passes without running who.
constexpr std::string_view kGreet = R"(name: greet
blocks:
  - name: who
    kind: deterministic
    blade: pure
    out: [{name: name, type: string}]
    body: {builtin: const, args: {value: {name: Ada}}}
  - name: hello
    kind: deterministic
    blade: pure
    in: [{name: name, type: string, required: true}]
    out: [{name: text, type: string}]
    body: {builtin: template, args: {template: "Hello {name}!"}}
    tests:
      - {name: greets, in: {name: Bo}, expect: {text: Hello Bo!}}
  - name: send
    kind: integration
    blade: effect
    capabilities: [net.http]
    in: [{name: text, type: string, required: true}]
)";

// Runs the built binary as a separate process for each word, so the tests see just exit codes,
// output and files. Each test gets its own temporary folder, which is both HOME for the process
// and the place where flows are written.
class FlowsCli : public ::testing::Test {
 protected:

  // Takes the words after the program name and puts the binary's path in front. The environment is
  // spelled out as HOME and a short PATH so that settings of the machine running the tests stay
  // out of the results, and the timeout turns a hang into a failure.
  qvl::proc::Output Qvl(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    qvl::proc::Command cmd;
    cmd.argv = std::move(args);
    cmd.argv.insert(cmd.argv.begin(), qvl::base::BuiltPath("QVL_BIN_DIR") + "/qvl");
    cmd.env = std::vector<std::string>{"HOME=" + home_, "PATH=/usr/bin:/bin"};
    // No input becomes empty input, not an inherited terminal. The words that read a graph then
    // see the end of the input at once, which the EOF cases in GraphPipes depend on.
    cmd.stdin_data = input.value_or("");
    cmd.timeout = std::chrono::seconds(60);
    return qvl::e2e::RunOrFail(cmd);
  }
  // Returns the full path, so a call can be placed directly in an argument list. A failed write is
  // recorded but does not stop the test; the command that reads the path runs anyway.
  std::string Write(const std::string& name, std::string_view body) {
    const std::string path = qvl::base::Join(home_, name);
    EXPECT_TRUE(qvl::base::WriteFileAtomic(path, body, 0644).has_value());
    return path;
  }
  // Snapshots a folder as file name to content, so that two snapshots compare equal only when both
  // the names and the bytes agree. An entry that cannot be read keeps its place with a marker
  // text, so it still counts in the size.
  std::map<std::string, std::string> Files(const std::string& folder) {
    std::map<std::string, std::string> out;
    auto entries = qvl::base::ReadDir(folder);
    EXPECT_TRUE(entries.has_value());
    for (const auto& e : entries.value_or(std::vector<qvl::base::DirEntry>{})) {
      out[e.name] = qvl::base::ReadFile(qvl::base::Join(folder, e.name)).value_or("<unreadable>");
    }
    return out;
  }

  // Has to stay above home_: members are initialized in the order they are declared, and home_
  // takes its value from temp_. The folder also lives as long as the fixture that holds it.
  qvl::testutil::TempDir temp_{"qvl-flows-"};
  std::string home_ = temp_.path();
};

TEST_F(FlowsCli, VersionHelpAndUnknownFlags) {
  auto r = Qvl({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "qvl " + std::string(qvl::base::BuildID()) + "\n");
  EXPECT_EQ(r.err, "");

  r = Qvl({"help"});
  EXPECT_EQ(r.exit_code, 0);
  // The command surface's page, then the engine's usage, both on stdout.
  const std::string head = "qvl \u2014 the Quorvel engine v0 (" + std::string(qvl::base::BuildID()) + ")\n";
  // The engine's heading is looked up instead of expected at the start, since the command page
  // comes before it. The check that at is above zero proves that this page is there: a heading at
  // position 0 would mean the engine's usage stands alone.
  const size_t at = r.out.find(head);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_GT(at, 0u);
  EXPECT_TRUE(r.out.ends_with("hashes:      qvl demo | qvl hash\n"));

  // A word nobody knows exits with 2 and keeps standard output empty, so a pipe does not receive
  // the usage text as data; the usage goes to standard error after the complaint.
  r = Qvl({"-x"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("qvl: unknown command \"-x\"\n\n" + head)) << r.err;
}

// The steps build on each other: greet.flow.yaml and p.yaml are written once and read again by
// later commands, so moving a step can leave it without its file.
TEST_F(FlowsCli, FlowWords) {
  const std::string flow = Write("greet.flow.yaml", kGreet);
  auto r = Qvl({"validate", flow});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok: greet \u2014 3 blocks, laws hold\n");

  r = Qvl({"test", flow});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "  \u2713 hello \u00b7 greets\n  1 passed, 0 failed of 1\n");

  // The policy denies net.http, the one capability send asks for, so the plan marks that block as
  // denied. The exit code stays 0, because a denied effect is a result of planning and not an
  // error.
  r = Qvl({"plan", "-policy", Write("p.yaml", "name: p\nrules: {net.http: deny}\n"), flow});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "plan: greet\n"
            "  \u25c7 pure    who\n"
            "  \u25c7 pure    hello\n"
            "             name \u2190 who.name : string\n"
            "  \u25c6 effect  send \u2014 denied: policy: net.http=deny\n"
            "             text \u2190 hello.text : string\n"
            "             cache: attempt \u2014 effect: not a fact \u2014 only the idempotent attempt may be replayed\n");

  // Flags go before the flow. With the flow first, the command is refused with the message about
  // the number of flow files, before the relative p.yaml matters.
  r = Qvl({"plan", flow, "-policy", "p.yaml"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "qvl: expected exactly one flow file\n");

  // `qvl run <flow>` is the engine's run: the pure prefix, up to the gate.
  r = Qvl({"run", flow});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "  \u25c7 who \u2192 {\"name\":\"Ada\"}\n"
            "  \u25c7 hello \u2192 {\"text\":\"Hello Ada!\"}\n"
            "  \u25c6 send \u2014 gated: effect requires approval\n");
  // Reuses the policy file written for plan. The run ends at the same block as without a policy,
  // still with exit code 0, but the reason changes from gated to denied.
  r = Qvl({"run", "-policy", qvl::base::Join(home_, "p.yaml"), flow});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\u25c6 send \u2014 denied: policy: net.http=deny"), std::string::npos) << r.out;
  // A missing flow file is the engine's to report; `run --on` and words
  // that are no flow stay with qvl's own run.
  r = Qvl({"run", home_ + "/gone.flow.yaml"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "qvl: open " + home_ + "/gone.flow.yaml: no such file or directory\n");
  // Exit codes tell the two readers of `run` apart: the engine reports a flow it cannot open with
  // 1, while bad arguments to the other run give 2.
  r = Qvl({"run", "--on"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.err.starts_with("run: --on needs a value\n")) << r.err;
  r = Qvl({"run", "pnpm", "build"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.err.starts_with("run: unknown argument \"pnpm\"; the command goes after `--`")) << r.err;

  // A saved demo graph handed to a flow word gets the hint.
  auto demo = Qvl({"demo"});
  // The demo graph is valid JSON but has another shape than a flow, so the general parse error
  // would not help; the message must name the file and say what it holds.
  r = Qvl({"validate", Write("graph.json", demo.out)});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("graph.json is a BLOCK GRAPH (the shape `qvl demo` prints), not a flow"), std::string::npos)
      << r.err;
}

// The usage text's first command, run where a person runs it: in the
// checkout. Every file and folder the text names is shipped, each flow there
// holds its laws and runs its pure prefix, and each policy table plans the
// flow it was written for.
TEST_F(FlowsCli, TheUsageTextsFirstCommandRunsInTheCheckout) {
  // The root of the source tree, which must be present when the test runs: the example files are
  // read from there and not copied into the temporary folder.
  const std::string checkout = qvl::base::BuiltPath("QVL_SOURCE_DIR");
  auto help = Qvl({"help"});
  ASSERT_EQ(help.exit_code, 0) << help.err;
  const std::string usage = help.out;
  const std::string marker = "start here:  ";
  const size_t at = usage.find(marker);
  ASSERT_NE(at, std::string::npos) << usage;
  // Cuts out the rest of the line after the marker, which is 13 characters long. With the marker
  // at 100 and the line break at 145, the text starts at 113 and is 145 - 100 - 13 = 32 characters
  // long, the length of "qvl run examples/hello.flow.yaml".
  const std::string line = usage.substr(at + marker.size(), usage.find('\n', at) - at - marker.size());
  std::vector<std::string> words;
  for (std::string_view w : qvl::base::Split(line, " ")) {
    // Splitting at single spaces yields empty pieces wherever spaces repeat, and those would turn
    // into empty arguments.
    if (!w.empty()) words.emplace_back(w);
  }
  // An assert, because these words are executed next exactly as the usage text gives them.
  ASSERT_EQ(words, (std::vector<std::string>{"qvl", "run", "examples/hello.flow.yaml"})) << line;

  // Differs from the fixture's Qvl in two ways: the first word is replaced by the binary's path
  // instead of being put after it, so args must start with a program word, and the command runs in
  // the checkout, so relative paths from the usage text resolve.
  auto inCheckout = [&](std::vector<std::string> args) {
    qvl::proc::Command cmd;
    cmd.argv = std::move(args);
    cmd.argv[0] = qvl::base::BuiltPath("QVL_BIN_DIR") + "/qvl";
    cmd.dir = checkout;
    cmd.env = std::vector<std::string>{"HOME=" + home_, "PATH=/usr/bin:/bin"};
    cmd.timeout = std::chrono::seconds(60);
    return qvl::e2e::RunOrFail(cmd);
  };
  auto first = inCheckout(words);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_NE(first.out.find("  \u25c7 greet \u2192 {\"greeting\":\"hello, world!\"}\n"), std::string::npos) << first.out;
  EXPECT_TRUE(first.out.ends_with("  done \u2014 flow is pure end to end\n")) << first.out;

  // What the text points a person to: each pattern matches shipped files.
  auto matching = [&](const std::string& folder, std::string_view prefix, std::vector<std::string_view> endings) {
    // Collects paths relative to the checkout, which is the form inCheckout needs. A folder that
    // cannot be listed gives an empty result and no error here, so the callers check that what
    // they need was found.
    std::vector<std::string> found;
    auto entries = qvl::base::ReadDir(qvl::base::Join(checkout, folder));
    for (const auto& e : entries.value_or(std::vector<qvl::base::DirEntry>{})) {
      for (std::string_view end : endings) {
        if (e.name.starts_with(prefix) && e.name.ends_with(end)) found.push_back(folder + "/" + e.name);
      }
    }
    return found;
  };
  for (std::string_view named : {"src/core/examples/*.flow.json|yaml", "docs/EXECUTION_MODEL.md",
                                 "examples/*.policy.yaml", "examples/hello.flow.yaml"}) {
    // The patterns are searched for as literal text, star and bar included; this checks the
    // wording of the usage page, and the lookups below check the files behind it.
    EXPECT_NE(usage.find(named), std::string::npos) << named;
  }
  EXPECT_TRUE(qvl::base::ReadFile(qvl::base::Join(checkout, "docs/EXECUTION_MODEL.md")).has_value());
  const auto flows_json = matching("src/core/examples", "", {".flow.json"});
  const auto flows_yaml = matching("src/core/examples", "", {".flow.yaml"});
  const auto policies = matching("examples", "", {".policy.yaml"});
  EXPECT_FALSE(flows_json.empty());
  EXPECT_FALSE(flows_yaml.empty());
  // The two lines above only record a failure, but here the test stops: with no policies the loop
  // over them would pass without planning anything.
  ASSERT_FALSE(policies.empty());

  std::vector<std::string> flows = matching("examples", "", {".flow.yaml"});
  flows.insert(flows.end(), flows_json.begin(), flows_json.end());
  flows.insert(flows.end(), flows_yaml.begin(), flows_yaml.end());
  // Goes over whatever the folders hold, so a new example is covered as soon as it is added. It
  // must validate, pass its own block tests and run with exit code 0.
  for (const std::string& f : flows) {
    auto v = inCheckout({"qvl", "validate", f});
    EXPECT_EQ(v.exit_code, 0) << f << ": " << v.err;
    auto t = inCheckout({"qvl", "test", f});
    EXPECT_EQ(t.exit_code, 0) << f << ": " << t.out << t.err;
    auto r = inCheckout({"qvl", "run", f});
    EXPECT_EQ(r.exit_code, 0) << f << ": " << r.err;
    // Two endings are right for an example: the run reached the end, or it met an effect block,
    // which is printed with the filled diamond. Output with neither means the run broke off
    // without saying why.
    EXPECT_TRUE(r.out.ends_with("done \u2014 flow is pure end to end\n") || r.out.find("\u25c6 ") != std::string::npos)
        << f << ": " << r.out;
  }
  // A policy table of the examples is named after the flow it rules, or
  // rules the release flow: either way it plans without a dead rule.
  for (const std::string& p : policies) {
    auto r = inCheckout({"qvl", "plan", "-policy", p, "examples/release.flow.yaml"});
    EXPECT_EQ(r.exit_code, 0) << p << ": " << r.err;
    EXPECT_NE(r.out.find("\u25c6 effect  announce \u2014 "), std::string::npos) << p << ": " << r.out;
  }
  // Approval by policy does not make the effect happen: repo.push is set to run, the tag block is
  // reported as approved, and the run stops there all the same.
  auto ran = inCheckout({"qvl", "run", "-policy", "examples/release.policy.yaml", "examples/release.flow.yaml"});
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_TRUE(ran.out.ends_with("  \u25c6 tag \u2014 approved (policy: repo.push=run) \u2014 v0 has no effect lane, "
                                "stopping\n"))
      << ran.out;
  // Planning with a lanes file adds where each effect goes. The expected line must name both the
  // lane and the host, since this is how a person sees that data leaves the machine.
  auto lanes = inCheckout({"qvl", "plan", "-lanes", "examples/home.lanes.yaml", "src/core/examples/triage.flow.yaml"});
  EXPECT_EQ(lanes.exit_code, 0) << lanes.err;
  EXPECT_NE(lanes.out.find("lane: tracker.write \u2192 tracker \u2014 LEAVES THIS MACHINE (tracker.example.com)"),
            std::string::npos)
      << lanes.out;
}

// A flow of n blocks: "chain" feeds each block from the one before it (by
// name and type, among thousands of outputs of the same types); "fanout"
// feeds every block from the first; "ambiguous" offers n texts and asks for
// one by type alone.
std::string BigFlow(std::string_view shape, int n) {
  // Builds the JSON by hand, one block after another. In the strings passed to fmt::format,
  // doubled braces stand for single ones; the plain raw strings below use single braces.
  // BigFlow("chain", 2) gives b0 with output v0 of type T0, then b1 with input v0 of type T0 and
  // output v1 of type T1.
  std::string f = fmt::format(R"({{"name":"{}","blocks":[)", shape);
  for (int i = 0; i < n; ++i) {
    if (i > 0) f += ",";
    std::string in;
    std::string out;
    if (shape == "chain") {
      // With just seven type names, 20,000 blocks give about 2,857 outputs of each type, so a type
      // alone cannot pick the producer. Block 8, for example, puts out v8 of type T1 and asks for
      // v7 of type T0, a type that v0 also has.
      out = fmt::format(R"({{"name":"v{}","type":"T{}"}})", i, i % 7);
      if (i > 0) in = fmt::format(R"(,"in":[{{"name":"v{}","type":"T{}","required":true}}])", i - 1, (i - 1) % 7);
    } else if (shape == "fanout") {
      // The first block alone puts out the seed and has no input; each later one reads it and puts
      // out a text nobody uses. One producer thus serves n - 1 consumers.
      out = i == 0 ? R"({"name":"seed","type":"Seed"})" : fmt::format(R"({{"name":"t{}","type":"string"}})", i);
      if (i > 0) in = R"(,"in":[{"name":"seed","type":"Seed","required":true}])";
    } else {
      out = fmt::format(R"({{"name":"t{}","type":"string"}})", i);
      // The last block asks for brief, a name no output carries, so only the type string is left
      // to match. With n = 20000 the 19,999 earlier outputs all fit; the block's own output is not
      // a candidate.
      if (i == n - 1) in = R"(,"in":[{"name":"brief","type":"string","required":true}])";
    }
    // The input part brings its own leading comma, so a block without inputs leaves it empty and
    // the JSON stays valid.
    f += fmt::format(R"({{"name":"b{}","kind":"deterministic","blade":"pure"{},"out":[{}]}})", i, in, out);
  }
  return f + "]}";
}

// Plans of 20,000 blocks come back in about the time their laws take, not
// in the seconds a walk over every earlier block cost; an ambiguity names
// a bounded number of its candidates.
TEST_F(FlowsCli, LargeFlowsPlanInAboutTheTimeTheyValidate) {
  using Clock = std::chrono::steady_clock;
  for (std::string_view shape : {"chain", "fanout"}) {
    const std::string flow = Write(std::string(shape) + ".flow.json", BigFlow(shape, 20000));
    // The three clock readings take in the start of each process and the reading of the file,
    // which both commands share. A steady clock is used so that a change of the system time cannot
    // distort the difference.
    const auto t0 = Clock::now();
    auto v = Qvl({"validate", flow});
    const auto t1 = Clock::now();
    auto p = Qvl({"plan", flow});
    const auto t2 = Clock::now();
    ASSERT_EQ(v.exit_code, 0) << v.err;
    ASSERT_EQ(p.exit_code, 0) << p.err.substr(0, 400);
    size_t steps = 0;
    // Counts the lines of pure steps by their mark. Starting the next search at at + 1 moves past
    // the match just found; without it the loop would find the same one forever.
    for (size_t at = p.out.find("\u25c7 pure"); at != std::string::npos; at = p.out.find("\u25c7 pure", at + 1)) {
      ++steps;
    }
    EXPECT_EQ(steps, 20000u) << shape;
    // Comparing with validate on the same machine makes the limit follow the machine's speed, and
    // the fixed 3,000 ms absorb noise when validate is quick. If validate takes 200 ms, plan has
    // to finish in under 5,000 ms.
    const auto validate_ms = std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count();
    const auto plan_ms = std::chrono::duration_cast<std::chrono::milliseconds>(t2 - t1).count();
    // The walk over all earlier producers took 13 s and more here; an
    // indexed plan takes a small multiple of validate.
    EXPECT_LT(plan_ms, 10 * validate_ms + 3000) << shape << ": validate " << validate_ms << " ms, plan " << plan_ms
                                                << " ms";
  }
  // A record's values are read, judged and run in time that grows with
  // their number: four times the values take about four times as long, where
  // a search per value took sixteen times and minutes at this size.
  const auto wide_flow = [&](int n) {
    // One const block whose value o is a record of n numbers. For n = 2 the record is
    // {"k0":0,"k1":1}, and the closing text then ends o, value, args, body and the block before
    // the list and the flow.
    std::string wide = R"({"name":"wide","blocks":[{"name":"a","kind":"deterministic","blade":"pure",)"
                       R"("out":[{"name":"o","type":"Wide"}],"body":{"builtin":"const","args":{"value":{"o":{)";
    for (int i = 0; i < n; ++i) wide += fmt::format(R"({}"k{}":{})", i == 0 ? "" : ",", i, i);
    wide += "}}}}}]}";
    return Write("wide" + std::to_string(n) + ".flow.json", wide);
  };
  const auto timed_run = [&](const std::string& flow, int n) {
    // Times validate and run together, so slowness in either reading or running the record shows
    // up in the one number.
    const auto w0 = Clock::now();
    auto wv = Qvl({"validate", flow});
    auto wr = Qvl({"run", flow});
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - w0).count();
    EXPECT_EQ(wv.exit_code, 0) << wv.err;
    EXPECT_EQ(wr.exit_code, 0) << wr.err.substr(0, 300);
    // The last pair, "k24999":24999 for 25,000 values, has to appear in the output; a run that was
    // fast because it dropped values would not pass.
    const std::string last = fmt::format(R"("k{}":{})", n - 1, n - 1);
    EXPECT_NE(wr.out.find(last), std::string::npos) << last;
    return ms;
  };
  // Both files are written before any timing starts, so the cost of building the large text does
  // not count.
  const std::string small_flow = wide_flow(25000);
  const std::string large_flow = wide_flow(100000);
  const auto small_ms = timed_run(small_flow, 25000);
  const auto large_ms = timed_run(large_flow, 100000);
  // The factor 10 lies between growth in step and growth by the square. If the small run takes 500
  // ms the limit is 7,000 ms: four times as long is 2,000 ms and passes, sixteen times is 8,000 ms
  // and fails.
  EXPECT_LT(large_ms, 10 * small_ms + 2000) << "25,000 values: " << small_ms << " ms, 100,000: " << large_ms << " ms";

  auto a = Qvl({"plan", Write("ambiguous.flow.json", BigFlow("ambiguous", 20000))});
  EXPECT_EQ(a.exit_code, 1);
  // Checked before the exact text, so a message that listed all the candidates would fail with its
  // first 300 characters and not flood the log. Ten candidates are named, which leaves 19,999 - 10
  // = 19,989 for the count.
  ASSERT_LT(a.err.size(), 1000u) << a.err.substr(0, 300);
  EXPECT_EQ(a.err,
            "qvl: unresolved seams:\n  b19999.brief: ambiguous seam: 19999 outputs of type string (b0.t0, b1.t1, "
            "b2.t2, b3.t3, b4.t4, b5.t5, b6.t6, b7.t7, b8.t8, b9.t9, … and 19989 more) — rename one for an exact "
            "name+type match\n");
}

// Hostile documents are refused in the document's terms: how deep is too
// deep, which number is out of range, never the reader that found it.
TEST_F(FlowsCli, RefusalsSayWhatIsWrongInTheDocumentsTerms) {
  const std::string head = "name: x\nblocks:\n  - name: a\n    kind: deterministic\n    blade: pure\n"
                           "    out: [{name: o, type: t}]\n";
  const std::string json_head =
      R"({"name":"x","blocks":[{"name":"a","kind":"deterministic","blade":"pure","out":[{"name":"o","type":"t"}],)"
      R"("body":{"builtin":"const","args":{"value":{"o":)";
  struct Case {
    std::string file, doc, want;
  };
  const Case cases[] = {
      {"deep.flow.yaml",
       head + "    body: {builtin: const, args: {value: {o: " + std::string(1000, '[') + std::string(1000, ']') +
           "}}}\n",
       "deep.flow.yaml: yaml: line 7, column 2046: nested too deep"},
      {"deep.flow.json", json_head + std::string(20000, '[') + std::string(20000, ']') + "}}}}]}",
       "flow does not parse: json: nested too deep: '[' past 10000 levels"},
      {"big.flow.yaml", head + "    body: {builtin: const, args: {value: {o: 1e999999}}}\n",
       "flow does not parse: yaml: line 7, column 46: number 1e999999 is out of range"},
      {"big.flow.json", json_head + "1e999999}}}}]}", "flow does not parse: json: number 1e999999 is out of range"},
  };
  // Only validate is used, since each of these documents has to be refused while it is read,
  // before any block could run.
  for (const Case& c : cases) {
    auto r = Qvl({"validate", Write(c.file, c.doc)});
    EXPECT_EQ(r.exit_code, 1) << c.file;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.file << ": " << r.err.substr(0, 300);
    // Names of the parser and of types inside the program mean nothing to the person who wrote the
    // document, so none of them may appear in the message.
    for (std::string_view named : {"yaml-cpp", "Go value", "Go struct", "float64"}) {
      EXPECT_EQ(r.err.find(named), std::string::npos) << c.file << ": " << r.err.substr(0, 300);
    }
  }
  // A policy table too.
  const std::string nested = std::string(800, '[') + std::string(800, ']');
  auto p = Qvl({"plan", "-policy", Write("p.policy.yaml", "rules: {net.http: " + nested + "}\n"),
                Write("g.flow.yaml", kGreet)});
  EXPECT_EQ(p.exit_code, 1);
  EXPECT_NE(p.err.find("nested too deep"), std::string::npos) << p.err.substr(0, 300);
  EXPECT_EQ(p.err.find("yaml-cpp"), std::string::npos) << p.err.substr(0, 300);
}

TEST_F(FlowsCli, GraphPipes) {
  // The demo graph is the common input: the words below read it from standard input, as they would
  // in a shell pipe.
  auto demo = Qvl({"demo"});
  ASSERT_EQ(demo.exit_code, 0);
  ASSERT_TRUE(demo.out.starts_with("{\n  \"id\": \"quote-pipeline\",\n"));

  auto hash = Qvl({"hash"}, demo.out);
  EXPECT_EQ(hash.exit_code, 0) << hash.err;
  auto hashes = qvl::base::Unmarshal(hash.out);
  ASSERT_TRUE(hashes.has_value());
  EXPECT_EQ(hashes->size(), 8u);
  std::string last;
  for (const auto& [name, member] : hashes->items()) {
    EXPECT_GT(name, last);  // ascending ids
    last = name;
    EXPECT_EQ(member.as_string().rfind("sha256:", 0), 0u);
    // The prefix "sha256:" has 7 characters, and the 32 bytes of the digest take 64 hexadecimal
    // digits.
    EXPECT_EQ(member.as_string().size(), 7u + 64u);
  }
  // Hashing is stable from one process to the next.
  EXPECT_EQ(Qvl({"hash"}, demo.out).out, hash.out);

  auto resolve = Qvl({"resolve"}, demo.out);
  EXPECT_EQ(resolve.exit_code, 0) << resolve.err;
  auto wirings = qvl::base::Unmarshal(resolve.out);
  ASSERT_TRUE(wirings.has_value());
  // The same count as the hashes, so a graph that gains or loses a block changes both numbers.
  EXPECT_EQ(wirings->size(), 8u);

  auto cache = Qvl({"cache"}, demo.out);
  EXPECT_EQ(cache.exit_code, 0) << cache.err;
  EXPECT_NE(cache.out.find("\"verdict\": \"memo\""), std::string::npos);

  // Has to come before privacy, which reads the lanes file from this folder. The golden it is
  // compared with was written by the same command, so the check is that both ways of producing the
  // answer agree byte for byte.
  ASSERT_EQ(Qvl({"fixtures", "-dir", home_ + "/fx"}).exit_code, 0);
  auto privacy = Qvl({"privacy", "-lanes", home_ + "/fx/lanes.json"}, demo.out);
  EXPECT_EQ(privacy.exit_code, 0) << privacy.err;
  EXPECT_EQ(privacy.out, qvl::base::ReadFile(home_ + "/fx/quote-pipeline.privacy.json").value_or(""));

  for (const char* w : {"resolve", "hash", "cache", "privacy"}) {
    auto r = Qvl({w});
    EXPECT_EQ(r.exit_code, 1) << w;
    EXPECT_EQ(r.err, "qvl: graph does not parse: EOF\n") << w;
  }
}

// An answer that stays in the program's buffer is not an answer: with
// standard output full, each word that prints a graph's JSON fails with
// the engine's one line, whatever the size of what it had to say.
TEST_F(FlowsCli, GraphAnswersThatCannotBeWrittenFail) {
  auto demo = Qvl({"demo"});
  ASSERT_EQ(demo.exit_code, 0);
  for (const char* w : {"demo", "hash", "resolve", "cache", "privacy"}) {
    qvl::proc::Command cmd;
    // The shell does the redirection, because only standard output is to be full while standard
    // error is still captured. The binary and the word are passed as $0 and $1 after the script,
    // so a path with spaces or quotes needs no escaping. On Linux each write to /dev/full fails as
    // on a full disk.
    cmd.argv = {"/bin/sh", "-c", "\"$0\" \"$1\" >/dev/full", qvl::base::BuiltPath("QVL_BIN_DIR") + "/qvl", w};
    cmd.env = std::vector<std::string>{"HOME=" + home_, "PATH=/usr/bin:/bin"};
    cmd.stdin_data = demo.out;
    cmd.timeout = std::chrono::seconds(60);
    auto r = qvl::e2e::RunOrFail(cmd);
    EXPECT_EQ(r.exit_code, 1) << w;
    EXPECT_EQ(r.err, "qvl: write: I/O error\n") << w;
  }
}

// The rule each golden decide case must end in, written out from the rule book.
const std::map<std::string, std::string>& DecideRules() {
  // Each value joins outcome and rule with a space, the form the test builds from the golden. Most
  // "ask ask" rows are questions no rule settled. The rows also fix precedence: full mode still
  // allows send when offline, but pay and public are denied. The map is built on first use and not
  // destroyed at exit, so references to it stay valid.
  static const auto* m = new std::map<std::string, std::string>{
      {"default mode read", "allow mode.check"},
      {"default mode write", "allow mode.check"},
      {"default mode send", "ask ask"},
      {"default mode pay", "ask ask"},
      {"default mode public", "ask ask"},
      {"mode full read", "allow mode.full"},
      {"mode full write", "allow mode.full"},
      {"mode full send", "allow mode.full"},
      {"mode full pay", "ask ask"},
      {"mode full public", "ask ask"},
      {"mode check read", "allow mode.check"},
      {"mode check write", "allow mode.check"},
      {"mode check send", "ask ask"},
      {"mode check pay", "ask ask"},
      {"mode check public", "ask ask"},
      {"mode approve read", "allow mode.approve"},
      {"mode approve write", "ask ask"},
      {"mode approve send", "ask ask"},
      {"mode approve pay", "ask ask"},
      {"mode approve public", "ask ask"},
      {"mode off read", "allow mode.off.read"},
      {"mode off write", "deny mode.off"},
      {"mode off send", "deny mode.off"},
      {"mode off pay", "deny mode.off"},
      {"mode off public", "deny mode.off"},
      {"offline check read", "allow mode.check"},
      {"offline full read", "allow mode.full"},
      {"offline check write", "allow mode.check"},
      {"offline full write", "allow mode.full"},
      {"offline check send", "deny offline"},
      {"offline full send", "allow mode.full"},
      {"offline check pay", "deny offline"},
      {"offline full pay", "deny offline"},
      {"offline check public", "deny offline"},
      {"offline full public", "deny offline"},
      {"reading off read", "deny reading.off"},
      {"reading off write", "allow mode.full"},
      {"session grant answers the same step", "allow grant.session"},
      {"session grant does not cross to another session", "ask ask"},
      {"session grant expires", "ask ask"},
      {"always grant answers another session", "allow grant.always"},
      {"always grant expires", "ask ask"},
      {"grant covers a lower rung", "allow grant.always"},
      {"grant does not cover a higher rung", "ask ask"},
      {"grant does not cover another target", "ask ask"},
      {"deny is remembered in the session", "deny grant.deny"},
      {"deny wins over an allow", "deny grant.deny"},
      {"deny does not cross to another session", "ask ask"},
      {"grant answers offline", "allow grant.session"},
      {"off mode ignores grants", "deny mode.off"},
      {"unknown risk", "deny unlawful"},
      {"unknown asker", "deny unlawful"},
      {"unknown action", "deny unlawful"},
      {"empty target", "deny unlawful"},
      {"unknown mode", "deny unlawful"},
      {"question without a place", "ask ask"},
  };
  return *m;
}

TEST_F(FlowsCli, FixturesAreByteStableAndHoldTheLadder) {
  const std::string dir = home_ + "/golden";
  auto r = Qvl({"fixtures", "-dir", dir});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "block fixtures written to " + dir + "\n");
  const auto first = Files(dir);
  EXPECT_EQ(first.size(), 23u);
  // Writes over the same folder, this time with the kind named. An equal snapshot shows both that
  // blocks is the default and that a second run changes no byte.
  ASSERT_EQ(Qvl({"fixtures", "-kind", "blocks", "-dir", dir}).exit_code, 0);
  EXPECT_EQ(Files(dir), first);

  r = Qvl({"fixtures", "-dir", dir, "-kind", "flows"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "qvl: fixtures: unknown -kind \"flows\" (want blocks)\n");
  r = Qvl({"fixtures"});
  EXPECT_EQ(r.err, "qvl: fixtures: -dir is required\n");

  auto golden = qvl::base::Unmarshal(first.at("approve.json"));
  ASSERT_TRUE(golden.has_value());
  const Json& decide = (*golden)["decide"];
  // Together with the name lookup in the loop this ties the golden to the table: a case added to
  // one side alone changes the size or has no rule to be found.
  ASSERT_EQ(decide.size(), DecideRules().size());
  for (const Json& c : decide.as_array()) {
    const std::string name = c["name"].as_string();
    ASSERT_TRUE(DecideRules().contains(name)) << name;
    EXPECT_EQ(c["verdict"]["outcome"].as_string() + " " + c["verdict"]["rule"].as_string(),
              DecideRules().at(name))
        << name;
    EXPECT_TRUE(c["grants"].is_array()) << name;
  }
  const Json& apply = (*golden)["apply"];
  ASSERT_EQ(apply.size(), 30u);
  for (const Json& c : apply.as_array()) {
    const std::string name = c["name"].as_string();
    const std::string answer = c["answer"].as_string();
    const std::string rung = c["request"]["risk"].as_string();
    // Works out the expected rule from the answer. session gives answer.session, while maybe is no
    // answer the rule book knows and gives unlawful. always is capped for the two highest rungs:
    // with pay the rule is answer.always.capped, with read it stays answer.always.
    std::string want = answer == "maybe" ? "unlawful" : "answer." + answer;
    if (answer == "always" && (rung == "pay" || rung == "public")) want = "answer.always.capped";
    EXPECT_EQ(c["verdict"]["rule"], want) << name;
    // These three answers must leave a grant to be remembered, and deny is among them because a
    // refusal is remembered too. A capped always still leaves one; an answer outside the three,
    // such as maybe, must leave none.
    const bool lasting = answer == "session" || answer == "always" || answer == "deny";
    EXPECT_EQ(c["grant"].is_object(), lasting) << name;
  }
  const Json& words = (*golden)["words"];
  ASSERT_EQ(words.size(), 15u);
  // Picks the first, one middle and the last entry, so the order of the list is part of what is
  // checked.
  EXPECT_EQ(words[0]["words"], "expired");
  EXPECT_EQ(words[8]["words"], "expires in 1 hour");
  EXPECT_EQ(words[14]["words"], "expires in 30 days");
  EXPECT_EQ((*golden)["expired"]["rule"], "ask.expired");

  // A folder that is a file: nothing is written.
  const std::string taken = Write("taken", "x");
  // The path exists as a plain file, so no folder can be made there. The command has to fail and
  // must not print the line that reports success.
  r = Qvl({"fixtures", "-dir", taken});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.find("block fixtures written"), std::string::npos);
}

}  // namespace
