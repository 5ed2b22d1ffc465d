/*
 * Follows a lane table from JSON text to placements: the table is parsed into a registry, checked
 * against its laws, and its offers are matched with the needs drawn from a block's capabilities.
 * The tests run in that order, so Select is tried on hand-made offers before Map is tried on whole
 * graphs. Tests that share the workstation table each parse their own, so no state passes between
 * them. Many expected messages and JSON forms are compared as exact text, which pins wording,
 * member order and which members are left out. The last test replays a stored corpus through the
 * fuzz entry point linked into this program.
 */
#include "core/lane/lane.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/demo/demo.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/corpus.hpp"

// The fuzz target's entry point (fuzz/), compiled into this test program.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::lane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The workstation table the engine's fixtures place the demonstration graphs on.
constexpr std::string_view kWorkstation = R"({
  "name": "workstation",
  "lanes": [
    {"id": "on-device-model", "effects": ["llm.infer", "llm.embed"], "classes": ["embed", "reasoning", "summarize"], "where": "this machine"},
    {"id": "on-device-rules", "effects": ["llm.infer"], "classes": ["classify"], "where": "this machine"},
    {"id": "on-device-store", "effects": ["sql.read", "kv.read"], "where": "this machine"},
    {"id": "the-person-here", "effects": ["human.approval"], "where": "this machine"},
    {"id": "shared-service", "effects": ["llm.infer", "llm.embed", "net.http", "sql.read", "kv.read"],
     "classes": ["classify", "embed", "reasoning", "summarize", "vision"], "egress": true, "where": "a shared service"}
  ]
})";

// The check is an EXPECT because gtest's ASSERT macros return without a value and so compile only
// in void functions. The table comes back by value, so a caller may change its own.
Registry Workstation() {
  auto r = ParseRegistry(kWorkstation);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return *r;
}

// Each block made here has the id "b", so a test that puts several in one graph must tell the
// results apart by index.
model::BlockDef WithCaps(std::vector<model::Capability> caps) {
  model::BlockDef d;
  d.id = "b";
  d.side = "effect";
  d.capabilities = std::move(caps);
  return d;
}

TEST(ParseRegistry, ReadsTheWorkstationTableAndWritesItBack) {
  Registry r = Workstation();
  ASSERT_EQ(r.lanes.size(), 5u);
  EXPECT_EQ(r.name, "workstation");
  EXPECT_TRUE(r.lanes[4].egress);
  // The table text sets neither prefer nor denyEgress, so these two values are the defaults.
  EXPECT_EQ(r.Preference(), (Preference{.prefer = "local", .denyEgress = false}));
  // This lane has no classes and no egress in the table, and the writer leaves both members out
  // instead of writing an empty list or false.
  EXPECT_EQ(base::Marshal(ToJSON(r.lanes[2])),
            R"({"id":"on-device-store","effects":["sql.read","kv.read"],"where":"this machine"})");
  // Written and read again, the table is the same.
  auto again = ParseRegistry(base::Marshal(ToJSON(r)));
  ASSERT_TRUE(again.has_value());
  // Comparing whole registries catches a field that is written but not read back, or the reverse,
  // without naming each field.
  EXPECT_EQ(*again, r);
}

TEST(ParseRegistry, MatchesKeysWithoutRegardToCase) {
  // The three top-level keys and both lane keys differ in case from the writer's spelling, and
  // each must still land in its field.
  auto r = ParseRegistry(R"({"DenyEgress": true, "PREFER": "order", "Lanes": [{"ID": "x", "Effects": ["a.b"]}]})");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->denyEgress);
  EXPECT_EQ(r->prefer, "order");
  ASSERT_EQ(r->lanes.size(), 1u);
  EXPECT_EQ(r->lanes[0].id, "x");
  EXPECT_EQ(r->Preference().prefer, "order");
}

TEST(ParseRegistry, Refusals) {
  struct Case {
    std::string doc;
    std::string want;
  };
  // The first document is well-formed JSON with a member that lanes do not have, so a misspelt key
  // is refused and not silently dropped. The other two hold a complete table followed by a stray
  // bracket or a second object: reading must reach the end of the text, not just the end of the
  // first value.
  const Case cases[] = {
      {R"({"lanes": [{"id": "x", "effects": ["a.b"], "driver": "shell"}]})",
       R"(lane table does not parse: json: unknown field "driver")"},
      {R"({"lanes": []}])", "lane table does not parse: trailing content after the document"},
      {R"({"lanes": []} {})", "lane table does not parse: trailing content after the document"},
  };
  for (const auto& c : cases) {
    auto r = ParseRegistry(c.doc);
    ASSERT_FALSE(r.has_value()) << c.doc;
    EXPECT_EQ(r.error().Message(), c.want) << c.doc;
  }
  // Only the prefix is compared here, which leaves the wording of the syntax error itself free.
  auto broken = ParseRegistry(R"({"lanes": [)");
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().Message(), ::testing::StartsWith("lane table does not parse: "));
  // This is valid JSON with a known key but a text where a bool belongs, so the refusal comes from
  // the type and not from the syntax.
  auto wrong_type = ParseRegistry(R"({"denyEgress": "yes"})");
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_THAT(wrong_type.error().Message(), ::testing::StartsWith("lane table does not parse: json: cannot unmarshal"));
}

TEST(ParseRegistry, TrailingWhiteSpaceIsFine) {
  // Spaces and newlines after the document do not count as trailing content, unlike the bracket
  // and the second object refused above.
  auto r = ParseRegistry("{\"lanes\": []}  \n\n ");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->lanes.empty());
  // A table without lanes breaks no law; it just places nothing.
  EXPECT_TRUE(ValidateRegistry(*r).empty());
}

TEST(ValidateRegistry, ReportsEachBrokenLawInOrder) {
  Registry r;
  r.prefer = "fast";
  // The second lane repeats the id "a" and has a blank class. The third id, " a", differs from "a"
  // by a space and is not reported as a duplicate, so ids are compared untrimmed; its one fault is
  // the empty effect list. The fourth lane is blank in id and effect and has a class with a colon.
  r.lanes = {
      Offer{.id = "a", .effects = {"llm.infer"}, .classes = {"class:vision"}},
      Offer{.id = "a", .effects = {"llm.infer"}, .classes = {" "}},
      Offer{.id = " a", .effects = {}},
      Offer{.id = " ", .effects = {" "}, .classes = {"x:y"}},
  };
  // Every fault is collected, not just the first. The table's own fault leads, then the lanes
  // follow by index, and within a lane the id comes before effects and effects before classes. The
  // bracketed hint drops a leading "class:", so "class:vision" suggests "vision", while "x:y" is
  // repeated unchanged.
  EXPECT_THAT(
      ValidateRegistry(r),
      ElementsAre(R"(unknown prefer "fast" (local, order))",
                  R"(lanes[0]: class "class:vision" names the bare class ("vision"), not the contract scope spelling)",
                  R"(lanes[1]: duplicate lane id "a")", "lanes[1]: class must be a non-empty neutral name",
                  "lanes[2]: a lane must cover at least one abstract effect", "lanes[3]: lane id is required",
                  "lanes[3]: effect must be a non-empty abstract id",
                  R"(lanes[3]: class "x:y" names the bare class ("x:y"), not the contract scope spelling)"));
  EXPECT_THAT(ValidateRegistry(Workstation()), IsEmpty());
  Registry order;
  order.prefer = "order";
  EXPECT_THAT(ValidateRegistry(order), IsEmpty());
}

TEST(Needs, ClassesComeFromClassScopesAndRepeatsDrop) {
  // Seven capabilities give five needs. The scope "class:" yields an empty class, so the later
  // llm.infer with an empty scope repeats the first need and drops out. Scopes of other kinds add
  // no class, so the two sql.read entries become one need. What remains keeps the order of first
  // appearance.
  auto needs = Needs(WithCaps({
      {.effect = "llm.infer", .scope = "class:", .notes = ""},
      {.effect = "llm.infer", .scope = "class:vision", .notes = ""},
      {.effect = "vault.read", .scope = "secret:token", .notes = ""},
      {.effect = "sql.read", .scope = "sql:tickets", .notes = ""},
      {.effect = "sql.read", .scope = "sql:customers", .notes = ""},
      {.effect = "llm.infer", .scope = "", .notes = ""},
      {.effect = "llm.infer", .scope = "class:classify", .notes = ""},
  }));
  EXPECT_THAT(needs, ElementsAre(Need{"llm.infer", ""}, Need{"llm.infer", "vision"}, Need{"vault.read", ""},
                                 Need{"sql.read", ""}, Need{"llm.infer", "classify"}));
  // The text form puts the "class:" prefix back, and shows the effect alone when the class is
  // empty.
  EXPECT_EQ(needs[1].String(), "llm.infer class:vision");
  EXPECT_EQ(needs[0].String(), "llm.infer");
  EXPECT_THAT(Needs(model::BlockDef{}), IsEmpty());
}

TEST(Offer, CoverRule) {
  // A need without a class is covered by any lane that has the effect. A need with a class
  // requires the lane to list that class, so a lane without classes is no wildcard.
  Offer classless{.id = "x", .effects = {"llm.infer"}};
  Offer classed{.id = "y", .effects = {"llm.infer"}, .classes = {"vision"}};
  EXPECT_TRUE(classless.Covers({"llm.infer", ""}));
  EXPECT_FALSE(classless.Covers({"llm.infer", "vision"}));
  EXPECT_TRUE(classed.Covers({"llm.infer", ""}));
  EXPECT_TRUE(classed.Covers({"llm.infer", "vision"}));
  EXPECT_FALSE(classed.Covers({"llm.infer", "classify"}));
  EXPECT_FALSE(classed.Covers({"llm.embed", ""}));
}

TEST(Select, ChoosesByPreferenceAndEgress) {
  const Offer away{.id = "away", .effects = {"llm.infer"}, .classes = {"vision"}, .egress = true, .where = "far"};
  const Offer away2{.id = "away2", .effects = {"llm.infer"}, .classes = {"vision"}, .egress = true, .where = "further"};
  const Offer here{.id = "here", .effects = {"llm.infer"}, .classes = {"vision"}, .where = "this machine"};
  const Offer here2{.id = "here2", .effects = {"llm.infer"}, .classes = {"vision"}, .where = "this machine"};
  const Offer plain{.id = "plain", .effects = {"llm.infer"}, .where = "this machine"};
  struct Case {
    std::string name;
    std::vector<Offer> offers;
    std::string prefer;
    bool deny;
    std::string lane;  // empty: unplaced
    std::string_view reason;
  };
  // Each case places the same need, llm.infer of class vision. With {away, here}, "local" passes
  // over the earlier away because it has egress, while "order" takes it. Denying egress removes
  // such lanes before the choice, so "order" then falls to here. With {away, away2} denied, the
  // reason is kReasonEgressDenied and not kReasonNoLane, since lanes do cover the need but may not
  // be used.
  const Case cases[] = {
      {"local beats an earlier leaving lane", {away, here}, "local", false, "here", kReasonLocal},
      {"empty prefer is local", {away, here}, "", false, "here", kReasonLocal},
      {"any other prefer is local", {away, here}, "fast", false, "here", kReasonLocal},
      {"first on-machine lane stays", {here, away, here2}, "local", false, "here", kReasonLocal},
      {"order keeps the first", {away, here}, "order", false, "away", kReasonLeaves},
      {"only leaving lanes: the first", {away, away2}, "local", false, "away", kReasonLeaves},
      {"denied egress", {away, away2}, "local", true, "", kReasonEgressDenied},
      {"denied egress under order skips to local", {away, here}, "order", true, "here", kReasonLocal},
      {"classless lane covers no class need", {plain}, "local", false, "", kReasonNoLane},
      {"no lanes", {}, "local", false, "", kReasonNoLane},
  };
  for (const auto& c : cases) {
    Placement p = Select("llm.infer", "vision", c.offers, c.prefer, c.deny);
    EXPECT_EQ(p.lane, c.lane) << c.name;
    EXPECT_EQ(p.placed, !c.lane.empty()) << c.name;
    EXPECT_EQ(p.reason, c.reason) << c.name;
    EXPECT_EQ(p.need, (Need{"llm.infer", "vision"})) << c.name;
    // An unplaced need must not carry the egress or place of a lane that was considered and
    // rejected.
    if (!p.placed) {
      EXPECT_FALSE(p.egress) << c.name;
      EXPECT_EQ(p.where, "") << c.name;
    }
  }
  // Empty texts (class, lane, where) are left out of the JSON, but egress and placed are written
  // even when false.
  Placement unplaced = Select("net.http", "", {}, "local", false);
  EXPECT_EQ(base::Marshal(ToJSON(unplaced)),
            R"({"need":{"effect":"net.http"},"egress":false,"placed":false,"reason":"no lane covers this need"})");
  Placement placed = Select("llm.infer", "vision", {away}, "order", false);
  EXPECT_EQ(
      base::Marshal(ToJSON(placed)),
      R"({"need":{"effect":"llm.infer","class":"vision"},"lane":"away","egress":true,"where":"far","placed":true,)"
      R"("reason":"no lane on this machine covers this need — the work leaves the machine"})");
}

TEST(Map, WorkstationTableLetsOnlyNetHttpLeave) {
  const Registry table = Workstation();
  const auto pref = table.Preference();
  // Pairs each demonstration graph with the one block expected to leave the machine; every other
  // block in it must stay local.
  const struct {
    model::BlockGraph graph;
    std::string leaving;
  } cases[] = {
      {demo::QuotePipeline(), "quote.send"},
      {demo::AmbiguousSeams(), "charge.send"},
      {demo::ApprovalGate(), "release.publish"},
      {demo::LLMDraft(), "reply.send"},
  };
  for (const auto& c : cases) {
    auto map = Map(c.graph, table.lanes, pref.prefer, pref.denyEgress);
    // The result has one entry per block in graph order. A mismatch must stop the test, because
    // the loop uses the same index for both lists.
    ASSERT_EQ(map.size(), c.graph.blocks.size()) << c.graph.id;
    for (size_t i = 0; i < map.size(); ++i) {
      const Exposure& e = map[i];
      EXPECT_EQ(e.block, c.graph.blocks[i].id);
      EXPECT_EQ(e.blade, c.graph.blocks[i].side);
      if (e.block == c.leaving) {
        EXPECT_EQ(e.status, "leaves") << e.block;
        // shared-service is the only lane of the table with egress, so its where text is the only
        // one that can appear here.
        EXPECT_THAT(e.where, ElementsAre("a shared service")) << e.block;
        ASSERT_EQ(e.placements.size(), 1u);
        EXPECT_EQ(e.placements[0].lane, "shared-service");
      } else {
        EXPECT_EQ(e.status, "local") << c.graph.id << " " << e.block;
        // The where list names destinations off the machine only. A block placed on a local lane
        // has it empty, although that lane's own where is "this machine".
        EXPECT_THAT(e.where, IsEmpty()) << e.block;
      }
    }
  }
  // The model summary of the quote is placed on the on-device model.
  auto quote = Map(demo::QuotePipeline(), table.lanes, pref.prefer, pref.denyEgress);
  ASSERT_EQ(quote[7].block, "quote.summarize");
  // shared-service offers every effect and class this lane does, so it is the preference that
  // keeps the work on the machine.
  EXPECT_EQ(quote[7].placements[0].lane, "on-device-model");
  // A block with no needs is local, and its empty lists are still written as [].
  EXPECT_EQ(base::Marshal(ToJSON(quote[2])),
            R"({"block":"subtotal.sum","blade":"pure","status":"local","where":[],"placements":[]})");
}

TEST(Map, StatusRules) {
  model::BlockGraph g;
  // By index: a need that can leave beside one no lane covers, an uncovered need alone, no needs,
  // and two needs that leave by different lanes.
  g.blocks = {
      WithCaps({{.effect = "net.http", .scope = "", .notes = ""},
                {.effect = "llm.infer", .scope = "class:vision", .notes = ""}}),
      WithCaps({{.effect = "llm.infer", .scope = "class:vision", .notes = ""}}),
      WithCaps({}),
      WithCaps({{.effect = "net.http", .scope = "", .notes = ""}, {.effect = "mail.send", .scope = "", .notes = ""}}),
  };
  // Both lanes have egress and neither offers llm.infer, so the vision need stays unplaced
  // wherever it appears.
  const std::vector<Offer> offers = {
      {.id = "net", .effects = {"net.http"}, .classes = {}, .egress = true, .where = ""},
      {.id = "mail", .effects = {"mail.send"}, .classes = {}, .egress = true, .where = "b-mail"},
  };
  auto map = Map(g, offers, "local", false);
  // One need leaves, one is unplaced: "leaves" wins.
  EXPECT_EQ(map[0].status, "leaves");
  EXPECT_THAT(map[0].where, ElementsAre(""));  // a lane without where leaves to the empty text
  EXPECT_EQ(map[1].status, "undecided");
  EXPECT_EQ(map[2].status, "local");
  // Destinations follow the order of the needs, and the empty text counts as one of them.
  EXPECT_THAT(map[3].where, ElementsAre("", "b-mail"));

  // No lanes at all: every block with needs is undecided.
  auto empty = Map(g, {}, "local", false);
  EXPECT_EQ(empty[0].status, "undecided");
  // An unplaced need keeps its entry in placements, which is where its reason is found.
  EXPECT_EQ(empty[0].placements[0].reason, kReasonNoLane);
  EXPECT_EQ(empty[2].status, "local");
}

// Every input of the fuzz corpus (the seeds and every input that ever
// crashed) goes through the lane table reader by the fuzz target's own entry point.
TEST(LaneFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/lane", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::lane
