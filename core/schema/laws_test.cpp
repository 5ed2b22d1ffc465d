/*
 * Pins the exact wording, paths and order of the issues that the laws return, by comparing whole
 * lists of rendered strings. Block laws are driven by a table of small changes to a lawful block,
 * while graph, flow and policy laws are tested on inputs that break several rules at once. Two
 * further tests nest modules hundreds of levels deep and measure heap use and allocations, to hold
 * the check to a cost that grows in line with the document.
 */
#include "core/schema/laws.hpp"

#include <functional>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "core/model/build.hpp"
#include "platform/testutil/allocations.hpp"
#include "platform/testutil/heap_peak.hpp"

namespace qvl::schema {
namespace {

using model::BlockDef;
using model::Capability;
using model::Port;
using model::build::Cap;
using model::build::P;

// Comparing the rendered "path: msg" strings makes a failure print readable lines and checks path
// and wording together.
std::vector<std::string> Texts(const std::vector<Issue>& issues) {
  std::vector<std::string> out;
  for (const auto& i : issues) out.push_back(i.String());
  return out;
}

// The lawful base block every case changes.
BlockDef Base(std::string id) { return model::build::Lawful(std::move(id)); }

// The kind becomes "integration" on the way, as the expected messages below show, so a case built
// on this starts outside the non-deterministic kind.
BlockDef Effect(std::string id) { return model::build::AsEffect(Base(std::move(id))); }

// `issues` is the full expected list in order, so a case also fails when a law reports something
// extra. An empty list says that the block is lawful.
struct DefCase {
  const char* name;
  std::function<BlockDef()> build;
  std::vector<std::string> issues;
};

TEST(BlockLaws, EachLawInOrderWithItsPathAndWords) {
  const std::vector<DefCase> cases = {
      {"pure-claims-a-capability",
       [] {
         auto d = Base("acme.slug");
         d.capabilities = {Cap("net.http")};
         return d;
       },
       {"block acme.slug: a pure block declares no capabilities (the effect surface is the RIGHT side)"}},
      {"pure-is-priced-without-surface",
       [] {
         // One change breaks two laws: a pure block must be free, and a fixed cost needs its
         // surface. The side is judged before the cost, which sets the order.
         auto d = Base("acme.slug");
         d.cost.model = "fixed";
         return d;
       },
       {"block acme.slug: a pure block is free by law, got cost model \"fixed\"",
        "block acme.slug: cost model \"fixed\" requires the fixed surface"}},
      {"sideways-side",
       [] {
         // An unknown side gets one issue and skips the checks meant for pure blocks.
         auto d = Base("acme.thing");
         d.side = "sideways";
         return d;
       },
       {"block acme.thing: side must be \"pure\" or \"effect\", got \"sideways\""}},
      {"pure-under-a-non-deterministic-kind",
       [] {
         // The side law objects to the kind, and the kind in turn asks for a capability that the
         // block does not have.
         auto d = Base("acme.slug");
         d.kind = "non-deterministic";
         return d;
       },
       {"block acme.slug: side \"pure\" requires kind \"deterministic\", got \"non-deterministic\"",
        "block acme.slug: a non-deterministic block must declare the capability its non-determinism comes from "
        "(e.g. \"llm.infer\", \"human.approval\", \"entropy.random\")"}},
      {"kind-outside-its-category",
       [] {
         // The category stays "logic" from the base block while "data" belongs to "resource". The
         // side is changed as well, because a pure block of this kind would break the side law
         // too.
         auto d = Base("acme.db");
         d.kind = "data";
         d.side = "effect";
         return d;
       },
       {"block acme.db: kind \"data\" belongs to category \"resource\", not \"logic\""}},
      {"unknown-kind-on-a-pure-block",
       [] {
         // An unknown kind has no category, so neither the category comparison nor the rule that
         // pure needs "deterministic" adds a second issue.
         auto d = Base("acme.thing");
         d.kind = "widget";
         return d;
       },
       {"block acme.thing: unknown kind \"widget\""}},
      {"missing-id", [] { return Base(""); }, {"block : id is required"}},
      {"unknown-category",
       [] {
         // The category is judged twice, once against the kind's own and once against the known
         // set, so a made-up one gives two issues.
         auto d = Base("acme.cat");
         d.category = "furniture";
         return d;
       },
       {"block acme.cat: kind \"deterministic\" belongs to category \"logic\", not \"furniture\"",
        "block acme.cat: unknown category \"furniture\""}},
      {"model-call-under-reproducible-kind",
       [] {
         auto d = Effect("acme.ai");
         d.capabilities = {Cap("llm.infer")};
         return d;
       },
       {"block acme.ai: capabilities[0]: \"llm.infer\" is a non-deterministic effect — kind must be "
        "\"non-deterministic\", got \"integration\""}},
      {"family-without-a-dot",
       [] {
         // The family must match as a whole word: "llm" alone counts as one, while "llmx.infer"
         // merely starts with the same letters and is not reported.
         auto d = Effect("acme.ai");
         d.capabilities = {Cap("llm"), Cap("llmx.infer")};
         return d;
       },
       {"block acme.ai: capabilities[0]: \"llm\" is a non-deterministic effect — kind must be "
        "\"non-deterministic\", got \"integration\""}},
      {"vendor-scope",
       [] {
         // Three scopes around the edge of the rule: one without the prefix, one with the prefix
         // and nothing after it, and "class:x", the shortest form that passes. The kind is right
         // here, so scope issues are the only ones.
         auto d = Base("acme.ai");
         d.kind = "non-deterministic";
         d.side = "effect";
         d.capabilities = {Cap("llm.infer", "gpt-4o"), Cap("llm.infer", "class:"), Cap("llm.embed", "class:x")};
         return d;
       },
       {"block acme.ai: capabilities[0]: \"llm.infer\" scope \"gpt-4o\" is runtime-specific — a llm.* scope names "
        "a neutral capability class (\"class:<name>\"), never a vendor, model id, endpoint or person",
        "block acme.ai: capabilities[1]: \"llm.infer\" scope \"class:\" is runtime-specific — a llm.* scope names "
        "a neutral capability class (\"class:<name>\"), never a vendor, model id, endpoint or person"}},
      {"neutral-capability-class",
       [] {
         // The counterpart of the case above: kind, capability and scope all agree, so nothing is
         // reported.
         auto d = Base("acme.ai");
         d.kind = "non-deterministic";
         d.side = "effect";
         d.capabilities = {Cap("llm.infer", "class:reasoning")};
         return d;
       },
       {}},
      {"empty-capability-effect",
       [] {
         // An empty effect belongs to no family, so the law on non-deterministic effects adds
         // nothing to this issue.
         auto d = Effect("acme.cap");
         d.capabilities = {Cap("")};
         return d;
       },
       {"block acme.cap: capabilities[0]: effect must be a non-empty abstract id"}},
      {"broken-ports",
       [] {
         // The four inputs are a first "a", its duplicate, a nameless port and one without a type,
         // giving three issues. The output's fields repeat the pattern one level down. Nameless
         // ports are shown by index, while a nameless field is shown by its port's name only.
         auto d = Base("acme.dup");
         d.inputs = {P("a", "string"), P("a", "string"), P("", "string"), P("c", "")};
         d.outputs = {P("rec", "Rec", {P("f", "string"), P("f", "string"), P("", "string"), P("g", "")})};
         return d;
       },
       {"block acme.dup: inputs: duplicate port name \"a\"", "block acme.dup: inputs[2]: port name is required",
        "block acme.dup: inputs \"c\": port type is required",
        "block acme.dup: outputs \"rec\": duplicate field name \"f\"",
        "block acme.dup: outputs \"rec\": field name is required",
        "block acme.dup: outputs \"rec\".g: field type is required"}},
      {"two-nameless-ports",
       [] {
         // The second nameless port must count as missing its name, not as a duplicate of the
         // first.
         auto d = Base("acme.p");
         d.inputs = {P("", "string"), P("", "string")};
         return d;
       },
       {"block acme.p: inputs[0]: port name is required", "block acme.p: inputs[1]: port name is required"}},
      {"nested-record",
       [] {
         // The issue names "deep", the field that has fields of its own. What lies inside it is
         // not looked at, so "x" is not mentioned.
         auto d = Base("acme.nest");
         d.inputs = {P("cfg", "record", {P("deep", "record", {P("x", "string")})})};
         return d;
       },
       {"block acme.nest: inputs \"cfg\".deep: flat records only in v0 — a field cannot have fields"}},
      {"metered-without-a-unit",
       [] {
         // The surface exists but its unit is two blanks, which are trimmed away before the check.
         auto d = Effect("acme.cost");
         d.cost.model = "metered";
         d.cost.metered = model::MeteredCost{.unit = "  ", .unitPrice = 1, .includedUnits = 0};
         return d;
       },
       {"block acme.cost: cost model \"metered\" requires a unit (what is counted: \"1K tokens\", \"read\", "
        "\"request\")"}},
      {"metered-without-a-surface",
       [] {
         // Without a surface there is no unit to judge, so only the missing surface is reported.
         auto d = Effect("acme.cost");
         d.cost.model = "metered";
         return d;
       },
       {"block acme.cost: cost model \"metered\" requires the metered surface"}},
      {"unknown-cost-model",
       [] {
         auto d = Effect("acme.cost");
         d.cost.model = "auction";
         return d;
       },
       {"block acme.cost: unknown cost model \"auction\""}},
      {"broken-refs",
       [] {
         // The first ref has an unknown kind. The third repeats both the kind and the target of
         // the second, which is what makes it a duplicate.
         auto d = Base("acme.ref");
         d.refs = {{"borrows", "other", ""}, {"uses", "twin", ""}, {"uses", "twin", ""}};
         return d;
       },
       {"block acme.ref: ref to \"other\" has unknown kind \"borrows\"",
        "block acme.ref: duplicate uses ref to \"twin\""}},
      {"tests-on-an-effect-block",
       [] {
         // Both value sets are empty but present, so the only law broken is the one on the side.
         auto d = Effect("acme.eff");
         d.tests = {{"t", model::Values{}, model::Values{}}};
         return d;
       },
       {"block acme.eff: only pure blocks may carry tests (effect is non-deterministic)"}},
      {"broken-tests",
       [] {
         auto d = Base("acme.t");
         d.tests = {{"", model::Values{}, model::Values{}},
                    {"dup", model::Values{}, model::Values{}},
                    {"dup", std::nullopt, std::nullopt}};
         // The third test breaks three laws at once: its name repeats the second's, and both value
         // sets are absent rather than empty.
         return d;
       },
       {"block acme.t: tests[0]: name is required", "block acme.t: tests: duplicate test name \"dup\"",
        "block acme.t: tests[2]: in (input values) is required",
        "block acme.t: tests[2]: expect (output values) is required"}},
  };
  for (const auto& c : cases) {
    // The case name is printed on failure, and since this is EXPECT, the remaining cases still
    // run.
    EXPECT_EQ(Texts(ValidateDef(c.build())), c.issues) << c.name;
  }
}

TEST(GraphLaws, GraphLawsInterleaveWithBlockLaws) {
  model::BlockGraph g;
  g.root = "nope";
  BlockDef b = Base("acme.slug");
  b.capabilities = {Cap("net.http")};
  // The same block twice shows the order: the first copy's issue, then the duplicate id, then the
  // second copy's issue. The root is checked after all the blocks, so its issue comes last.
  g.blocks = {b, b};
  const std::string cap_law =
      "block acme.slug: a pure block declares no capabilities (the effect surface is the RIGHT side)";
  EXPECT_EQ(Texts(ValidateGraph(g)),
            (std::vector<std::string>{"graph: id is required", cap_law, "graph: duplicate block id \"acme.slug\"",
                                      cap_law, "graph: root \"nope\" is not among the blocks"}));

  model::BlockGraph empty;
  empty.id = "canvas";
  // An empty root is reported as missing and not also as absent from the blocks.
  EXPECT_EQ(Texts(ValidateGraph(empty)),
            (std::vector<std::string>{"graph: root is required", "graph: at least one block is required"}));
}

// Sets just enough for the block to be lawful, so each test's own change is what causes the issue.
Block Pure(std::string name) {
  Block b;
  b.name = std::move(name);
  b.kind = "deterministic";
  b.blade = "pure";
  return b;
}

Body Module(Json flow) {
  Body body;
  body.builtin = "module";
  // A null flow leaves the "flow" argument out altogether, which lets a test build a module
  // without a subgraph.
  if (!flow.is_null()) body.args["flow"] = std::move(flow);
  return body;
}

TEST(FlowLaws, ALawfulFlowHasNoIssues) {
  Flow f;
  f.name = "hello";
  Block greet = Pure("greet");
  greet.out = {P("greeting", "string")};
  // A block with tests needs a body, so the lawful example carries one. The effect block after it
  // has none, as effect blocks may not have a body.
  greet.body = Body{"const", {{"value", Json{{"greeting", "hi"}}}}};
  greet.tests = {{"says hi", model::Values{}, model::Values{{"greeting", Json("hi")}}}};
  Block send;
  send.name = "send";
  send.kind = "integration";
  send.blade = "effect";
  send.in = {P("greeting", "string")};
  send.capabilities = {"net.http"};
  f.blocks = {greet, send};
  // The streamed text is evaluated only when the expectation fails, so `front()` is not called on
  // an empty list.
  EXPECT_TRUE(Validate(f).empty()) << Texts(Validate(f)).front();
}

TEST(FlowLaws, FlowBlockLawsUseTheFlowNamesAndPaths) {
  Flow f;  // no name
  Block nameless = Pure("");
  Block nameless2 = Pure("");
  Block dup = Pure("x");
  Block dup2 = Pure("x");
  // This block breaks two laws, and the repeated name comes first because FlowLaws checks it
  // before the block laws run.
  dup2.blade = "";
  Block eff;
  eff.name = "eff";
  eff.kind = "compute";
  eff.blade = "effect";
  eff.capabilities = {"net.http"};
  // A single block that gives three issues: an effect with a body, a module that is not pure, and
  // a subgraph that is missing. The first two do not stop the later checks.
  eff.body = Module(Json(nullptr));
  Block tested = Pure("tested");
  tested.tests = {{"t", model::Values{}, model::Values{}}};
  Block weird = Pure("weird");
  weird.body = Body{"eval", {}};
  Block priced = Pure("priced");
  priced.cost = model::CostSurface{.model = "fixed", .currency = "", .fixed = std::nullopt, .metered = std::nullopt,
                                   .notes = ""};
  f.blocks = {nameless, nameless2, dup, dup2, eff, tested, weird, priced};
  // There is no entry for blocks[2]: the first "x" is lawful, and the duplicate is charged to the
  // later one.
  EXPECT_EQ(Texts(Validate(f)),
            (std::vector<std::string>{
                "flow: name is required",
                "blocks[0] : name is required",
                "blocks[1] : name is required",
                "blocks[3] x: duplicate block name \"x\"",
                "blocks[3] x: blade must be \"pure\" or \"effect\", got \"\"",
                "blocks[4] eff: an effect block cannot carry a builtin body in v0 (effects stop at the gate)",
                "blocks[4] eff.body: a module is a pure composite (its subgraph is pure)",
                "blocks[4] eff.body: module subgraph does not parse: module: body.args.flow is required",
                "blocks[5] tested: a block with tests must declare an executable body to run them",
                "blocks[6] weird.body: unknown builtin \"eval\" (v0 set: const, template, transform, filter, module)",
                "blocks[7] priced: a pure block is free by law, got cost model \"fixed\"",
                "blocks[7] priced: cost model \"fixed\" requires the fixed surface",
            }));
}

TEST(FlowLaws, ModulesAreJudgedLevelByLevel) {
  // The innermost flow has no name: its module reports that one issue,
  // and the outer module quotes it with its own path.
  Json innermost = {{"blocks", Json::array({{{"name", "leaf"}, {"kind", "deterministic"}, {"blade", "pure"}}})}};
  Json middle = {{"name", "middle"},
                 {"blocks", Json::array({{{"name", "inner"},
                                          {"kind", "deterministic"},
                                          {"blade", "pure"},
                                          {"body", {{"builtin", "module"}, {"args", {{"flow", innermost}}}}}}})}};
  Flow f;
  f.name = "outer";
  Block m = Pure("m");
  m.body = Module(middle);
  f.blocks = {m};
  // Each module puts its own path and words in front of the first issue from below, so the text
  // reads from the outermost block to the innermost fault.
  EXPECT_EQ(Texts(Validate(f)),
            (std::vector<std::string>{"blocks[0] m.body: module subgraph violates the laws: blocks[0] inner.body: "
                                      "module subgraph violates the laws: flow: name is required"}));

  // A lawful inner flow that hides an effect.
  Json hiding = {{"name", "inner"},
                 {"blocks", Json::array({{{"name", "call"},
                                          {"kind", "integration"},
                                          {"blade", "effect"},
                                          {"capabilities", Json::array({"net.http"})}}})}};
  // Taken by itself the hidden flow breaks no law, since an effect block is allowed in an ordinary
  // flow. It is the module around it that objects.
  Block h = Pure("h");
  h.body = Module(hiding);
  f.blocks = {h};
  EXPECT_EQ(Texts(Validate(f)),
            (std::vector<std::string>{"blocks[0] h.body: a module is a pure composite: inner block \"call\" is "
                                      "\"effect\" — an effect cannot hide behind a pure contract"}));

  // An inner flow that does not parse.
  Block bad = Pure("bad");
  // The misspelt key is refused by the strict reader. Its message passes through SubFlow and then
  // ModuleLaws, and each of them adds its own words in front.
  bad.body = Module(Json{{"name", "x"}, {"blokcs", Json::array()}});
  f.blocks = {bad};
  EXPECT_EQ(Texts(Validate(f)),
            (std::vector<std::string>{"blocks[0] bad.body: module subgraph does not parse: flow does not parse: "
                                      "json: unknown field \"blokcs\""}));
}

// A flow "outer" of one module block whose inner flow holds a module
// block, `levels` deep in all, down to a flow of one pure block; that
// innermost flow is named `leaf_name` (none breaks a law at the bottom).
Flow NestedModules(int levels, std::string_view leaf_name) {
  Json flow = {{"blocks", Json::array({{{"name", "leaf"}, {"kind", "deterministic"}, {"blade", "pure"}}})}};
  if (!leaf_name.empty()) flow["name"] = std::string(leaf_name);
  // Each pass wraps the flow so far in a module block of a new flow. Together with the module
  // added after the loop this makes `levels` + 1 modules, so 300 levels give 301.
  for (int i = 0; i < levels; ++i) {
    Json block = {{"name", "m"}, {"kind", "deterministic"}, {"blade", "pure"}};
    block["body"] = Json{{"builtin", "module"}};
    block["body"]["args"] = Json::object();
    // Moved rather than copied, because copying the growing tree on each pass would make building
    // the input quadratic. The variable is given a new value on the next line before it is used
    // again.
    block["body"]["args"]["flow"] = std::move(flow);
    flow = Json{{"name", "level"}};
    flow["blocks"] = Json::array();
    flow["blocks"].push_back(std::move(block));
  }
  Flow f;
  f.name = "outer";
  Block m = Pure("m");
  m.body = Module(std::move(flow));
  f.blocks = {m};
  return f;
}

// Modules nested deep: each level's judgement holds its own decoding, not
// a copy of every level below it too, so the memory the check takes grows
// with the document rather than with the square of its depth. The heap in
// use is sampled while the check runs.
TEST(FlowLaws, DeeplyNestedModulesTakeMemoryInProportionToTheDocument) {
  constexpr int kLevels = 300;
  // The empty leaf name breaks one law at the very bottom, so its issue has to travel up through
  // every module.
  const Flow f = NestedModules(kLevels, "");

  std::vector<Issue> issues;
  const auto most = testutil::HeapPeakDuring([&] { issues = Validate(f); });
  // An ASSERT, because the lines below read `issues[0]`.
  ASSERT_EQ(issues.size(), 1u);
  std::string want;
  // Counts up to and including kLevels, as there is one module more than there are levels: 301
  // prefixes in all.
  for (int i = 0; i <= kLevels; ++i) want += "blocks[0] m.body: module subgraph violates the laws: ";
  EXPECT_EQ(issues[0].path + ": " + issues[0].msg, want + "flow: name is required");
  // The check holds well under 1 MB at its most; a copy of what lies below
  // each level, all held at once, came to some 30 to 60 MB.
  if (!most) GTEST_SKIP() << "this build's allocator does not say how much of the heap is in use";
  // The limit is 16 MiB, far above what the check needs and well below the cost of keeping a copy
  // per level, so small changes in the allocator do not upset it.
  EXPECT_LT(*most, size_t{16} << 20) << "the check held " << *most << " bytes at its most";
}

// Modules nested deep: each level is decoded and judged once, not again by
// every level above it, so the work of the check grows with the document
// rather than with the square of its depth. Every decoding and rewrite of
// a level asks the heap for blocks, so their count is the measure: twice
// the levels may cost about twice as much, not four times.
TEST(FlowLaws, DeeplyNestedModulesAreJudgedInWorkInProportionToTheDocument) {
  constexpr int kLevels = 150;
  std::optional<size_t> work[2];
  for (int i = 0; i < 2; ++i) {
    // The shift doubles the depth: 150 levels, then 300. The leaf has a name, so the flow is
    // lawful and no issue text is built at any level to add to the count.
    const Flow f = NestedModules(kLevels << i, "leaf");
    std::vector<Issue> issues;
    work[i] = testutil::AllocationsDuring([&] { issues = Validate(f); });
    EXPECT_EQ(Texts(issues), std::vector<std::string>{}) << (kLevels << i) << " levels";
  }
  if (!work[0]) GTEST_SKIP() << "this build's allocator does not tell of each allocation";
  // Allows a ratio of 2.2 in whole numbers: if 150 levels took 1000 allocations, 300 may take up
  // to 2200. Linear work stays near 2, while quadratic work would come close to 4.
  EXPECT_LE(*work[1] * 10, *work[0] * 22) << kLevels << " levels took " << *work[0] << " allocations, "
                                           << 2 * kLevels << " took " << *work[1];
}

TEST(PolicyLaws, RulesInByteOrder) {
  std::map<std::string, std::string> rules = {
      {"net.http", "Run"}, {" ", "gate"}, {"llm.infer", "run"}, {"", "nope"}};
  // The rules are written out of order on purpose, and the map sorts them: the empty key, the
  // blank, "llm.infer", then "net.http". The "llm.infer" rule is lawful and gives nothing, while
  // the empty key breaks both laws.
  EXPECT_EQ(Texts(ValidatePolicy("p", rules)),
            (std::vector<std::string>{"policy.rules[]: capability must be a non-empty abstract effect id",
                                      "policy.rules[]: unknown mode \"nope\" (run, gate, deny)",
                                      "policy.rules[ ]: capability must be a non-empty abstract effect id",
                                      "policy.rules[net.http]: unknown mode \"Run\" (run, gate, deny)"}));
  // An empty name is accepted, and so is a policy without rules.
  EXPECT_TRUE(ValidatePolicy("", {}).empty());
}

}  // namespace
}  // namespace qvl::schema
