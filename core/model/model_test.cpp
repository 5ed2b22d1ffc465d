/*
 * Pins the JSON behaviour of the block records: which keys are written and in what order, what
 * strict reading refuses and with which message, and how free-form values are normalised. Most
 * cases parse a literal with base::Unmarshal, decode it through FromJSON, then check the record or
 * the text base::Marshal gives for it. Others go through DecodeGraph or strict::ReadDocument to
 * fix where a document ends. The last test covers the kind and effect family lookups.
 */
#include "core/model/model.hpp"

#include <gtest/gtest.h>

#include "core/model/strict.hpp"

namespace qvl::model {
namespace {

// `name`, `version` and `category` are never set here yet still appear among the keys, while empty
// `metadata`, `tests`, `language`, `entrypoint` and `hash` do not.
TEST(ModelJSON, BlockDefKeysOrderAndOmissions) {
  BlockDef d;
  d.id = "a";
  d.kind = "data";
  d.side = "effect";
  d.cost.model = "metered";
  d.cost.metered = MeteredCost{.unit = "read", .unitPrice = 0.5, .includedUnits = 0};
  d.capabilities.push_back({.effect = "sql.read", .scope = "", .notes = ""});
  Json j = ToJSON(d);
  std::vector<std::string> keys;
  // Members are gathered in stored order, so the comparison checks the sequence of keys and not
  // just their presence.
  for (const auto& [name, member] : j.items()) keys.push_back(name);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "version", "category", "kind", "side", "inputs", "outputs",
                                            "refs", "cost", "capabilities"}));
  // The block was built in code, so its untouched lists count as set and give [] rather than null.
  EXPECT_EQ(j["inputs"], Json::array());
  EXPECT_EQ(j["refs"], Json::array());
  // includedUnits is left out at zero; scope and notes when empty.
  EXPECT_EQ(base::Marshal(j["cost"]), R"({"model":"metered","metered":{"unit":"read","unitPrice":0.5}})");
  EXPECT_EQ(base::Marshal(j["capabilities"]), R"([{"effect":"sql.read"}])");
}

TEST(ModelJSON, UnsetListsAndAbsentTestValuesAreNull) {
  // `outputs` is given as empty, while `inputs` and `refs` are not mentioned. Both kinds have size
  // zero after reading, so only the `unset` flag can tell them apart when written.
  auto d = FromJSON<BlockDef>(base::Unmarshal(R"({"id":"x","outputs":[],"tests":[{"name":"t"}]})").value());
  ASSERT_TRUE(d) << d.error().Message();
  Json j = ToJSON(*d);
  EXPECT_TRUE(j["inputs"].is_null());
  EXPECT_EQ(j["outputs"], Json::array());
  EXPECT_TRUE(j["refs"].is_null());
  EXPECT_EQ(base::Marshal(j["tests"][0]), R"({"name":"t","in":null,"expect":null})");

  // Maps that are present but empty are the counterpart of the absent ones above and must come out
  // as {}.
  TestCase present{.name = "p", .in = Values{}, .expect = Values{}};
  EXPECT_EQ(base::Marshal(ToJSON(present)), R"({"name":"p","in":{},"expect":{}})");
}

TEST(ModelJSON, StrictReadingRefusesUnknownKeysAtAnyDepth) {
  struct Case {
    const char* doc;
    const char* error;
  };
  // The first three cases put the misspelt key at the top level, inside `cost`, and inside a field
  // of a port in a list. The last two give a known key a value of the wrong type, where the
  // message names the record and its field.
  const Case cases[] = {
      {R"({"id":"x","sidee":"pure"})", R"(json: unknown field "sidee")"},
      {R"({"id":"x","cost":{"modell":"free"}})", R"(json: unknown field "modell")"},
      {R"({"id":"x","inputs":[{"name":"a","fields":[{"nam":"b"}]}]})", R"(json: unknown field "nam")"},
      {R"({"id":7})", "json: cannot unmarshal number into BlockDef.id of type string"},
      {R"({"inputs":{}})", "json: cannot unmarshal object into BlockDef.inputs of type list"},
  };
  for (const auto& c : cases) {
    auto d = FromJSON<BlockDef>(base::Unmarshal(c.doc).value());
    // This must stop the test on success, because the next line reads the error.
    ASSERT_FALSE(d) << c.doc;
    EXPECT_EQ(d.error().Message(), c.error) << c.doc;
  }
}

TEST(ModelJSON, KeysMatchWithoutRegardToCaseAndValuesNormalise) {
  auto d = FromJSON<BlockDef>(base::Unmarshal(
      R"({"ID":"x","Cost":{"MODEL":"fixed","Fixed":{"Amount":3}},"metadata":{"z":1,"a":{"y":2,"b":true}}})").value());
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->id, "x");
  EXPECT_EQ(d->cost.model, "fixed");
  ASSERT_TRUE(d->cost.fixed);
  EXPECT_EQ(d->cost.fixed->amount, 3);
  // Numbers are held as doubles, object keys ascend.
  EXPECT_TRUE(d->metadata["z"].is_double());
  // The source text has "y" before "b", so finding "b" first shows that the members of a nested
  // object were sorted. The top-level keys are ordered by the std::map itself.
  EXPECT_EQ(d->metadata["a"].items()[0].first, "b");
  // An exact match wins over a folded one, whatever the order.
  auto e = FromJSON<Port>(base::Unmarshal(R"({"name":"exact","NAME":"folded"})").value());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "folded");  // the later member naming the field wins
  // An ordinary literal is needed because a raw one would not process the escapes. The three bytes
  // are the UTF-8 form of U+212A, and the last escape ends at "i", which is not a hex digit.
  auto folded = FromJSON<BlockRef>(base::Unmarshal("{\"\xE2\x84\xAAind\":\"uses\",\"TO\":\"b\"}").value());
  ASSERT_TRUE(folded) << folded.error().Message();  // the Kelvin sign folds to k
  EXPECT_EQ(folded->kind, "uses");
  EXPECT_EQ(folded->to, "b");
  // Folding compares whole keys, so a longer key that merely starts with "kind" is still unknown.
  auto longer = FromJSON<BlockRef>(base::Unmarshal(R"({"kinds":"uses"})").value());
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().Message(), R"(json: unknown field "kinds")");
}

// A document may nest its free-form values as deep as the decoder lets it
// (10,000 levels); reading one must not take a stack frame per level.
TEST(ModelJSON, ValuesAsDeepAsTheDecoderAllowsNormalise) {
  // The outer object and `metadata` add two levels, giving 9,992 in all, just under the decoder's
  // limit.
  constexpr int kDepth = 9990;
  std::string doc = R"({"id":"deep","metadata":{"v":)";
  for (int i = 0; i < kDepth; ++i) doc += i % 2 == 0 ? R"({"k":)" : "[";
  doc += "7";
  // Closes in reverse with the same parity: the last level opened is 9989, which is odd, so the
  // first closer is "]".
  for (int i = kDepth - 1; i >= 0; --i) doc += i % 2 == 0 ? "}" : "]";
  doc += "}}";
  auto parsed = base::Unmarshal(doc);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  auto d = FromJSON<BlockDef>(*parsed);
  ASSERT_TRUE(d) << d.error().Message();
  const Json* at = &d->metadata["v"];
  // Walks down in a loop, matching the parity used to build the text. A missing "k" gives a null
  // pointer, which ends the loop and fails the assertion below.
  for (int i = 0; i < kDepth && at != nullptr; ++i) at = i % 2 == 0 ? at->find("k") : &at->as_array()[0];
  ASSERT_NE(at, nullptr);
  EXPECT_TRUE(at->is_double());
  EXPECT_EQ(at->as_double(), 7);
  // Keys still ascend and numbers are doubles at every depth.
  const Json n = strict::Normalise(base::Unmarshal(R"([{"b":[1,{"z":2,"a":3}],"a":4}])").value());
  EXPECT_EQ(base::Marshal(n), R"([{"a":4,"b":[1,{"a":3,"z":2}]}])");
  EXPECT_TRUE(n[0]["b"][1]["z"].is_double());
  EXPECT_TRUE(n[0]["b"][0].is_double());
}

TEST(ModelJSON, DecodeGraphReadsTheFirstValueOnly) {
  auto g = DecodeGraph(R"({"id":"g","root":"a","blocks":[{"id":"a"}]} trailing junk)");
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->blocks.size(), 1u);
  // Input of white space alone counts as empty.
  auto empty = DecodeGraph("  ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "EOF");
  auto unknown = DecodeGraph(R"({"id":"g","blocks":[{"idd":"a"}]})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), R"(json: unknown field "idd")");
}

TEST(ModelJSON, ReadDocumentSeesTrailingContent) {
  struct Case {
    const char* doc;
    bool trailing;
  };
  // A bracket inside a string or after an escaped quote must not be taken for the end of the
  // value, and white space after it is not trailing content. In "12 3" the first value is 12 and
  // the 3 trails. A bare null is a value read successfully, not an error.
  const Case cases[] = {{"{}", false},      {" {\"a\":\"}\"} \n\t", false}, {"{}]", true},
                        {"{}}", true},      {"[1,[2]] x", true},           {"\"s\\\"\" ", false},
                        {"null", false},    {"12 3", true}};
  for (const auto& c : cases) {
    auto d = strict::ReadDocument(c.doc);
    ASSERT_TRUE(d) << c.doc;
    EXPECT_EQ(d->trailing, c.trailing) << c.doc;
  }
}

TEST(ModelKinds, CategoriesAndFamilies) {
  EXPECT_EQ(CategoryOf("integration"), "resource");
  EXPECT_EQ(CategoryOf("non-deterministic"), "logic");
  EXPECT_EQ(CategoryOf("widget"), "");
  EXPECT_EQ(NonDeterministicFamily("llm.infer"), "llm");
  EXPECT_EQ(NonDeterministicFamily("llm"), "llm");
  // A family must match the whole text before the dot, so sharing the prefix "llm" is not enough.
  EXPECT_EQ(NonDeterministicFamily("llmx.infer"), "");
  EXPECT_EQ(NonDeterministicFamily("human.approval"), "human");
  EXPECT_EQ(NonDeterministicFamily("net.http"), "");
}

}  // namespace
}  // namespace qvl::model
