/*
 * Drives the command line in process and compares exit codes and both output texts, many of them
 * to the letter. A CliTest case writes its input files through Write into its own temporary
 * directory and runs the engine through Call, which puts string streams in place of the standard
 * ones. Graph cases feed the output of `demo` to the other graph words, so they also check that
 * the two fit together. The JSONWriter cases call the encoder and the writer directly. The cases
 * on a full output open /dev/full and need a system that has it.
 */
#include "core/cli/cli.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <istream>
#include <sstream>

#include "core/schema/test_support.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/base/version.hpp"
#include "platform/testutil/endless.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::cli {
namespace {

// The "<&>" in the name makes the output of `run` show the escaped forms of the three characters.
const std::string kGreet = schema::testing::GatedFlow(R"({"name": "Ada <&>"})");

// One block whose value is n = 2, with three tests: "two" passes, "three" expects 3 and fails, and
// "again" expects 2.0 and passes, as numbers are compared by value and not by spelling.
constexpr std::string_view kPureYAML = R"(name: pure
blocks:
  - name: n
    kind: deterministic
    blade: pure
    out: [{name: n, type: number}]
    body: {builtin: const, args: {value: {n: 2}}}
    tests:
      - {name: two, in: {}, expect: {n: 2}}
      - {name: three, in: {}, expect: {n: 3}}
      - {name: again, in: {}, expect: {n: 2.0}}
)";

// A model draft, then a template over it: its memo is unsettled.
const std::string kDraft = schema::testing::ReplyFlow(R"(
    {"name": "format", "kind": "deterministic", "blade": "pure",
     "in": [{"name": "draft", "type": "Draft", "required": true}, {"name": "sig", "type": "Signature", "required": true}],
     "out": [{"name": "message", "type": "string"}],
     "body": {"builtin": "template", "args": {"template": "{draft}"}}})");

// GoogleTest builds a new fixture object for each TEST_F, so a case starts with a directory of its
// own and may reuse file names such as greet.flow.json.
class CliTest : public ::testing::Test {
 protected:

  // Returns the full path, so a call can stand inside a list of words. The check is an EXPECT
  // because an ASSERT returns without a value and would not compile in this function.
  std::string Write(const std::string& name, std::string_view body) {
    const std::string path = base::Join(dir_, name);
    EXPECT_TRUE(base::WriteFileAtomic(path, body, 0644).has_value());
    return path;
  }

  struct Out {
    int code;
    std::string out;
    std::string err;
  };
  // Runs one command line with fresh streams, so no text carries over between calls. An empty
  // `name` reaches Run's own fallback.
  Out Call(std::vector<std::string> words, std::string_view stdin_data = "", std::string_view name = "qvl") {
    std::istringstream in{std::string(stdin_data)};
    std::ostringstream out;
    std::ostringstream err;
    const int code = cli::Run(name, words, in, out, err);
    return {code, out.str(), err.str()};
  }

  // Has to stand before `dir_`: members are initialised in the order of their declaration, and
  // `dir_` reads temp_.path().
  qvl::testutil::TempDir temp_{"qvl-cli-"};
  std::string dir_ = temp_.path();
};

TEST_F(CliTest, DispatchAndExitCodes) {
  const std::string usage = Usage("qvl");
  // No words at all: the usage text on the error stream and code 2. The help words further down
  // send the same text to the output with code 0.
  auto r = Call({});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, usage);

  for (const char* w : {"-V", "version", "-version", "--version"}) {
    // The empty program name checks the fallback to "qvl", and "extra" checks that later words are
    // ignored.
    r = Call({w, "extra"}, "", "");
    EXPECT_EQ(r.code, 0) << w;
    EXPECT_EQ(r.out, fmt::format("qvl {}\n", base::BuildID())) << w;
    EXPECT_EQ(r.err, "");
  }
  for (const char* w : {"-h", "help", "-help", "--help"}) {
    r = Call({w});
    EXPECT_EQ(r.code, 0) << w;
    EXPECT_EQ(r.out, usage);
    EXPECT_EQ(r.err, "");
  }
  // The name "eng" has to show in the message and throughout the usage text behind it.
  r = Call({"-v"}, "", "eng");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "eng: unknown command \"-v\"\n\n" + Usage("eng"));
  // Words are matched with their case, so the capital makes this one unknown.
  r = Call({"Validate"});
  EXPECT_EQ(r.code, 2);
}

TEST_F(CliTest, UsageText) {
  const std::string u = Usage("qvl");
  const auto lines = base::Split(u, "\n");
  ASSERT_EQ(lines.size(), 40u);  // 39 lines and the empty text after the last newline
  EXPECT_EQ(lines[0], fmt::format("qvl \u2014 the Quorvel engine v0 ({})", base::BuildID()));
  EXPECT_EQ(lines[5], "  qvl validate <flow>         check the flow against the v0 laws");
  EXPECT_EQ(lines[7], "                             print the wiring plan; every effect step carries");
  // Indexes count from zero: lines[38] is the 39th and last line that has text, and lines[39] is
  // the empty piece.
  EXPECT_EQ(lines[37], "pair demo:   qvl demo | qvl resolve");
  EXPECT_EQ(lines[38], "hashes:      qvl demo | qvl hash");
  // Every line fits an 80-column terminal.
  for (const std::string& line : lines) EXPECT_LE(base::RuneCount(line), 80u) << line;
  EXPECT_EQ(Usage(""), u);
}

TEST_F(CliTest, ValidateAndTheBlockGraphHint) {
  auto r = Call({"validate", Write("greet.flow.json", kGreet)});
  EXPECT_EQ(r.code, 0);
  // The four blocks are who, hello, send and after, as the plan cases show.
  EXPECT_EQ(r.out, "ok: greet \u2014 4 blocks, laws hold\n");

  // A saved demo graph is not a flow, whatever the file is called.
  auto demo = Call({"demo"});
  ASSERT_EQ(demo.code, 0);
  const std::string graph = Write("graph.flow.json", demo.out);
  r = Call({"validate", graph});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // The parser's message comes first and the hint is added behind it. Start and end are compared
  // apart, which leaves open which field the parser meets first.
  EXPECT_TRUE(r.err.starts_with("qvl: flow does not parse: json: unknown field ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n  " + graph +
                              " is a BLOCK GRAPH (the shape `qvl demo` prints), not a flow \u2014\n"
                              "  graphs pair with `qvl resolve` (try: qvl demo | qvl resolve);\n"
                              "  flows for validate/plan/run live in src/core/examples/*.flow.*\n"))
      << r.err;

  // The same graph in YAML gets the parser's message alone.
  r = Call({"validate", Write("graph.yaml", "id: g\nroot: a\nblocks: []\n")});
  EXPECT_EQ(r.code, 1);
  // The hint depends on the bytes reading as JSON, and these do not.
  EXPECT_EQ(r.err.find("BLOCK GRAPH"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.starts_with("qvl: flow does not parse: ")) << r.err;

  // These messages are compared whole. In the `plan` entry the flag stands behind the file, where
  // it is no longer read as a flag, so three words reach the flow loader. The last entry breaks
  // two laws and expects both, one to a line.
  struct Case {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"validate"}, "qvl: expected exactly one flow file\n"},
      {{"test", "a", "b"}, "qvl: expected exactly one flow file\n"},
      {{"plan", Write("p.flow.json", kGreet), "-policy", "x"}, "qvl: expected exactly one flow file\n"},
      {{"validate", Write("bad.flow.json", R"({"name": "", "blocks": []})")},
       "qvl: flow violates the v0 laws:\n  flow: name is required\n  flow: at least one block is required\n"},
  };
  for (const auto& c : cases) {
    r = Call(c.words);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  r = Call({"validate", base::Join(dir_, "missing.json")});
  EXPECT_EQ(r.code, 1);
  // The rest of the message belongs to the file reader, so the test asks for no more than the
  // file's name.
  EXPECT_NE(r.err.find("missing.json"), std::string::npos) << r.err;
}

// The two pure steps in front of the gate. They have no cache line because a settled memo prints
// none.
constexpr std::string_view kGreetPlanHead =
    "plan: greet\n"
    "  \u25c7 pure    who\n"
    "  \u25c7 pure    hello\n"
    "             name \u2190 who.name : string\n";

TEST_F(CliTest, PlanPrintsStepsWiringDecisionsAndLanes) {
  const std::string flow = Write("greet.flow.json", kGreet);
  auto r = Call({"plan", flow});
  EXPECT_EQ(r.code, 0) << r.err;
  // `after` is listed behind the gate with its input matched to send.receipt: a plan covers the
  // whole flow, while `run` stops at `send`. Without a lane table there are no lane lines.
  EXPECT_EQ(r.out, std::string(kGreetPlanHead) +
                       "  \u25c6 effect  send \u2014 gated: effect requires approval\n"
                       "             text \u2190 hello.text : string\n"
                       "             cache: attempt \u2014 effect: not a fact \u2014 only the idempotent attempt "
                       "may be replayed\n"
                       "  \u25c7 pure    after\n"
                       "             receipt \u2190 send.receipt : Receipt\n");

  // A table with no lanes: every need has a NO LANE line.
  r = Call({"plan", "-lanes", Write("none.json", R"({"name": "none", "lanes": []})"), flow});
  EXPECT_EQ(r.code, 0) << r.err;
  // An empty table is not the same as no table: the call above it printed no lane line, this one
  // prints NO LANE.
  EXPECT_NE(r.out.find("             lane: net.http \u2014 NO LANE: no lane covers this need\n"), std::string::npos)
      << r.out;

  // Placed needs: on the machine, or leaving it.
  r = Call({"plan", "--lanes=" + Write("t.yaml", "name: t\nlanes:\n  - {id: web, effects: [net.http], egress: true, "
                                                 "where: the internet}\n"),
            flow});
  // The table came in as "--lanes=path" and as YAML, so this call covers that flag form and that
  // format as well.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("             lane: net.http \u2192 web \u2014 LEAVES THIS MACHINE (the internet)\n"),
            std::string::npos)
      << r.out;
  r = Call({"plan", "-lanes", Write("home.json", R"({"lanes": [{"id": "box", "effects": ["net.http"]}]})"), flow});
  // The table states no egress for "box", and the need then counts as staying on the machine.
  EXPECT_NE(r.out.find("             lane: net.http \u2192 box \u2014 stays on this machine\n"), std::string::npos)
      << r.out;

  // The policy is read when its flag stands before the file.
  r = Call({"plan", "-policy", Write("p.json", R"({"name": "p", "rules": {"net.http": "run"}})"), flow});
  EXPECT_EQ(r.code, 0) << r.err;
  // The rule turns the decision from gated to run, and the reason names the rule that did it.
  EXPECT_NE(r.out.find("  \u25c6 effect  send \u2014 run: policy: net.http=run\n"), std::string::npos) << r.out;
}

TEST_F(CliTest, PlanFailuresKeepWhatWasPrinted) {
  // Unresolved seams: the whole plan, then the failure. A pure step over a
  // model draft prints its unsettled memo.
  auto r = Call({"plan", Write("draft.flow.json", kDraft)});
  // The exit code is 1 although the plan was printed; a caller has to go by the code and not by
  // the presence of output.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("             sig : Signature \u2014 UNRESOLVED: no producer output exposes type Signature\n"
                       "             cache: memo \u2014 pure over a non-deterministic value"),
            std::string::npos)
      << r.out;
  // The message names the seam as consumer block and input, here `format` and `sig`.
  EXPECT_TRUE(r.err.starts_with("qvl: unresolved seams:\n  format.sig: ")) << r.err;

  // A dead policy rule ends planning after the first line.
  const std::string flow = Write("greet.flow.json", kGreet);
  // No block of this flow declares sql.read. The table is lawful by itself, so it loads, and the
  // failure comes from planning, after which the head line of the plan is still printed.
  r = Call({"plan", "-policy", Write("dead.json", R"({"name": "d", "rules": {"sql.read": "run"}})"), flow});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "plan: greet\n");
  EXPECT_EQ(r.err, "qvl: policy rules for undeclared capabilities: sql.read (a dead rule is a typo by another name)\n");

  r = Call({"plan", "-policy", Write("bad.json", R"({"name": "b", "rules": {"net.http": "maybe"}})"), flow});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("qvl: policy violates the v0 laws:\n  policy.rules[net.http]: ")) << r.err;
  // The value "maybe" is refused while the policy is loaded, before a plan exists, so not even the
  // head line is out.
  EXPECT_EQ(r.out, "");

  r = Call({"plan", "-lanes", Write("broken.json", R"({"lanes": [{"id": "", "effects": []}]})"), flow});
  EXPECT_EQ(r.code, 1);
  // A lane table that parses but breaks its laws has a message of its own, apart from the parse
  // failures below.
  EXPECT_TRUE(r.err.starts_with("qvl: lane table violates its laws:\n  ")) << r.err;
  r = Call({"plan", "-lanes", Write("broken.yaml", "lanes: [\n"), flow});
  EXPECT_TRUE(r.err.starts_with("qvl: lane table does not parse: ")) << r.err;
  // A capitalised ending is not YAML: the bytes are read as JSON.
  r = Call({"plan", "-lanes", Write("table.YAML", "lanes: []\n"), flow});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("qvl: lane table does not parse: invalid character")) << r.err;
}

TEST_F(CliTest, FlagComplaintsGoToStderrAndFail) {
  const std::string flow = Write("greet.flow.json", kGreet);
  auto r = Call({"plan", "-x", flow});
  EXPECT_EQ(r.code, 1);
  // The list is headed "flow" and not "plan" because `plan` and `run` share one flag set.
  EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -x\nUsage of flow:\n")) << r.err;
  EXPECT_NE(r.err.find("  -policy string\n"), std::string::npos) << r.err;
  // The complaint appears twice: first from the flag set with its flag list, then as the error
  // line that Run writes.
  EXPECT_TRUE(r.err.ends_with("qvl: flag provided but not defined: -x\n")) << r.err;

  r = Call({"privacy", "-h"});
  EXPECT_EQ(r.code, 1);  // a help flag fails the word too
  EXPECT_TRUE(r.err.starts_with("Usage of privacy:\n  -lanes string\n")) << r.err;
  EXPECT_TRUE(r.err.ends_with("qvl: flag: help requested\n")) << r.err;

  // The flag is the last word and has no value to take. Parsing fails before the flow file is
  // looked for, so its absence is not what gets reported.
  r = Call({"run", "-policy"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.ends_with("qvl: flag needs an argument: -policy\n")) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(CliTest, RunStopsAtTheFirstGate) {
  const std::string flow = Write("greet.flow.json", kGreet);
  // The doubled backslashes stand for single ones in the output: values are printed as JSON text
  // with "<", "&" and ">" escaped.
  const std::string values =
      "  \u25c7 who \u2192 {\"name\":\"Ada \\u003c\\u0026\\u003e\"}\n"
      "  \u25c7 hello \u2192 {\"text\":\"Hello Ada \\u003c\\u0026\\u003e!\"}\n";
  auto r = Call({"run", flow});
  EXPECT_EQ(r.code, 0) << r.err;
  // Stopping at a gate is a success with code 0. `after` does not appear, because printing ends at
  // the first step without a value.
  EXPECT_EQ(r.out, values + "  \u25c6 send \u2014 gated: effect requires approval\n");

  r = Call({"run", "-policy", Write("p.yaml", "name: p\nrules:\n  net.http: run\n"), flow});
  EXPECT_EQ(r.code, 0) << r.err;
  // The approval changes the last line alone; the values and the exit code stay as in the gated
  // run.
  EXPECT_EQ(r.out, values + "  \u25c6 send \u2014 approved (policy: net.http=run) \u2014 v0 has no effect lane, stopping\n");

  r = Call({"run", Write("pure.flow.yaml", kPureYAML)});
  EXPECT_EQ(r.code, 0) << r.err;
  // The flow has no effect step, so its one value is followed by the closing line.
  EXPECT_EQ(r.out, "  \u25c7 n \u2192 {\"n\":2}\n  done \u2014 flow is pure end to end\n");

  // A planning failure prints the plan as `plan` does.
  r = Call({"run", Write("draft.flow.json", kDraft)});
  EXPECT_EQ(r.code, 1);
  // The head line shows that the plan was printed and not values, since nothing is executed after
  // a planning failure.
  EXPECT_TRUE(r.out.starts_with("plan: reply\n")) << r.out;

  // An execution failure prints nothing.
  r = Call({"run", Write("broken.flow.json", R"({"name": "t", "blocks": [
      {"name": "t", "kind": "deterministic", "blade": "pure", "out": [{"name": "x", "type": "string"}],
       "body": {"builtin": "template", "args": {"template": "{missing}"}}}]})")});
  // The template asks for "missing", which the block has no input for. Planning does not object,
  // so the failure comes from execution and names the block `t`.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("qvl: t: ")) << r.err;
}

TEST_F(CliTest, TestWordTalliesAndFails) {
  auto r = Call({"test", Write("pure.flow.yaml", kPureYAML)});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "  \u2713 n \u00b7 two\n"
            "  \u2717 n \u00b7 three \u2014 output \"n\": want 3, got 2\n"
            "  \u2713 n \u00b7 again\n"
            "  2 passed, 1 failed of 3\n");
  // The tally stays on standard output while the failure itself goes to the error stream.
  EXPECT_EQ(r.err, "qvl: 1 test(s) failed\n");

  r = Call({"test", Write("greet.flow.json", kGreet)});
  // Nothing to test counts as success.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "  no tests declared\n");
}

TEST_F(CliTest, GraphWords) {
  // `demo` takes no arguments and ignores the one given.
  const auto demo = Call({"demo", "ignored"});
  ASSERT_EQ(demo.code, 0);
  EXPECT_TRUE(demo.out.starts_with("{\n  \"id\": \"quote-pipeline\",\n  \"root\": \"quote.send\",\n")) << demo.out;
  EXPECT_TRUE(demo.out.ends_with("\n}\n"));

  for (const char* w : {"resolve", "hash", "cache", "privacy"}) {
    auto r = Call({w}, demo.out);
    EXPECT_EQ(r.code, 0) << w << ": " << r.err;
    EXPECT_TRUE(r.out.ends_with("\n")) << w;
    // Empty input gets through the reader as no bytes at all, and the decoder then refuses it. The
    // four words give the same text because they read their graph through the same function.
    auto empty = Call({w}, "");
    EXPECT_EQ(empty.code, 1) << w;
    EXPECT_EQ(empty.err, "qvl: graph does not parse: EOF\n") << w;
    EXPECT_EQ(empty.out, "");
  }
  auto hash = Call({"hash"}, demo.out);
  // Hashes are written in ascending order of the block ids, which puts cart.load first.
  EXPECT_TRUE(hash.out.starts_with("{\n  \"cart.load\": \"sha256:")) << hash.out;

  // Whatever follows the first value is ignored; unknown keys are refused.
  auto r = Call({"resolve"}, R"({"id": "g", "root": "a", "blocks": [{"id": "a", "kind": "deterministic",
      "category": "logic", "side": "pure", "cost": {"model": "free"}}]} trailing)");
  EXPECT_EQ(r.code, 0) << r.err;
  // The block has no inputs, so its wiring holds two empty lists.
  EXPECT_EQ(r.out, "[\n  {\n    \"consumer\": \"a\",\n    \"matches\": [],\n    \"gaps\": []\n  }\n]\n");
  // Only as much of the input is read as its first value needs: an input
  // that never ends (/dev/zero, `yes`) is refused at its first byte, and
  // one that goes on for ever after the graph is not read past it.
  struct Endless {
    // Given once, before `fill` repeats without end.
    std::string prefix;
    char fill;
    int code;
    // Left empty where the text is not compared.
    std::string err;
  };
  // The third entry is a whole graph followed by zero bytes and succeeds. The fourth is a list and
  // not a graph, so it is refused; its quoted "]}" must not end the scan early, and the newlines
  // behind it must not keep the reader going.
  const Endless endless[] = {
      {"", '\0', 1, "qvl: graph does not parse: invalid character '\\x00' looking for beginning of value\n"},
      {"", 'y', 1, "qvl: graph does not parse: invalid character 'y' looking for beginning of value\n"},
      {demo.out, '\0', 0, ""},
      {"  [{\"x\": \"]}\"}] ", '\n', 1, ""},
  };
  for (const Endless& e : endless) {
    // Serves as the stream's buffer, so it has to be declared before the stream that points to it.
    qvl::testutil::Endless feed(e.prefix, e.fill);
    std::istream in(&feed);
    std::ostringstream out, err;
    EXPECT_EQ(cli::Run("qvl", {"resolve"}, in, out, err), e.code) << e.prefix.substr(0, 20) << err.str();
    if (!e.err.empty()) EXPECT_EQ(err.str(), e.err);
    // The reader takes chunks of 16384 bytes and stops in the chunk that settles the first value,
    // so it overshoots the prefix by one chunk at most. With an empty prefix a single read takes
    // exactly 16384, which is the limit.
    EXPECT_LE(feed.taken(), e.prefix.size() + 16384) << e.prefix.substr(0, 20);
  }
  r = Call({"cache"}, R"({"id": "g", "colour": "red"})");
  // The graph also lacks a root and blocks, but the unknown key fails the decoding, and the laws
  // are not reached.
  EXPECT_EQ(r.err, "qvl: graph does not parse: json: unknown field \"colour\"\n");

  // A lawless graph is reported before a lane table that does not exist.
  r = Call({"privacy", "-lanes", base::Join(dir_, "nope.json")}, R"({"id": "", "root": "", "blocks": []})");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "qvl: graph violates the v0 laws:\n  graph: id is required\n  graph: root is required\n"
            "  graph: at least one block is required\n");
  r = Call({"privacy", "-lanes", base::Join(dir_, "nope.json")}, demo.out);
  EXPECT_EQ(r.code, 1);
  // The same missing table is now the error, as the graph in front of it is lawful.
  EXPECT_NE(r.err.find("nope.json"), std::string::npos) << r.err;

  // Without -lanes every block with a need is undecided.
  r = Call({"privacy"}, demo.out);
  // Without a lane on offer there is none that a block could leave through.
  EXPECT_EQ(r.out.find("\"status\": \"leaves\""), std::string::npos);
  EXPECT_NE(r.out.find("\"status\": \"undecided\""), std::string::npos);
}

TEST_F(CliTest, FixturesFlags) {
  // The second entry has a wrong kind and no directory, and hears about the directory, which is
  // checked first. The third shows that the kind is compared with its case.
  struct Case {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"fixtures"}, "qvl: fixtures: -dir is required\n"},
      {{"fixtures", "-kind", "flows"}, "qvl: fixtures: -dir is required\n"},
      {{"fixtures", "-dir", dir_ + "/out", "-kind", "Blocks"}, "qvl: fixtures: unknown -kind \"Blocks\" (want blocks)\n"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.words);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  // The refused calls, one of which named this directory, must not have created it.
  EXPECT_FALSE(base::Exists(dir_ + "/out"));
  // Neither "a" nor "a/b" exists yet, so both levels have to be made. The extra word is ignored.
  auto r = Call({"fixtures", "-dir", dir_ + "/a/b", "extra"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "block fixtures written to " + dir_ + "/a/b\n");
  EXPECT_EQ(r.out, "");
}

TEST(JSONWriter, IndentEscapesAndNewline) {
  auto text = EncodeJSON(base::Unmarshal(R"({"a": [], "b": {}, "c": "<&>\u2028", "d": [1.5, 2]})").value());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": \"\\u003c\\u0026\\u003e\\u2028\",\n  \"d\": [\n    1.5,\n    2\n  ]\n}\n");
  // JSON has no form for NaN, so the encoder must return an error and not a text.
  EXPECT_FALSE(EncodeJSON(base::Json(std::nan(""))).has_value());
}

// A file stream buffers what it is given and meets the full disk only when
// the bytes leave, as standard output does when it is redirected to a file.
TEST(JSONWriter, AFullOutputIsAnError) {
  // This Linux device can be opened, but a write to it fails as on a full disk.
  std::ofstream full("/dev/full");
  ASSERT_TRUE(full.is_open());
  // The object is a few bytes long and fits into the stream's buffer, so the failure shows up only
  // because WriteJSON flushes.
  auto wrote = WriteJSON(full, base::Json::object({{"a", 1}}));
  ASSERT_FALSE(wrote.has_value());
  EXPECT_EQ(wrote.error().Message(), "write: I/O error");
}

TEST_F(CliTest, AGraphAnswerThatCannotBeWrittenFails) {
  auto demo = Call({"demo"});
  ASSERT_EQ(demo.code, 0);
  for (const char* w : {"demo", "hash", "resolve", "cache", "privacy"}) {
    // A new input stream for each word, since a word that reads the graph uses it up; `demo`
    // leaves it unread.
    std::istringstream in{demo.out};
    std::ofstream full("/dev/full");
    std::ostringstream err;
    // Covers the words that answer in JSON on the output: a lost answer must give code 1 and not
    // pass for success.
    EXPECT_EQ(cli::Run("qvl", {w}, in, full, err), 1) << w;
    EXPECT_EQ(err.str(), "qvl: write: I/O error\n") << w;
  }
}

}  // namespace
}  // namespace qvl::cli
