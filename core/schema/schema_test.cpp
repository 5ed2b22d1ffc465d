/*
 * Pins how flow and policy texts are read, as JSON or as YAML, by comparing the records, the
 * normalised JSON and the error messages they give. The two constants below spell one flow in both
 * languages and feed the tests of whole documents; the remaining tests use short inline texts.
 * Most failures are compared as full text, so rewording a message means changing the expectation
 * here too. YAML passes through NormaliseYAML before it is decoded, which is why its scalar, alias
 * and size rules have tests of their own. The fuzz entry point is linked in so that the last test
 * can replay the stored corpus through it.
 */
#include "core/schema/schema.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <string>

#include "core/schema/laws.hpp"
#include "platform/base/fuzz_corpus.hpp"
#include "platform/base/test_paths.hpp"

// The fuzz target's entry point (fuzz/), compiled into this test program.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::schema {
namespace {

// The raw string ends in a newline, so a tail appended by a test starts on a fresh line. `n` is
// written as 2, without a fraction, which matters to the check on its stored type.
constexpr std::string_view kFlowJSON = R"({
  "name": "greet",
  "blocks": [
    {"name": "hello", "kind": "deterministic", "blade": "pure",
     "out": [{"name": "greeting", "type": "string", "description": "what is said"}],
     "body": {"builtin": "const", "args": {"value": {"greeting": "hi", "n": 2}}},
     "tests": [{"name": "says hi", "in": {}, "expect": {"greeting": "hi"}}]},
    {"name": "send", "kind": "integration", "blade": "effect",
     "in": [{"name": "greeting", "type": "string", "required": true}],
     "capabilities": ["net.http"],
     "cost": {"model": "fixed", "currency": "USD", "fixed": {"amount": 0.25}}}
  ]
}
)";

// Inside `value`, `n` comes before `greeting`, the reverse of the JSON text, and the layout mixes
// indented and inline forms. Equality with the JSON twin therefore shows that neither key order
// nor layout reaches the record.
constexpr std::string_view kFlowYAML = R"(# the same flow in YAML
name: greet
blocks:
  - name: hello
    kind: deterministic
    blade: pure
    out:
      - {name: greeting, type: string, description: what is said}
    body:
      builtin: const
      args:
        value: {n: 2, greeting: hi}
    tests:
      - name: says hi
        in: {}
        expect: {greeting: hi}
  - name: send
    kind: integration
    blade: effect
    in:
      - name: greeting
        type: string
        required: true
    capabilities: [net.http]
    cost:
      model: fixed
      currency: USD
      fixed: {amount: 0.25}
)";

TEST(Parse, AFlowAndItsYAMLTwinGiveTheSameDocument) {
  auto j = ParseFile("greet.flow.json", kFlowJSON);
  ASSERT_TRUE(j) << j.error().Message();
  auto y = ParseFile("greet.flow.yaml", kFlowYAML);
  ASSERT_TRUE(y) << y.error().Message();
  auto yml = ParseFile("greet.yml", kFlowYAML);
  ASSERT_TRUE(yml) << yml.error().Message();
  // Record equality compares members one by one, down to ports, costs, arguments and test cases,
  // so a field lost on the YAML path alone would show up here.
  EXPECT_EQ(*j, *y);
  EXPECT_EQ(*y, *yml);
  EXPECT_EQ(ToJSON(*j), ToJSON(*y));
  ASSERT_EQ(j->blocks.size(), 2u);
  EXPECT_EQ(j->blocks[1].cost->fixed->amount, 0.25);
  // A number in a body's arguments is held as a double even when the text has no fraction: the 2
  // of either document is stored as 2.0.
  EXPECT_TRUE(j->blocks[0].body->args.at("value")["n"].is_double());
  EXPECT_TRUE(Validate(*j).empty());
}

TEST(Parse, TrailingContentIsRefused) {
  // The tails cover a stray closing bracket, plain text, a second whole document and a value on a
  // later line. The flow before them is complete, so the error is about what follows it and not
  // about the flow.
  for (std::string_view tail : {"]", "}", "x", "{}", "\n\"more\""}) {
    std::string doc = std::string(kFlowJSON) + std::string(tail);
    auto f = Parse(doc);
    ASSERT_FALSE(f) << tail;
    EXPECT_EQ(f.error().Message(), "flow does not parse: trailing content after the document") << tail;
  }
  // Blank space after the document is not content: spaces, tabs and line ends of either style may
  // follow it.
  EXPECT_TRUE(Parse(std::string(kFlowJSON) + " \n\t\r\n"));
  auto p = ParsePolicy(R"({"rules":{"net.http":"run"}} ])");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "policy does not parse: trailing content after the document");
}

TEST(Parse, UnknownKeysAreRefusedAtAnyDepthAndKeysFoldCase) {
  struct Case {
    std::string_view doc;
    std::string_view error;
  };
  // The misspelt keys sit in a block, in its cost and in a test case. The message names just the
  // key, without the path to it. The last two rows tell a document that stops midway ("unexpected
  // EOF") from one with no bytes ("EOF").
  const Case cases[] = {
      {R"({"name":"f","blocks":[{"name":"a","bladee":"pure"}]})",
       R"(flow does not parse: json: unknown field "bladee")"},
      {R"({"name":"f","blocks":[{"name":"a","cost":{"modle":"free"}}]})",
       R"(flow does not parse: json: unknown field "modle")"},
      {R"({"name":"f","blocks":[{"name":"a","tests":[{"name":"t","inn":{}}]}]})",
       R"(flow does not parse: json: unknown field "inn")"},
      {R"({"name":"f","blocks":[{"name":"a"})", "flow does not parse: unexpected EOF"},
      {"", "flow does not parse: EOF"},
  };
  for (const auto& c : cases) {
    auto f = Parse(c.doc);
    ASSERT_FALSE(f) << c.doc;
    EXPECT_EQ(f.error().Message(), c.error) << c.doc;
  }
  // Key matching ignores case at the top level and inside blocks, so "BLOCKS" fills `blocks` and
  // "nAmE" fills `name`.
  auto folded = Parse(R"({"Name":"f","BLOCKS":[{"nAmE":"a","Blade":"pure"}]})");
  ASSERT_TRUE(folded) << folded.error().Message();
  EXPECT_EQ(folded->name, "f");
  EXPECT_EQ(folded->blocks[0].blade, "pure");

  // "Name" is accepted by the same folding, so the refusal can come from "extra" alone.
  auto pol = ParsePolicy(R"({"Name":"p","rules":{"net.http":"deny"},"extra":1})");
  ASSERT_FALSE(pol);
  EXPECT_EQ(pol.error().Message(), R"(policy does not parse: json: unknown field "extra")");
}

TEST(Parse, PathEndingsChooseTheReader) {
  // ".YAML" is not a YAML ending: the bytes are read as JSON and fail.
  auto upper = ParseFile("flow.YAML", "name: x\n");
  ASSERT_FALSE(upper);
  EXPECT_TRUE(upper.error().Message().starts_with("flow does not parse: invalid character"))
      << upper.error().Message();
  // YAML accepts JSON's inline syntax, so a JSON text under a YAML name still reads; the ending
  // picks the reader, not the look of the content.
  auto json_in_yaml = ParseFile("flow.yaml", R"({"name": "x", "blocks": []})");
  ASSERT_TRUE(json_in_yaml) << json_in_yaml.error().Message();
  EXPECT_EQ(json_in_yaml->name, "x");

  auto pol = ParsePolicyFile("p.policy.yaml", "rules:\n  net.http: run\n  llm.infer: gate\n");
  ASSERT_TRUE(pol) << pol.error().Message();
  EXPECT_EQ(pol->rules, (std::map<std::string, std::string>{{"llm.infer", "gate"}, {"net.http", "run"}}));
  auto bad = ParsePolicyFile("p.yml", "rules: [\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("policy does not parse: yaml: line 2, column 1: "))
      << bad.error().Message();
}

TEST(Parse, AnEmptyYAMLFlowIsEmptyAndUnlawful) {
  auto f = ParseFile("empty.flow.yaml", "");
  // An empty YAML text normalises to "null", which decodes to a flow with nothing set. Parsing
  // therefore succeeds and it is Validate that objects, whereas empty JSON input already fails in
  // Parse with "EOF".
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_TRUE(f->name.empty());
  EXPECT_TRUE(f->blocks.empty());
  // A block list that was not given is written as null, not as an empty array.
  EXPECT_TRUE(ToJSON(*f)["blocks"].is_null());
  std::vector<std::string> texts;
  for (const auto& i : Validate(*f)) texts.push_back(i.String());
  EXPECT_EQ(texts, (std::vector<std::string>{"flow: name is required", "flow: at least one block is required"}));
}

TEST(NormaliseYAML, ScalarsKeysAndTimestamps) {
  struct Case {
    std::string_view yaml;
    std::string_view json;  // empty: expect the error below
    std::string_view error;
  };
  // Output keys are in byte order, so "1e+07" precedes "1e-05" because '+' sorts before '-'. 0x1F
  // gives 31 and 0o17 gives 15, but 012 is decimal 12 and `yes` stays text. Only a plausible,
  // unquoted date counts as a timestamp: month 13, a trailing letter or a five-digit year leaves
  // plain text.
  const Case cases[] = {
      {"1: a\n2.5: b\ntrue: c\n~: d\n1e7: e\n0.00001: f\n", R"({"1":"a","1e+07":"e","1e-05":"f","2.5":"b","<nil>":"d","true":"c"})", ""},
      {"a: [1, -2, 0x1F, 0o17, 1.5, .5, -.inf]\n", "", "does not normalise: json: unsupported value: -Inf"},
      {"a: [1, -2, 0x1F, 0o17, 1.5, .5, 1e3]\n", R"({"a":[1,-2,31,15,1.5,0.5,1000]})", ""},
      {"a: [true, False, null, Null, ~, '', \"x\", yes, 012]\n", R"({"a":[true,false,null,null,null,"","x","yes",12]})", ""},
      {"when: 2024-05-01\n", "", "does not normalise: YAML timestamp scalars are not part of flow v0 — quote the string"},
      {"when: [x, {at: 2024-5-1T10:00:00Z}]\n", "",
       "does not normalise: YAML timestamp scalars are not part of flow v0 — quote the string"},
      {"when: 2024-05-01 10:30:00\n", "",
       "does not normalise: YAML timestamp scalars are not part of flow v0 — quote the string"},
      {"when: \"2024-05-01\"\n", R"({"when":"2024-05-01"})", ""},
      {"when: 2024-13-01\n", R"({"when":"2024-13-01"})", ""},
      {"when: 2024-05-01x\n", R"({"when":"2024-05-01x"})", ""},
      {"when: 20240-05-01\n", R"({"when":"20240-05-01"})", ""},
      {"", "null", ""},
      {"a: <b> & c\n", R"({"a":"<b> & c"})", ""},
  };
  for (const auto& c : cases) {
    auto r = NormaliseYAML(c.yaml);
    // An empty `json` can mark the failing rows because a successful result is never empty text
    // here: even the empty document gives "null".
    if (c.json.empty()) {
      ASSERT_FALSE(r) << c.yaml;
      EXPECT_EQ(r.error().Message(), c.error) << c.yaml;
    } else {
      ASSERT_TRUE(r) << c.yaml << ": " << r.error().Message();
      EXPECT_EQ(*r, c.json) << c.yaml;
    }
  }
  // Nested aliases that would expand to billions of nodes are refused
  // instead of being walked; ordinary reuse of an anchor still reads.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  // Each line from b to i names the anchor of the line above nine times. With nine scalars in a, b
  // stands for 81 and i for 9^9 = 387,420,489.
  for (char c = 'b'; c <= 'i'; ++c) {
    std::string prev(1, char(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  }
  auto expanded = NormaliseYAML(bomb);
  ASSERT_FALSE(expanded);
  EXPECT_EQ(expanded.error().Message(), "yaml: document contains excessive aliasing");
  auto reused = NormaliseYAML("base: &b {k: v}\none: *b\ntwo: *b\n");
  ASSERT_TRUE(reused) << reused.error().Message();
  EXPECT_EQ(*reused, R"({"base":{"k":"v"},"one":{"k":"v"},"two":{"k":"v"}})");
  auto syntax = NormaliseYAML("a: [1\n");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().Message().starts_with("yaml: line 2, column 1: ")) << syntax.error().Message();
  auto timestamp = ParseFile("f.yaml", "name: 2024-05-01\n");
  ASSERT_FALSE(timestamp);
  // Both prefixes appear, outermost first: ParseFile adds its own in front of the whole message
  // from NormaliseYAML.
  EXPECT_EQ(timestamp.error().Message(),
            "flow does not parse: does not normalise: YAML timestamp scalars are not part of flow v0 — quote the "
            "string");
}

// Aliases name shared nodes: a few bytes can name billions of values, or a
// node inside itself. Each is refused with an error, never followed.
TEST(NormaliseYAML, BoundsAliasesDepthAndSize) {
  // Nine levels of nine aliases each: 9^9 values from some 300 bytes.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  // Each step multiplies by nine: a0 holds 9 scalars, a1 stands for 81 and a2 for 729. An anchor
  // must be defined before it is named, so the lines are built in rising order.
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    laughs += fmt::format("a{0}: &a{0} [{1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}]\n", i, prev);
  }
  // A long text named many times is as costly as many values.
  std::string wide = "s: &s " + std::string(20000, 'x') + "\nall: [";
  // With the closing use below, the text is named 201 times: about 4 million characters from a
  // document of some 21,000 bytes. Counting nodes alone would find just a couple of hundred.
  for (int i = 0; i < 200; ++i) wide += "*s, ";
  wide += "*s]\n";
  const std::string deep = std::string(1500, '[') + std::string(1500, ']');
  struct Case {
    std::string yaml;
    std::string error;
  };
  // The first two rows name a node inside itself, so following them never ends and the depth bound
  // stops it. The long number is quoted as its sign and 39 digits, then an ellipsis. The last row
  // is 1,048,580 bytes, four over the limit.
  const Case cases[] = {
      {"one: &l [*l, x]\n", "yaml: nested too deep (more than 1000 levels)"},
      {"m: &m {k: *m}\n", "yaml: nested too deep (more than 1000 levels)"},
      {laughs, "yaml: document contains excessive aliasing"},
      {wide, "yaml: document contains excessive aliasing"},
      {deep, "yaml: line 1, column 1: nested too deep"},  // the reader's own bound, some 500 levels
      {"a: 1e999999\n", "yaml: line 1, column 4: number 1e999999 is out of range"},
      {"a: [1, -" + std::string(400, '9') + "]\n",
       "yaml: line 1, column 8: number -" + std::string(39, '9') + "… is out of range"},
      {"a: " + std::string(1 << 20, 'x') + "\n", "yaml: document larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    auto r = NormaliseYAML(c.yaml);
    // Some of these documents are very long, so a failure prints just the first 40 characters.
    ASSERT_FALSE(r) << c.yaml.substr(0, 40);
    EXPECT_EQ(r.error().Message(), c.error) << c.yaml.substr(0, 40);
  }
  // Aliases within reason still read, each use a full copy.
  auto shared = NormaliseYAML("base: &b {kind: pure, n: 1}\nuses: [*b, *b, *b]\n");
  ASSERT_TRUE(shared) << shared.error().Message();
  EXPECT_EQ(*shared, R"({"base":{"kind":"pure","n":1},"uses":[{"kind":"pure","n":1},{"kind":"pure","n":1},{"kind":"pure","n":1}]})");
  // The largest document allowed that names no alias.
  std::string big = "a: [";
  while (big.size() < (1 << 20) - 16) big += "x, ";
  // The loop stops at 1,048,561 bytes, and these three bring the text to 1,048,564, twelve under
  // the limit. The closing `x` gives the last comma an element to follow.
  big += "x]\n";
  auto read = NormaliseYAML(big);
  ASSERT_TRUE(read) << read.error().Message();
}

TEST(Conversion, FlowBlockToBlockDef) {
  Block b;
  b.name = "send";
  b.kind = "integration";
  b.blade = "effect";
  b.capabilities = {"net.http", "llm.infer"};
  model::BlockDef d = BlockDef(b);
  EXPECT_EQ(d.id, "send");
  EXPECT_EQ(d.name, "send");
  EXPECT_EQ(d.version, "0.0.0");
  // The category is looked up from the kind and not copied: "integration" becomes "resource".
  EXPECT_EQ(d.category, "resource");
  EXPECT_EQ(d.side, "effect");
  EXPECT_EQ(d.cost.model, "free");
  EXPECT_FALSE(d.cost.fixed);
  ASSERT_EQ(d.capabilities.size(), 2u);
  EXPECT_EQ(d.capabilities[1].effect, "llm.infer");
  EXPECT_TRUE(d.capabilities[1].scope.empty());
  Json j = model::ToJSON(d);
  // Port and reference lists the block never had come out as empty arrays, not null, because the
  // conversion sets them.
  EXPECT_EQ(j["inputs"], Json::array());
  EXPECT_EQ(j["refs"], Json::array());

  // A kind outside the table gives an empty category instead of an error, since the conversion has
  // no way to fail. A cost that is present is carried over whole, in place of the "free" default.
  b.kind = "widget";
  b.cost = model::CostSurface{.model = "metered", .currency = "EUR", .fixed = std::nullopt,
                              .metered = model::MeteredCost{.unit = "read", .unitPrice = 1, .includedUnits = 3},
                              .notes = "n"};
  d = BlockDef(b);
  EXPECT_EQ(d.category, "");
  EXPECT_EQ(d.cost, *b.cost);
}

TEST(SubFlow, ReadsTheModuleArgument) {
  auto missing = SubFlow(Json(nullptr));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "module: body.args.flow is required");
  auto inner = SubFlow(Json{{"name", "inner"}, {"blocks", Json::array()}});
  ASSERT_TRUE(inner) << inner.error().Message();
  EXPECT_EQ(inner->name, "inner");
  // A value that is neither null nor an object reaches the flow decoder, so it fails with the
  // "flow does not parse" prefix and not the module message.
  auto wrong = SubFlow(Json("text"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "flow does not parse: json: cannot unmarshal string into Flow of type object");
}

TEST(Issue, TextForm) {
  Issue i{"graph", "root is required"};
  EXPECT_EQ(i.String(), "graph: root is required");
  EXPECT_EQ(String(i), "graph: root is required");
  // The keys keep their declared order, `path` before `msg`; sorting them would swap the two.
  EXPECT_EQ(base::Marshal(ToJSON(i)), R"({"path":"graph","msg":"root is required"})");
}

// Every input of the fuzz corpus (the seeds and every input that ever
// crashed) goes through the YAML, flow and policy readers by the fuzz target's own entry point.
TEST(YamlFuzz, CorpusReplays) {
  auto n = base::ReplayCorpus(base::BuiltPath("QVL_SOURCE_DIR") + "/fuzz/corpus/yaml", LLVMFuzzerTestOneInput);
  ASSERT_TRUE(n) << n.error().Message();
  // The count must be above zero, so a corpus folder without inputs cannot pass as a successful
  // replay.
  EXPECT_GT(*n, 0);
}

}  // namespace
}  // namespace qvl::schema
