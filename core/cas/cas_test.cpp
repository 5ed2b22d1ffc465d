/*
 * Pins the canonical bytes of blocks and values, then checks that hashes follow those bytes.
 * Sample is the base block: the tests change one property at a time and compare the hash with the
 * unchanged one. Comparing Hash with a digest of WriteCanonical(Canonical(d)) ties the two ways of
 * producing the bytes together. Chain is the base graph for checking how hashes pass through
 * references and how cycles and unknown targets fail.
 */
#include "core/cas/cas.hpp"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "platform/base/crypto.hpp"
#include "platform/testutil/corpus.hpp"

// The fuzz entry point, declared with C linkage to match its definition, so that the corpus test
// can call it like an ordinary function.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::cas {
namespace {

using base::Json;
using model::BlockDef;

// Lists are deliberately out of canonical order: sql:b stands before kv.read and sql:a, "uses"
// before "contains", and key b before a. A missing sort therefore shows in the bytes.
BlockDef Sample() {
  BlockDef d;
  d.id = "tax.for";
  d.name = "Tax For Region";
  d.version = "1.0.1";
  d.category = "logic";
  d.kind = "deterministic";
  d.side = "pure";
  d.inputs = {{.name = "discounted", .type = "Money", .required = true, .description = "after discount", .fields = {}},
              {.name = "region", .type = "string", .required = true, .description = {}, .fields = {}}};
  d.outputs = {{.name = "tax", .type = "Money", .required = false, .description = {}, .fields = {}}};
  d.refs = {{"uses", "discount.apply", ""}, {"contains", "customer.lookup", "c"}};
  d.cost.model = "free";
  d.capabilities = {{"sql.read", "sql:b", "n1"}, {"kv.read", "", ""}, {"sql.read", "sql:a", ""}};
  d.tests = {{"t", model::Values{{"x", Json(2.0)}}, model::Values{{"y", Json{{"b", 1.0}, {"a", "<&>"}}}}}};
  d.metadata = {{"description", Json("Tax owed.")}};
  return d;
}

// On failure it reports the error and returns an empty string, so the calling test goes on but is
// already marked as failed.
std::string H(const BlockDef& d) {
  auto h = Hash(d);
  EXPECT_TRUE(h) << h.error().Message();
  return h ? *h : std::string();
}

TEST(Canonical, BytesAreFixed) {
  auto bytes = WriteCanonical(Canonical(Sample()));
  ASSERT_TRUE(bytes) << bytes.error().Message();
  // Compared with Sample, capabilities are sorted by effect and then scope, references by kind,
  // and 1.0 and 2.0 have become 1 and 2. The id, name, version, metadata, capability note and port
  // description are absent, and <&> stays unescaped.
  const std::string want =
      R"({"capabilities":[{"effect":"kv.read","scope":""},{"effect":"sql.read","scope":"sql:a"},)"
      R"({"effect":"sql.read","scope":"sql:b"}],"category":"logic","cost":{"currency":"","model":"free"},)"
      R"("deps":[{"as":"c","kind":"contains","to":"customer.lookup"},{"as":"","kind":"uses","to":"discount.apply"}],)"
      R"("entrypoint":"","inputs":[{"fields":[],"name":"discounted","required":true,"type":"Money"},)"
      R"({"fields":[],"name":"region","required":true,"type":"string"}],"kind":"deterministic","language":"",)"
      R"("outputs":[{"fields":[],"name":"tax","required":false,"type":"Money"}],"side":"pure",)"
      R"("tests":[{"expect":{"y":{"a":"<&>","b":1}},"in":{"x":2},"name":"t"}]})";
  EXPECT_EQ(*bytes, want);
  // Hash writes its bytes without going through Canonical, so this shows that both routes agree on
  // the literal text.
  EXPECT_EQ(H(Sample()), "sha256:" + base::Sha256Hex(want));
}

TEST(Canonical, HashIsTheDigestOfTheCanonicalForm) {
  BlockDef fixed = Sample();
  // Both price records are set, but the model is "fixed", so neither route may write the metered
  // one.
  fixed.cost = model::CostSurface{.model = "fixed", .currency = "USD", .fixed = model::FixedCost{.amount = 0.001},
                                  .metered = model::MeteredCost{.unit = "x", .unitPrice = 1, .includedUnits = 0},
                                  .notes = "n"};
  BlockDef metered = Sample();
  metered.cost = model::CostSurface{.model = "metered", .currency = "USD", .fixed = std::nullopt,
                                    .metered = model::MeteredCost{.unit = "1K tokens", .unitPrice = 0.003,
                                                                  .includedUnits = 1e-7},
                                    .notes = {}};
  // A nested field makes both port writers recurse.
  metered.outputs[0].fields = {{.name = "f", .type = "string", .required = true, .description = "d", .fields = {}}};
  for (const BlockDef& d : {fixed, metered}) {
    auto bytes = WriteCanonical(Canonical(d));
    ASSERT_TRUE(bytes);
    // The left side comes from the direct writer, the right side from the Json value; a key or
    // field handled in just one of them fails here.
    EXPECT_EQ(H(d), "sha256:" + base::Sha256Hex(*bytes)) << *bytes;
  }
  auto bytes = WriteCanonical(Canonical(metered));
  // "unit" comes before "unitPrice" because a prefix sorts first, and 1e-7 keeps its exponent form
  // inside a block too.
  EXPECT_NE(bytes->find(R"("cost":{"currency":"USD","metered":{"includedUnits":1e-7,"unit":"1K tokens","unitPrice":0.003},"model":"metered"})"),
            std::string::npos)
      << *bytes;
}

TEST(Canonical, EmptyBlockWritesEveryListAsEmpty) {
  // All eleven keys are written even for a default block, while cost holds just currency and model
  // because no price record applies.
  auto bytes = WriteCanonical(Canonical(BlockDef{}));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes,
            R"({"capabilities":[],"category":"","cost":{"currency":"","model":""},"deps":[],"entrypoint":"",)"
            R"("inputs":[],"kind":"","language":"","outputs":[],"side":"","tests":[]})");
  // A list never set hashes like an empty one.
  BlockDef unset;
  unset.inputs = model::List<model::Port>::Unset();
  EXPECT_EQ(H(unset), H(BlockDef{}));
}

TEST(Canonical, WriterNumbersAndText) {
  struct Case {
    Json value;
    std::string bytes;
  };
  const Case cases[] = {
      {Json(2.0), "2"},
      {Json(2), "2"},
      {Json(-0.0), "-0"},
      {Json(0.1), "0.1"},
      {Json(1e-7), "1e-7"},
      {Json(1e-6), "0.000001"},
      {Json(1e21), "1e+21"},
      {Json(1e20), "100000000000000000000"},
      {Json(123456789.125), "123456789.125"},
      {Json(-1.5e-10), "-1.5e-10"},
      // Integers are doubles too: beyond 2^53 the nearest double is written.
      {Json(int64_t{9007199254740993}), "9007199254740992"},
      {Json(int64_t{-9007199254740993}), "-9007199254740992"},
      {Json(std::numeric_limits<int64_t>::min()), "-9223372036854776000"},
      {Json(std::numeric_limits<uint64_t>::max()), "18446744073709552000"},
      {Json(uint64_t{1} << 63), "9223372036854776000"},
      {Json("<a & b>"), R"("<a & b>")"},
      {Json("q\"\\\b\f\n\r\t\x01\x1f"), R"("q\"\\\b\f\n\r\t\u0001\u001f")"},
      {Json("\xE2\x80\xA8\xE2\x80\xA9"), R"("\u2028\u2029")"},
      {Json("é→😀"), "\"é→😀\""},
      {Json("a\xFF" "b\xE2\x82"), R"("a\ufffdb\ufffd\ufffd")"},
      {Json("\xED\xA0\x80"), R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not UTF-8
      {Json{{"b", nullptr}, {"a", Json::array({true, false})}, {"B", 1}}, R"({"B":1,"a":[true,false],"b":null})"},
      {Json{{"\xC3\xA9", 1}, {"z", 2}}, "{\"z\":2,\"\xC3\xA9\":1}"},  // bytes, not code points, order keys
  };
  for (const auto& c : cases) {
    auto b = WriteCanonical(c.value);
    ASSERT_TRUE(b) << c.bytes;
    EXPECT_EQ(*b, c.bytes);
  }
  auto nan = WriteCanonical(Json(std::nan("")));
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().Message(), "json: unsupported value: NaN");
  BlockDef d;
  // Infinity sits inside a test input here, so the error must come up through the block writer
  // with its message unchanged.
  d.tests = {{"t", model::Values{{"x", Json(std::numeric_limits<double>::infinity())}}, std::nullopt}};
  auto h = Hash(d);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Message(), "json: unsupported value: +Inf");
}

TEST(Hash, WhatDoesNotChangeTheHash) {
  const std::string base = H(Sample());
  // Each entry edits a fresh Sample, so one change cannot hide another, and its label is printed
  // when the hash moves.
  const std::vector<std::pair<const char*, std::function<void(BlockDef&)>>> same = {
      {"id", [](BlockDef& d) { d.id = "other"; }},
      {"name", [](BlockDef& d) { d.name = "Renamed"; }},
      {"version", [](BlockDef& d) { d.version = "9.9.9"; }},
      {"metadata", [](BlockDef& d) { d.metadata["owner"] = Json("me"); }},
      {"hash", [](BlockDef& d) { d.hash = "sha256:x"; }},
      {"capability notes", [](BlockDef& d) { d.capabilities[1].notes = "why"; }},
      {"cost notes", [](BlockDef& d) { d.cost.notes = "cheap"; }},
      {"port description", [](BlockDef& d) { d.inputs[1].description = "where"; }},
      {"capability order", [](BlockDef& d) { std::swap(d.capabilities[0], d.capabilities[2]); }},
      {"reference order", [](BlockDef& d) { std::swap(d.refs[0], d.refs[1]); }},
      {"test value key order and integral doubles",
       [](BlockDef& d) {
         // The integers 1 and 2 stand where Sample has 1.0 and 2.0; both forms are written as 1
         // and 2.
         Json y = Json::object();
         y["b"] = 1;
         y["a"] = "<&>";
         d.tests[0].expect = model::Values{{"y", y}};
         d.tests[0].in = model::Values{{"x", Json(2)}};
       }},
      {"fixed record under the free model",
       [](BlockDef& d) { d.cost.fixed = model::FixedCost{.amount = 3}; }},
  };
  for (const auto& [what, change] : same) {
    BlockDef d = Sample();
    change(d);
    EXPECT_EQ(H(d), base) << what;
  }
}

// A test value is a double however the document wrote it: an integer past
// 2^53 hashes as the double it reads as, as every reader of doubles sees it.
TEST(Hash, AnIntegerPastTheDoublesHashesAsItsDouble) {
  // 9007199254740993 is 2^53 + 1, halfway between two doubles. It rounds to the even neighbour
  // 2^53, so both blocks write 9007199254740992.
  BlockDef exact = Sample();
  exact.tests[0].in = model::Values{{"x", Json(int64_t{9007199254740993})}};
  BlockDef nearest = Sample();
  nearest.tests[0].in = model::Values{{"x", Json(9007199254740992.0)}};
  EXPECT_EQ(H(exact), H(nearest));
  BlockDef wide = Sample();
  // 2^64 - 1 has no double of its own and rounds up to 2^64, the literal used for the other block.
  wide.tests[0].in = model::Values{{"x", Json(std::numeric_limits<uint64_t>::max())}};
  BlockDef wide_double = Sample();
  wide_double.tests[0].in = model::Values{{"x", Json(18446744073709551616.0)}};
  EXPECT_EQ(H(wide), H(wide_double));
}

TEST(Hash, WhatChangesTheHash) {
  const std::string base = H(Sample());
  // Swapping ports or adding a test changes the hash, unlike swapping capabilities or references,
  // because ports and tests are written in their given order. The "cost model" entry sets no fixed
  // price, so there the model name alone makes the difference.
  const std::vector<std::pair<const char*, std::function<void(BlockDef&)>>> differ = {
      {"kind", [](BlockDef& d) { d.kind = "non-deterministic"; }},
      {"side", [](BlockDef& d) { d.side = "effect"; }},
      {"category", [](BlockDef& d) { d.category = "resource"; }},
      {"port order", [](BlockDef& d) { std::swap(d.inputs[0], d.inputs[1]); }},
      {"port required", [](BlockDef& d) { d.outputs[0].required = true; }},
      {"port field", [](BlockDef& d) { d.outputs[0].fields.push_back({"f", "string", false, {}, {}}); }},
      {"cost model", [](BlockDef& d) { d.cost.model = "fixed"; }},
      {"currency", [](BlockDef& d) { d.cost.currency = "USD"; }},
      {"capability scope", [](BlockDef& d) { d.capabilities[1].scope = "kv:x"; }},
      {"reference alias", [](BlockDef& d) { d.refs[0].as = "d"; }},
      {"reference target", [](BlockDef& d) { d.refs[0].to = "x"; }},
      {"test order", [](BlockDef& d) { d.tests.push_back({"u", model::Values{}, model::Values{}}); }},
      {"test value", [](BlockDef& d) { d.tests[0].in = model::Values{{"x", Json(2.5)}}; }},
      {"language", [](BlockDef& d) { d.language = "typescript"; }},
      {"entrypoint", [](BlockDef& d) { d.entrypoint = "./a.ts#f"; }},
  };
  for (const auto& [what, change] : differ) {
    BlockDef d = Sample();
    change(d);
    EXPECT_NE(H(d), base) << what;
  }
  // Prices are hashed under their own model only.
  BlockDef fixed = Sample();
  // With the model set to "fixed" the amount is written, so 1 and 2 must give different hashes.
  fixed.cost.model = "fixed";
  fixed.cost.fixed = model::FixedCost{.amount = 1};
  BlockDef dearer = fixed;
  dearer.cost.fixed->amount = 2;
  EXPECT_NE(H(fixed), H(dearer));
}

// A chain a -> b -> c, joined by one "uses" and one "contains" reference, plus `lone`, which has
// no references and serves as the control that changes below a must not reach.
model::BlockGraph Chain() {
  model::BlockGraph g;
  g.id = "g";
  g.root = "a";
  BlockDef a;
  a.id = "a";
  a.kind = "integration";
  a.side = "effect";
  a.refs = {{"uses", "b", ""}};
  BlockDef b;
  b.id = "b";
  b.kind = "deterministic";
  b.side = "pure";
  b.refs = {{"contains", "c", ""}};
  BlockDef c;
  c.id = "c";
  c.kind = "data";
  c.side = "effect";
  BlockDef lone;
  lone.id = "lone";
  g.blocks = {a, b, c, lone};
  return g;
}

TEST(HashGraph, HashesThroughTheTargets) {
  auto g = HashGraph(Chain());
  ASSERT_TRUE(g) << g.error().Message();
  ASSERT_EQ(g->hashes.size(), 4u);
  // c has no references, so its hash in the graph equals its hash alone.
  EXPECT_EQ(g->hashes.at("c"), H(Chain().blocks[2]));
  // b is hashed with its reference naming c's hash.
  BlockDef b = Chain().blocks[1];
  // Putting c's hash into the reference by hand must give the same bytes as the table of finished
  // hashes used inside HashGraph.
  b.refs[0].to = g->hashes.at("c");
  EXPECT_EQ(g->hashes.at("b"), H(b));
  // The hashed copy keeps order, id and root; references name hashes.
  EXPECT_EQ(g->graph.id, "g");
  EXPECT_EQ(g->graph.root, "a");
  ASSERT_EQ(g->graph.blocks.size(), 4u);
  EXPECT_EQ(g->graph.blocks[0].id, "a");
  EXPECT_EQ(g->graph.blocks[0].refs[0].to, g->hashes.at("b"));
  EXPECT_EQ(g->graph.blocks[0].hash, g->hashes.at("a"));
  EXPECT_EQ(g->graph.blocks[3].hash, g->hashes.at("lone"));

  // A change below a block changes every block above it, and only those.
  model::BlockGraph changed = Chain();
  // Only c is edited. The hash of b moves because it contains c's hash, and a's moves because it
  // contains b's.
  changed.blocks[2].kind = "compute";
  auto h2 = HashGraph(changed);
  ASSERT_TRUE(h2);
  for (const char* id : {"a", "b", "c"}) EXPECT_NE(h2->hashes.at(id), g->hashes.at(id)) << id;
  EXPECT_EQ(h2->hashes.at("lone"), g->hashes.at("lone"));

  model::BlockGraph renamed = Chain();
  // Name and version are not part of the canonical bytes, so nothing changes in these blocks or
  // above them.
  renamed.blocks[1].name = "B renamed";
  renamed.blocks[2].version = "2.0.0";
  auto h3 = HashGraph(renamed);
  ASSERT_TRUE(h3);
  EXPECT_EQ(h3->hashes, g->hashes);
}

TEST(HashGraph, CyclesAndUnknownTargetsFail) {
  model::BlockGraph self = Chain();
  // The walk from `lone` is still in progress when it meets its own id, which is the shortest
  // possible cycle.
  self.blocks[3].refs = {{"uses", "lone", ""}};
  auto s = HashGraph(self);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "cas: dependency cycle through \"lone\"");

  model::BlockGraph loop = Chain();
  // c now points back to a, so the walk a, b, c finds a still open and names it in the message.
  loop.blocks[2].refs = {{"uses", "a", ""}};
  auto l = HashGraph(loop);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "cas: dependency cycle through \"a\"");

  model::BlockGraph missing = Chain();
  // The unknown target follows a valid one, so c is already hashed when the walk fails; the caller
  // still gets an error and no partial hashes.
  missing.blocks[1].refs.push_back({"uses", "ghost", ""});
  auto m = HashGraph(missing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "cas: block references unknown block \"ghost\"");

  // A block that a later one of its id shadows is never walked, yet the
  // hashed copy keeps it: its unknown target fails the same way.
  model::BlockGraph shadowed = Chain();
  // A copy of c with a bad reference is inserted just ahead of the real c. The later block wins
  // the id, so the walk itself succeeds and the error comes from rewriting the copied graph.
  BlockDef early = shadowed.blocks[2];
  early.refs = {{"uses", "ghost", ""}};
  shadowed.blocks.insert(shadowed.blocks.begin() + 2, early);
  auto sh = HashGraph(shadowed);
  ASSERT_FALSE(sh);
  EXPECT_EQ(sh.error().Message(), "cas: block references unknown block \"ghost\"");
}

TEST(HashGraph, DeepChainsDoNotExhaustTheStack) {
  model::BlockGraph g;
  g.id = "deep";
  // The first start, b0, leads through the whole chain, so 60000 blocks are open at once before
  // the last one, which has no reference, is hashed. One call per level would risk running out of
  // call stack.
  const int n = 60000;
  for (int i = 0; i < n; ++i) {
    BlockDef d;
    d.id = "b" + std::to_string(i);
    if (i + 1 < n) d.refs = {{"uses", "b" + std::to_string(i + 1), ""}};
    g.blocks.push_back(std::move(d));
  }
  auto h = HashGraph(g);
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(h->hashes.size(), static_cast<size_t>(n));
}

// Hands the fuzz entry point to the corpus helper, so that stored inputs are checked within the
// ordinary unit tests.
TEST(CasFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::cas
