/*
 * Exercises the flow executor, the example-test runner and the plain-text writer against flows and
 * blocks written as inline JSON. Most execution tests parse a document, plan it and run the plan
 * through one helper; the pull-failure tests write their plans by hand to reach wirings of their
 * own choosing. Builtin bodies are checked through a block's own example tests, so the comparison
 * of outputs is exercised along with them. Expected messages are compared as whole strings, so the
 * wording and the nesting of prefixes are part of what is fixed here. Two tests over deeply nested
 * modules measure heap use and allocation counts instead of time.
 */
#include "core/run/run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/schema/test_support.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/allocations.hpp"
#include "platform/testutil/heap_peak.hpp"

namespace qvl::run {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using schema::testing::MustParse;

// `doc` must be valid JSON, because the decoded value is dereferenced unchecked. A document that
// is JSON but not a block records a non-fatal failure and gives an empty block, so the calling
// test carries on.
schema::Block MustBlock(std::string_view doc) {
  auto b = schema::FromJSON<schema::Block>(*base::Unmarshal(doc));
  // The streamed message is evaluated only when the expectation fails, so `error()` is not read
  // while a block is present.
  EXPECT_TRUE(b.has_value()) << b.error().Message();
  return b.value_or(schema::Block{});
}

// A planning error is recorded without ending the test, since an ASSERT cannot be used in a
// function that returns a value. `Execute` then still runs whatever plan came back, so later
// failures in the same test may only be consequences of the first.
Executed PlanAndRun(const schema::Flow& flow) {
  plan::Planned p = plan::Build(flow);
  EXPECT_FALSE(p.error.has_value()) << p.error->Message();
  return Execute(flow, p.plan);
}

// The record carries an "extra" key beside "name"; the first test expects it to be gone from the
// values of "who".
const std::string kGatedFlow = schema::testing::GatedFlow(R"({"name": "Ada", "extra": 1})");

TEST(Execute, RunsThePurePrefixAndStopsAtTheGate) {
  Executed x = PlanAndRun(MustParse(kGatedFlow));
  ASSERT_FALSE(x.error.has_value()) << x.error->Message();
  EXPECT_EQ(x.result.gated, "send");
  // "hello" is listed before "who" although its text needs the name that "who" produces: the JSON
  // follows block names, not the order of the steps.
  EXPECT_EQ(base::Marshal(ToJSON(x.result)),
            R"({"flow":"greet","values":{"hello":{"text":"Hello Ada!"},"who":{"name":"Ada"}},"gated":"send"})");
}

TEST(Execute, GatedFirstStepRunsNothing) {
  schema::Flow flow = MustParse(kGatedFlow);
  // Dropping the first two blocks leaves the gated "send" at the front.
  flow.blocks.erase(flow.blocks.begin(), flow.blocks.begin() + 2);
  // Its producers are gone, so its inputs go too; a required input left without a producer would
  // fail at planning and never reach the gate.
  flow.blocks[0].in.clear();
  Executed x = PlanAndRun(flow);
  ASSERT_FALSE(x.error.has_value());
  EXPECT_THAT(x.result.values, IsEmpty());
  EXPECT_EQ(x.result.gated, "send");
}

TEST(Execute, WholePlanHasNoGatedKey) {
  Executed x = PlanAndRun(MustParse(R"({"name": "n", "blocks": [
      {"name": "empty", "kind": "deterministic", "blade": "pure"}]})"));
  ASSERT_FALSE(x.error.has_value());
  // A block with no outputs and no body still counts as having run: it gets an empty record
  // instead of being left out of `values`.
  EXPECT_EQ(base::Marshal(ToJSON(x.result)), R"({"flow":"n","values":{"empty":{}}})");
}

TEST(Execute, StepFailuresKeepWhatRanBefore) {
  struct Case {
    std::string name;
    std::string flow;
    std::string want;
  };
  // These flows all plan without error and fail only when run. The input "a" of the third case is
  // not marked required, so planning lets it stay unwired and the transform body is the first to
  // object.
  const Case cases[] = {
      {"outputs without a body",
       R"({"name": "f", "blocks": [{"name": "b", "kind": "deterministic", "blade": "pure",
           "out": [{"name": "x", "type": "string"}]}]})",
       "b: pure block declares outputs but has no body"},
      {"body leaves a declared output out",
       R"({"name": "f", "blocks": [{"name": "b", "kind": "deterministic", "blade": "pure",
           "out": [{"name": "x", "type": "string"}, {"name": "y", "type": "string"}],
           "body": {"builtin": "const", "args": {"value": {"x": "1"}}}}]})",
       R"(b: body produced no value for declared output "y")"},
      {"transform of an unwired input",
       R"({"name": "f", "blocks": [{"name": "b", "kind": "deterministic", "blade": "pure",
           "in": [{"name": "a", "type": "string"}], "out": [{"name": "x", "type": "string"}],
           "body": {"builtin": "transform", "args": {"map": {"x": "a"}}}}]})",
       R"(b: transform: input "a" not wired)"},
      {"unknown builtin",
       R"({"name": "f", "blocks": [{"name": "b", "kind": "deterministic", "blade": "pure",
           "body": {"builtin": "eval"}}]})",
       R"(b: unknown builtin "eval")"},
  };
  for (const auto& c : cases) {
    // `flow` is parsed afresh for each case, so the block inserted at its front does not pile up.
    // Its output has type K, which no case's input takes, so it leaves the wiring under test
    // alone.
    schema::Flow flow = MustParse(c.flow);
    // A constant first, so the failure comes with a value already computed.
    flow.blocks.insert(flow.blocks.begin(), MustBlock(R"({"name": "k", "kind": "deterministic", "blade": "pure",
        "out": [{"name": "k", "type": "K"}], "body": {"builtin": "const", "args": {"value": {"k": 1}}}})"));
    Executed x = PlanAndRun(flow);
    ASSERT_TRUE(x.error.has_value()) << c.name;
    EXPECT_EQ(x.error->Message(), c.want) << c.name;
    EXPECT_EQ(x.result.flow, "f") << c.name;
    // Only "k" may be present: a failing step leaves no entry of its own, not even for outputs it
    // had computed, such as "x" in the second case.
    EXPECT_THAT(x.result.values, ElementsAre(::testing::Key("k"))) << c.name;
  }
}

// Plans are filled in by hand here, so a step can name a producer, port or field that does not
// exist and the failure comes from `Execute` itself.
TEST(Execute, PullFailures) {
  // "p" emits rec = {"n": 5}. "c" has neither outputs nor a body, so pulling its input "v" is the
  // only thing that can fail in its step.
  schema::Flow flow = MustParse(R"({"name": "f", "blocks": [
      {"name": "p", "kind": "deterministic", "blade": "pure", "out": [{"name": "rec", "type": "R"}],
       "body": {"builtin": "const", "args": {"value": {"rec": {"n": 5}}}}},
      {"name": "c", "kind": "deterministic", "blade": "pure", "in": [{"name": "v", "type": "string"}]}]})");
  struct Case {
    std::string from;
    std::vector<std::string> path;
    std::string want;
  };
  // The first path element names the producer's output port and the rest descend into records.
  // With rec = {"n": 5}, rec.n.c reaches 5 and then asks a number for "c"; rec.m stops at a record
  // that has no "m"; "out" fails at the port itself. "ghost" has no step in the plan, so it has no
  // values to look in.
  const Case cases[] = {
      {"p", {"rec", "n", "c"}, R"(c.v: path rec.n.c: "c" is not a record)"},
      {"p", {"rec", "m"}, R"(c.v: path rec.m: field "m" missing)"},
      {"p", {"out"}, R"(c.v: producer p emitted no output "out")"},
      {"ghost", {"rec"}, "c.v: producer ghost has no values yet"},
  };
  for (const auto& c : cases) {
    plan::Plan plan;
    plan.flow = "f";
    plan.steps.resize(2);
    plan.steps[0].block = "p";
    plan.steps[1].block = "c";
    plan.steps[1].wiring.matches = {{.input = "v", .from = c.from, .path = c.path, .type = "string"}};
    Executed x = Execute(flow, plan);
    ASSERT_TRUE(x.error.has_value()) << c.want;
    EXPECT_EQ(x.error->Message(), c.want);
  }
  // A step whose name matches no block in the flow is an error, not a step to skip.
  plan::Plan stray{.flow = "f", .steps = {}};
  stray.steps.resize(1);
  stray.steps[0].block = "nowhere";
  Executed x = Execute(flow, stray);
  ASSERT_TRUE(x.error.has_value());
  EXPECT_EQ(x.error->Message(), "nowhere: plan step has no block in the flow");

  // A path into a record field delivers the field's value.
  plan::Plan good{.flow = "f", .steps = {}};
  good.steps.resize(2);
  good.steps[0].block = "p";
  good.steps[1].block = "c";
  good.steps[1].wiring.matches = {{.input = "v", .from = "p", .path = {"rec", "n"}, .type = "number"}};
  // `flow` is changed in place, so this part follows the failure cases, which want "c" without
  // outputs. The new output is needed for the pulled value to show up in the result, as only
  // declared outputs are kept.
  flow.blocks[1].out = {{.name = "v", .type = "number", .required = false, .description = "", .fields = {}}};
  // The doubled braces make a one-entry object that maps output "v" to input "v".
  flow.blocks[1].body = schema::Body{.builtin = "transform", .args = {{"map", Json{{"v", "v"}}}}};
  Executed ok = Execute(flow, good);
  ASSERT_FALSE(ok.error.has_value()) << ok.error->Message();
  // Following rec and then n through the wiring delivers 5, which the transform copies to c's
  // output.
  EXPECT_EQ(ok.result.values["c"]["v"], Json(5.0));
}

// Builtin bodies, run through block tests: each case is one test of a block.
TEST(RunTests, Builtins) {
  struct Case {
    std::string name;
    std::string block;   // a block JSON with one test
    std::string detail;  // empty: the test passes
  };
  // Three shapes of "status": text, a number, and absent. Each filter case below picks out one of
  // them, or none.
  const std::string items = R"([{"id": "a", "status": "open"}, {"id": "b", "status": 1}, {"id": "c"}])";
  // `equals` and `expect` are spliced in as raw JSON, so a text value must bring its own quotes:
  // "open" is passed with them, null without.
  auto filter = [&](std::string equals, std::string expect) {
    return R"({"name": "f", "kind": "deterministic", "blade": "pure",
      "in": [{"name": "items", "type": "Item[]"}], "out": [{"name": "kept", "type": "Item[]"}],
      "body": {"builtin": "filter", "args": {"list": "items", "field": "status", "equals": )" +
           equals + R"(}},
      "tests": [{"name": "t", "in": {"items": )" +
           items + R"(}, "expect": {"kept": )" + expect + "}}]}";
  };
  // All three arguments are raw JSON. The block declares no inputs, yet the template still finds
  // its names, since a test's `in` record is handed to the body as it stands.
  auto tmpl = [](std::string t, std::string in, std::string expect) {
    return R"({"name": "t", "kind": "deterministic", "blade": "pure", "out": [{"name": "text", "type": "string"}],
      "body": {"builtin": "template", "args": {"template": )" +
           t + R"(}},
      "tests": [{"name": "t", "in": )" +
           in + R"(, "expect": {"text": )" + expect + "}}]}";
  };
  // Filtering compares plain text, so "1" keeps the item whose status is the number 1, and null
  // also keeps the item with no status. Templates are filled in one pass: with x = "{y}" and y =
  // 2, "{x}{y}" gives "{y}2", and the inserted "{y}" is left alone. Braces around "a.b", around a
  // name with spaces, or around nothing are ordinary text. Where an error is expected, `expect`
  // holds nothing that could explain the failure, so the detail must come from the body.
  const Case cases[] = {
      {"template text", tmpl(R"("Hello {name}!")", R"({"name": "Ada"})", R"("Hello Ada!")"), ""},
      {"template big number", tmpl(R"("Hello {name}!")", R"({"name": 1000000})", R"("Hello 1e+06!")"), ""},
      {"template small number", tmpl(R"("Hello {name}!")", R"({"name": 7})", R"("Hello 7!")"), ""},
      {"template non-placeholders stay", tmpl(R"("{a.b} {x} { y } {}")", R"({"x": "y"})", R"("{a.b} y { y } {}")"), ""},
      {"template replaced text is not rescanned", tmpl(R"("{x}{y}")", R"({"x": "{y}", "y": 2})", R"("{y}2")"), ""},
      {"template unfilled", tmpl(R"("{x} {y}")", "{}", R"("")"), "template: unfilled placeholder {x}"},
      {"template list and record inputs",
       tmpl(R"("{l} {r}")", R"({"l": ["a", 1, null, true], "r": {"b": 2, "a": 0.00001}})",
            R"("[a 1 <nil> true] map[a:1e-05 b:2]")"),
       ""},
      {"filter text", filter(R"("open")", R"([{"id": "a", "status": "open"}])"), ""},
      {"filter number against text", filter(R"("1")", R"([{"id": "b", "status": 1}])"), ""},
      {"filter null keeps the missing field", filter("null", R"([{"id": "c"}])"), ""},
      {"filter nothing matches", filter(R"("closed")", "[]"), ""},
      {"filter over a record",
       R"({"name": "f", "kind": "deterministic", "blade": "pure",
          "out": [{"name": "a", "type": "X"}, {"name": "b", "type": "X"}],
          "body": {"builtin": "filter", "args": {"list": "items", "field": "s", "equals": 1}},
          "tests": [{"name": "t", "in": {"items": {"s": 1}}, "expect": {}}]})",
       R"(filter: input "items" is not a list)"},
      {"filter without equals",
       R"({"name": "f", "kind": "deterministic", "blade": "pure", "out": [{"name": "a", "type": "X"}],
          "body": {"builtin": "filter", "args": {"list": "items", "field": "s"}},
          "tests": [{"name": "t", "in": {"items": []}, "expect": {}}]})",
       "filter: args.equals is required"},
      {"filter items must be records",
       R"({"name": "f", "kind": "deterministic", "blade": "pure", "out": [{"name": "a", "type": "X"}],
          "body": {"builtin": "filter", "args": {"list": "items", "field": "s", "equals": 1}},
          "tests": [{"name": "t", "in": {"items": [{"s": 1}, 3]}, "expect": {}}]})",
       "filter: list items must be records"},
      {"const is not projected in tests",
       R"({"name": "c", "kind": "deterministic", "blade": "pure", "out": [{"name": "a", "type": "X"}],
          "body": {"builtin": "const", "args": {"value": {"a": 1, "undeclared": 2}}},
          "tests": [{"name": "t", "in": {}, "expect": {"undeclared": 2}}]})",
       ""},
      {"const needs an object",
       R"({"name": "c", "kind": "deterministic", "blade": "pure",
          "body": {"builtin": "const", "args": {"value": [1]}}, "tests": [{"name": "t", "in": {}, "expect": {}}]})",
       "const: args.value must be an object of output values"},
      {"transform maps inputs to outputs",
       R"({"name": "x", "kind": "deterministic", "blade": "pure",
          "body": {"builtin": "transform", "args": {"map": {"out": "in", "copy": "in"}}},
          "tests": [{"name": "t", "in": {"in": [1, 2]}, "expect": {"out": [1, 2], "copy": [1, 2]}}]})",
       ""},
      {"transform entry must name an input",
       R"({"name": "x", "kind": "deterministic", "blade": "pure",
          "body": {"builtin": "transform", "args": {"map": {"out": 3}}},
          "tests": [{"name": "t", "in": {}, "expect": {}}]})",
       "transform: map.out must name an input"},
      {"template needs one string output",
       R"({"name": "t", "kind": "deterministic", "blade": "pure", "out": [{"name": "n", "type": "number"}],
          "body": {"builtin": "template", "args": {"template": "x"}}, "tests": [{"name": "t", "in": {}, "expect": {}}]})",
       "template: block must declare exactly one string output"},
  };
  for (const auto& c : cases) {
    schema::Block block = MustBlock(c.block);
    auto results = RunTests(block);
    // Fatal on purpose: the checks below index the first result.
    ASSERT_EQ(results.size(), 1u) << c.name;
    EXPECT_EQ(results[0].detail, c.detail) << c.name;
    // Passing and an empty detail must go together, so a failure without an explanation is caught
    // as well.
    EXPECT_EQ(results[0].pass, c.detail.empty()) << c.name;
    EXPECT_EQ(results[0].block, block.name) << c.name;
  }
}

// One constant output record is held against six expectations. The order of list items counts and
// the order of record keys does not; 2.0 equals 2, but the number 1 differs from the text "1",
// although the filter builtin treats those two as equal.
TEST(RunTests, ComparesCanonicalEncodings) {
  // Only "total" is declared, yet the tests can look at "extra", "list" and "rec", because a block
  // test sees everything the body produced.
  schema::Block block = MustBlock(R"({"name": "sum", "kind": "deterministic", "blade": "pure",
    "out": [{"name": "total", "type": "number"}],
    "body": {"builtin": "const", "args": {"value": {"total": 2.0, "extra": 1, "list": ["b", "a"],
                                                    "rec": {"y": 1, "x": "<&>"}}}},
    "tests": [
      {"name": "total", "in": {}, "expect": {"total": 2}},
      {"name": "order", "in": {}, "expect": {"list": ["a", "b"]}},
      {"name": "record keys", "in": {}, "expect": {"rec": {"x": "<&>", "y": 1}}},
      {"name": "escaped", "in": {}, "expect": {"rec": {"x": "<>", "y": 1}}},
      {"name": "missing", "in": {}, "expect": {"nope": 1}},
      {"name": "text is not a number", "in": {}, "expect": {"extra": "1"}}
    ]})");
  auto results = RunTests(block);
  // One result per test case, in the order of the cases, is what lets the checks below go by
  // index.
  ASSERT_EQ(results.size(), 6u);
  EXPECT_TRUE(results[0].pass) << results[0].detail;
  EXPECT_EQ(results[1].detail, R"(output "list": want ["a","b"], got ["b","a"])");
  EXPECT_TRUE(results[2].pass) << results[2].detail;
  EXPECT_EQ(results[3].detail,
            R"(output "rec": want {"x":"\u003c\u003e","y":1}, got {"x":"\u003c\u0026\u003e","y":1})");
  EXPECT_EQ(results[4].detail, R"(missing output "nope")");
  EXPECT_EQ(results[5].detail, R"(output "extra": want "1", got 1)");
  EXPECT_EQ(base::Marshal(ToJSON(results[4])),
            R"({"block":"sum","name":"missing","pass":false,"detail":"missing output \"nope\""})");
  EXPECT_EQ(base::Marshal(ToJSON(results[0])), R"({"block":"sum","name":"total","pass":true})");
}

// `inner_blocks` is one or more block objects separated by commas, without the enclosing brackets.
// "who" supplies "Ada" to the module "m", whose output "text" has to come from one of those inner
// blocks.
std::string ModuleFlow(std::string inner_blocks) {
  return R"({"name": "outer", "blocks": [
    {"name": "who", "kind": "deterministic", "blade": "pure", "out": [{"name": "name", "type": "string"}],
     "body": {"builtin": "const", "args": {"value": {"name": "Ada"}}}},
    {"name": "m", "kind": "deterministic", "blade": "pure",
     "in": [{"name": "name", "type": "string", "required": true}], "out": [{"name": "text", "type": "string"}],
     "body": {"builtin": "module", "args": {"flow": {"name": "inner", "blocks": [)" +
         inner_blocks + "]}}}}]}";
}

// The name has to stay at offset 10 and be five letters long: a case below turns "greet" into
// "again" by replacing exactly those characters.
constexpr std::string_view kGreetBlock = R"({"name": "greet", "kind": "deterministic", "blade": "pure",
    "in": [{"name": "name", "type": "string", "required": true}], "out": [{"name": "text", "type": "string"}],
    "body": {"builtin": "template", "args": {"template": "Hi {name}"}}})";

TEST(Execute, Modules) {
  // "Ada" crosses two flows here: from "who" into m's input "name", then from the module's inputs
  // into the inner block's template.
  Executed ok = PlanAndRun(MustParse(ModuleFlow(std::string(kGreetBlock))));
  ASSERT_FALSE(ok.error.has_value()) << ok.error->Message();
  EXPECT_EQ(ok.result.values["m"]["text"], Json("Hi Ada"));

  struct Case {
    std::string name;
    std::string inner;
    std::string want;
  };
  // Errors from inside a module gather one prefix per layer: "m:" from the outer step, "module m:"
  // from the body, then the inner step's own, such as "bad: template: ...". The second producer is
  // renamed to "again" because two blocks sharing a name are handled differently, as a later test
  // shows.
  const Case cases[] = {
      {"an effect inside",
       R"({"name": "send", "kind": "integration", "blade": "effect", "capabilities": ["net.http"]})",
       R"(m: module m: inner block "send" is an effect — a module is pure)"},
      {"two producers of the output", std::string(kGreetBlock) + "," + std::string(kGreetBlock).replace(10, 5, "again"),
       R"(m: module m: output "text" is ambiguous — two inner blocks produce it)"},
      {"no producer of the output", R"({"name": "nothing", "kind": "deterministic", "blade": "pure"})",
       R"(m: module m: no inner block produces output "text")"},
      {"inner seams that do not resolve",
       R"({"name": "needs", "kind": "deterministic", "blade": "pure", "in": [{"name": "n", "type": "N", "required": true}]})",
       "m: module m: subgraph does not resolve: unresolved seams:\n  needs.n: no producer output exposes type N"},
      {"inner step failure nests its prefix",
       R"({"name": "bad", "kind": "deterministic", "blade": "pure", "out": [{"name": "text", "type": "string"}],
          "body": {"builtin": "template", "args": {"template": "{missing}"}}})",
       "m: module m: bad: template: unfilled placeholder {missing}"},
  };
  for (const auto& c : cases) {
    Executed x = PlanAndRun(MustParse(ModuleFlow(c.inner)));
    ASSERT_TRUE(x.error.has_value()) << c.name;
    EXPECT_EQ(x.error->Message(), c.want) << c.name;
  }

  schema::Flow no_flow = MustParse(ModuleFlow(std::string(kGreetBlock)));
  // Removed after parsing. Planning still accepts the block, so the missing argument comes to
  // light only when the body runs.
  no_flow.blocks[1].body->args.erase("flow");
  Executed x = PlanAndRun(no_flow);
  ASSERT_TRUE(x.error.has_value());
  EXPECT_EQ(x.error->Message(), "m: module: module: body.args.flow is required");
}

// Two blocks of one name in a module's flow are each run by their step:
// the one that takes its inner flow over is a block that is run once.
TEST(Execute, AModuleBlockThatSharesItsNameIsRunByEachStep) {
  // Both inner blocks are called "greet" and are modules themselves. Values are kept by block
  // name, so the two share one entry, and the run is expected to succeed where "greet" and "again"
  // were ambiguous. If the first step took away an inner flow that the second still needed, the
  // second would have nothing to run.
  const std::string twice = R"({"name": "greet", "kind": "deterministic", "blade": "pure",
      "in": [{"name": "name", "type": "string", "required": true}], "out": [{"name": "text", "type": "string"}],
      "body": {"builtin": "module", "args": {"flow": {"name": "deeper", "blocks": [)" +
                            std::string(kGreetBlock) + "]}}}}";
  Executed x = PlanAndRun(MustParse(ModuleFlow(twice + "," + twice)));
  ASSERT_FALSE(x.error.has_value()) << x.error->Message();
  EXPECT_EQ(x.result.values["m"]["text"], Json("Hi Ada"));
}

// The document of a flow of one module block "m" whose inner flow holds a
// module block, `levels` deep in all, down to a flow whose one block gives
// "hi" as its output "x"; every level's "m" passes "x" up.
Json NestedModules(int levels) {
  // Wraps a body in the block used at each level: always named "m", with the single output "x", so
  // a module finds its output under the same name one level down.
  const auto pure = [](Json body) {
    Json b = {{"name", "m"}, {"kind", "deterministic"}, {"blade", "pure"}};
    b["out"] = Json::array({Json{{"name", "x"}, {"type", "string"}}});
    b["body"] = std::move(body);
    return b;
  };
  Json flow = {{"name", "leaf"}};
  flow["blocks"] = Json::array({pure(Json{{"builtin", "const"}, {"args", {{"value", {{"x", "hi"}}}}}})});
  // Builds from the inside out. With levels = 2 the leaf is wrapped in a "level" flow, and that
  // one in another; with 0 the leaf itself is returned.
  for (int i = 0; i < levels; ++i) {
    Json body = {{"builtin", "module"}};
    body["args"] = Json::object();
    // Moving keeps the building linear, where a copy would duplicate all the levels below. `flow`
    // is assigned anew on the next line before it is read again.
    body["args"]["flow"] = std::move(flow);
    flow = Json{{"name", "level"}};
    flow["blocks"] = Json::array();
    flow["blocks"].push_back(pure(std::move(body)));
  }
  return flow;
}

// Modules nested deep: each level's run holds its own flow, not a copy of
// every level below it too, so memory grows with the document rather than
// with the square of its depth.
TEST(Execute, DeeplyNestedModulesTakeMemoryInProportionToTheDocument) {
  constexpr int kLevels = 300;
  auto outer = schema::FromJSON<schema::Flow>(NestedModules(kLevels));
  ASSERT_TRUE(outer) << outer.error().Message();
  plan::Planned p = plan::Build(*outer);
  ASSERT_FALSE(p.error.has_value()) << p.error->Message();
  Executed x;
  // Planning is done beforehand, so the peak covers the run alone. `x` lives outside the lambda so
  // that its result can be checked afterwards.
  const auto most = testutil::HeapPeakDuring([&] { x = Execute(*outer, p.plan); });
  ASSERT_FALSE(x.error.has_value()) << x.error->Message();
  EXPECT_EQ(x.result.values["m"]["x"], Json("hi"));
  // Comes after the checks on the result, so a build that cannot measure the heap still tests that
  // 300 levels run correctly.
  if (!most) GTEST_SKIP() << "this build's allocator does not say how much of the heap is in use";
  // 16 MiB over 300 levels allows about 56 kB a level. If each level held a copy of all those
  // below it, there would be some 45,000 level copies (300 * 301 / 2) to fit in.
  EXPECT_LT(*most, size_t{16} << 20) << "the run held " << *most << " bytes at its most";
}

// Modules nested deep: each level's flow is decoded and run once, not
// decoded again by every level above it, so the work of the run grows with
// the document rather than with the square of its depth. Every decoding
// and rewrite of a level asks the heap for blocks, so their count is the
// measure: twice the levels may cost about twice as much, not four times.
TEST(Execute, DeeplyNestedModulesRunInWorkInProportionToTheDocument) {
  constexpr int kLevels = 150;
  std::optional<size_t> work[2];
  for (int i = 0; i < 2; ++i) {
    // The shift gives 150 levels in the first round and 300 in the second.
    auto outer = schema::FromJSON<schema::Flow>(NestedModules(kLevels << i));
    ASSERT_TRUE(outer) << outer.error().Message();
    plan::Planned p = plan::Build(*outer);
    ASSERT_FALSE(p.error.has_value()) << p.error->Message();
    Executed x;
    work[i] = testutil::AllocationsDuring([&] { x = Execute(*outer, p.plan); });
    ASSERT_FALSE(x.error.has_value()) << x.error->Message();
    EXPECT_EQ(x.result.values["m"]["x"], Json("hi")) << (kLevels << i) << " levels";
  }
  if (!work[0]) GTEST_SKIP() << "this build's allocator does not tell of each allocation";
  // Allows a factor of 2.2 in whole numbers: 1000 allocations for 150 levels permit up to 2200 for
  // 300. Linear work gives about 2000, with some room for fixed costs, while quadratic work would
  // give about 4000.
  EXPECT_LE(*work[1] * 10, *work[0] * 22) << kLevels << " levels took " << *work[0] << " allocations, "
                                           << 2 * kLevels << " took " << *work[1];
}

TEST(Plain, Forms) {
  // The numbers sit on both sides of the switch to exponents: 123456 and 0.0001 stay decimal,
  // 1000000 and 0.00001 do not. The record is given with "z" first to show that keys come out
  // ascending.
  const std::pair<Json, std::string> cases[] = {
      {Json("text"), "text"},
      {Json(123456.0), "123456"},
      {Json(1000000.0), "1e+06"},
      {Json(0.00001), "1e-05"},
      {Json(0.0001), "0.0001"},
      {Json(2.5), "2.5"},
      {Json(7), "7"},
      {Json(true), "true"},
      {Json(nullptr), "<nil>"},
      {Json::array(), "[]"},
      {Json::object(), "map[]"},
      {Json{{"z", Json::array({1, "a"})}, {"a", false}}, "map[a:false z:[1 a]]"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(Plain(v), want) << base::Marshal(v);
}

// Integers keep their digits only when asked for, down through lists and
// records; reals read the same either way.
TEST(Plain, WholeNumbersInDecimal) {
  // The second value is the largest 64-bit unsigned integer, which neither a signed integer nor a
  // double can hold exactly, so its digits survive only if it is written as unsigned.
  const std::pair<Json, std::string> cases[] = {
      {Json(1234567), "1234567"},
      {Json(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Json(1234567.0), "1.234567e+06"},
      {Json(3), "3"},
      {Json{{"n", Json::array({1000000, 2.5})}}, "map[n:[1000000 2.5]]"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(Plain(v, Whole::kDecimal), want) << base::Marshal(v);
  // The same integer in the default mode reads as the real it stands for.
  EXPECT_EQ(Plain(Json(1234567)), "1.234567e+06");
}

// A value as deep as the decoder allows is written without a stack frame
// per level.
TEST(Plain, DeepValues) {
  constexpr int kDepth = 9990;
  std::string doc, want;
  // Even levels open a record and odd ones a list that already holds a 1. At a depth of 2 the
  // document would be {"k":[1,2]} and its text map[k:[1 2]].
  for (int i = 0; i < kDepth; ++i) {
    doc += i % 2 == 0 ? R"({"k":)" : "[1,";
    want += i % 2 == 0 ? "map[k:" : "[1 ";
  }
  doc += "2";
  want += "2";
  // Closes from the innermost level outwards, so each bracket matches the kind its level opened.
  // In the plain text, records and lists both end in "]".
  for (int i = kDepth - 1; i >= 0; --i) {
    doc += i % 2 == 0 ? "}" : "]";
    want += "]";
  }
  auto v = base::Unmarshal(doc);
  ASSERT_TRUE(v) << v.error().Message();
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of about 55,000
  // characters each.
  EXPECT_TRUE(Plain(*v) == want);
}

}  // namespace
}  // namespace qvl::run
