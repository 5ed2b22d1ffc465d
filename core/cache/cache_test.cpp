/*
 * Checks how a block's caching verdict is worked out: alone by Local, with upstream results by
 * Fold, and across references by Graph. Kind and side fix the verdict, while the ids of
 * non-deterministic blocks travel up through references, clear `settled` and collect in `sources`.
 * Def and Uses build small graphs by hand, and ById lets the checks look results up by block id.
 * The demo graphs then run through the same Graph call.
 */
#include "core/cache/cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/demo/demo.hpp"
#include "platform/base/json.hpp"

namespace qvl::cache {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The reasons are compared as whole strings, so any change of their wording fails these tests.
constexpr std::string_view kPure = "pure: the same content over the same inputs is the same output, forever";
constexpr std::string_view kRecordReason =
    "non-deterministic: the run is recorded as one observation, never replayed as an answer";
constexpr std::string_view kEffect = "effect: not a fact — only the idempotent attempt may be replayed";

model::BlockDef Def(std::string id, std::string kind, std::string side, std::vector<model::BlockRef> refs = {}) {
  model::BlockDef d;
  d.id = std::move(id);
  d.kind = std::move(kind);
  d.side = std::move(side);
  d.refs = std::move(refs);
  return d;
}

model::BlockRef Uses(std::string to) { return {.kind = "uses", .to = std::move(to), .as = ""}; }

// A later result replaces an earlier one with the same id. The tests read the map with [], which
// yields a default Result for an absent id, so a block missing from the results shows up as a
// failed comparison and not as an exception.
std::map<std::string, Result> ById(const std::vector<Result>& rs) {
  std::map<std::string, Result> m;
  for (const auto& r : rs) m[r.block] = r;
  return m;
}

TEST(Local, OwnVerdicts) {
  // A non-deterministic block is its own source, which is why x appears in `sources` and the
  // result is unsettled with nothing upstream.
  Result rec = Local(Def("x", "non-deterministic", "effect"));
  EXPECT_EQ(rec, (Result{"x", "record", std::string(kRecordReason), false, {"x"}}));
  EXPECT_EQ(Local(Def("p", "deterministic", "pure")), (Result{"p", "memo", std::string(kPure), true, {}}));
  EXPECT_EQ(Local(Def("e", "integration", "effect")), (Result{"e", "attempt", std::string(kEffect), true, {}}));
  // The kind decides before the side.
  EXPECT_EQ(Local(Def("odd", "non-deterministic", "pure")).verdict, "record");
  // Pins the key order of the JSON and that an empty source list is written as [].
  EXPECT_EQ(
      base::Marshal(ToJSON(Local(Def("p", "deterministic", "pure")))),
      R"({"block":"p","verdict":"memo","reason":"pure: the same content over the same inputs is the same output, )"
      R"(forever","settled":true,"sources":[]})");
}

TEST(Graph, FoldsNonDeterminismUpward) {
  model::BlockGraph g;
  // `pure` meets b-rec only through y. `send` meets it through left and right, and right names it
  // twice. `plain` points at an id that no block has.
  g.blocks = {
      Def("pure", "deterministic", "pure", {Uses("y")}),
      Def("y", "non-deterministic", "effect", {Uses("b-rec")}),
      Def("b-rec", "non-deterministic", "effect"),
      Def("send", "integration", "effect", {Uses("left"), Uses("right")}),
      Def("left", "deterministic", "pure", {Uses("b-rec")}),
      Def("right", "deterministic", "pure", {Uses("b-rec"), Uses("b-rec")}),
      Def("plain", "integration", "effect", {Uses("missing")}),
      Def("whole", "deterministic", "pure", {{.kind = "contains", .to = "b-rec", .as = ""}}),
  };
  auto rs = Graph(g);
  ASSERT_TRUE(rs.has_value()) << rs.error().Message();
  ASSERT_EQ(rs->size(), g.blocks.size());
  auto m = ById(*rs);
  EXPECT_EQ(m["pure"].verdict, "memo");
  EXPECT_FALSE(m["pure"].settled);
  // Sources are expected in id order, not by distance: y is the direct reference and b-rec lies
  // behind it, yet b-rec comes first.
  EXPECT_THAT(m["pure"].sources, ElementsAre("b-rec", "y"));
  EXPECT_EQ(m["pure"].reason,
            "pure over a non-deterministic value: memoizable against that record, never a settled fact "
            "(non-deterministic: b-rec, y)");
  // A recorded block keeps its plain reason even with another source below it, whereas memo and
  // attempt blocks get a reason that lists the sources.
  EXPECT_EQ(m["y"].verdict, "record");
  EXPECT_THAT(m["y"].sources, ElementsAre("b-rec", "y"));
  EXPECT_EQ(m["y"].reason, kRecordReason);
  // Reached along two paths, the source is listed once.
  EXPECT_EQ(m["send"].verdict, "attempt");
  EXPECT_THAT(m["send"].sources, ElementsAre("b-rec"));
  EXPECT_EQ(m["send"].reason,
            "effect over a non-deterministic value: only the idempotent attempt may be replayed, never a settled fact "
            "(non-deterministic: b-rec)");
  // An unknown target adds nothing here and is no error, so the result equals that of the block
  // alone.
  EXPECT_EQ(m["plain"], (Result{"plain", "attempt", std::string(kEffect), true, {}}));
  // A "contains" reference carries sources upward just as "uses" does.
  EXPECT_FALSE(m["whole"].settled);
  EXPECT_THAT(m["whole"].sources, ElementsAre("b-rec"));
}

TEST(Graph, CyclesFail) {
  model::BlockGraph self;
  self.blocks = {Def("a", "deterministic", "pure", {Uses("a")})};
  auto r = Graph(self);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), R"(cache: dependency cycle through "a")");

  model::BlockGraph loop;
  // The cycle is closed by two different reference kinds, so both must be followed to find it.
  loop.blocks = {Def("a", "deterministic", "pure", {Uses("b")}),
                 Def("b", "deterministic", "pure", {{.kind = "contains", .to = "a", .as = ""}})};
  auto l = Graph(loop);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().Message(), R"(cache: dependency cycle through "a")");
}

TEST(Graph, DemonstrationVerdicts) {
  auto quote = Graph(demo::QuotePipeline());
  ASSERT_TRUE(quote.has_value());
  for (const auto& r : *quote) {
    if (r.block == "quote.summarize") {
      EXPECT_EQ(r.verdict, "record");
      EXPECT_FALSE(r.settled);
    } else {
      EXPECT_TRUE(r.settled) << r.block;
      EXPECT_THAT(r.sources, IsEmpty()) << r.block;
    }
  }
  auto m = ById(*quote);
  EXPECT_EQ(m["subtotal.sum"].verdict, "memo");
  EXPECT_EQ(m["quote.send"].verdict, "attempt");

  auto draft = Graph(demo::LLMDraft());
  ASSERT_TRUE(draft.has_value());
  auto d = ById(*draft);
  EXPECT_EQ(d["reply.draft"].verdict, "record");
  EXPECT_EQ(d["system/approval"].verdict, "record");
  // An approval that depends on a recorded draft lists both the draft and itself.
  EXPECT_THAT(d["system/approval"].sources, ElementsAre("reply.draft", "system/approval"));
  for (const char* id : {"reply.format", "reply.send"}) {
    EXPECT_FALSE(d[id].settled) << id;
    EXPECT_THAT(d[id].sources, ElementsAre("reply.draft", "system/approval")) << id;
  }
  EXPECT_EQ(d["reply.format"].verdict, "memo");
  EXPECT_EQ(d["reply.send"].verdict, "attempt");
  EXPECT_TRUE(d["ticket.normalize"].settled);

  auto gate = Graph(demo::ApprovalGate());
  ASSERT_TRUE(gate.has_value());
  auto a = ById(*gate);
  EXPECT_EQ(a["system/approval"].verdict, "record");
  EXPECT_FALSE(a["release.publish"].settled);
  EXPECT_THAT(a["release.publish"].sources, ElementsAre("system/approval"));
  EXPECT_TRUE(a["release.draft"].settled);

  auto amb = Graph(demo::AmbiguousSeams());
  ASSERT_TRUE(amb.has_value());
  // No block in this graph is unsettled, so ambiguity alone does not bring in a source.
  for (const auto& r : *amb) EXPECT_TRUE(r.settled) << r.block;
}

TEST(Fold, VerdictNeverChanges) {
  Result upstream = Local(Def("x", "non-deterministic", "effect"));
  // The same upstream twice must yield x once; the integration block stays an attempt and only
  // loses `settled`.
  Result r = Fold({upstream, upstream}, Def("e", "integration", "effect"));
  EXPECT_EQ(r.verdict, "attempt");
  EXPECT_THAT(r.sources, ElementsAre("x"));
  EXPECT_FALSE(r.settled);
  // Folding over no upstream results must equal the block's own verdict.
  EXPECT_EQ(Fold({}, Def("p", "deterministic", "pure")), Local(Def("p", "deterministic", "pure")));
}

}  // namespace
}  // namespace qvl::cache
