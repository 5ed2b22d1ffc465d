/*
 * Checks the built-in registry, price list and routing contract against expected values, and the
 * parsers against broken input. Tests that call `Models`, `Prices` or `Routing` see data cached
 * for the whole process, so a broken contract is tried in death tests, whose child process holds
 * its own state. The other failure cases go straight to the parsers, which keep nothing between
 * calls. The last test replays stored inputs through the fuzz entry point.
 */
#include "runner/internal/models/ai/ai.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/safego/safego.hpp"

// Declared outside the namespace and with C linkage, so that it names the same function the fuzz
// source defines.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::ai {
namespace {

// Pins values and positions of the built-in document, such as the shelf's size and the entry at
// index 9, so an edit to that document can require a change here too.
TEST(Registry, EmbeddedDocuments) {
  auto reg = Models();
  ASSERT_TRUE(reg) << reg.error().Message();
  EXPECT_EQ(reg->Version, 1);
  EXPECT_EQ(reg->StartTag, "granite4:tiny-h");
  EXPECT_EQ(reg->Defaults.Planner, "anthropic/claude-fable-5-1");
  EXPECT_EQ(reg->Defaults.Tiers.at("anthropic").Balanced, "anthropic/claude-sonnet-5");
  EXPECT_EQ(reg->Defaults.Tiers.at("anthropic").Flagship, "anthropic/claude-opus-5");
  EXPECT_EQ(reg->Profiles.size(), 4u);
  EXPECT_EQ(reg->Profiles[0].ID, "local-xl");
  EXPECT_EQ(reg->Shelf.size(), 19u);
  // Ids match in full: "local/granite4:tiny-h" is found, while the bare tag "granite4:tiny-h"
  // further down is not.
  auto granite = reg->Model("local/granite4:tiny-h");
  ASSERT_TRUE(granite);
  EXPECT_EQ(granite->ID, reg->Models[3].ID);
  EXPECT_DOUBLE_EQ(granite->WeightsGb, 4.2);
  EXPECT_FALSE(reg->Model("granite4:tiny-h"));
  EXPECT_EQ(reg->Shelf[9].BuiltFrom, "ornith:9b");
  EXPECT_EQ(reg->Shelf[14].Filters, "none");
}

TEST(Prices, RowsAndCacheRates) {
  auto p = Prices();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Version, "2026-10-27");
  ASSERT_EQ(p->Rows.size(), 29u);
  // Returns a copy of the row, or an empty row for an unknown model. The empty row's `CacheRead()`
  // is 0, so a lost model fails the expectations of 4 and 0.1 below.
  auto find = [&](std::string_view m) {
    for (const auto& r : p->Rows) {
      if (r.Model == m) return r;
    }
    return PriceRow{};
  };
  EXPECT_DOUBLE_EQ(find("gpt-5.6-sol").CacheRead(), 4);
  EXPECT_DOUBLE_EQ(find("claude-haiku-4-5").CacheRead(), 0.1);
  ASSERT_TRUE(find("gpt-5.6-sol").LongContext);
  EXPECT_EQ(find("gpt-5.6-sol").LongContext->AboveInputTokens, 272000);
  // Two calls give independent copies.
  auto q = Prices();
  p->Rows.clear();
  EXPECT_EQ(q->Rows.size(), 29u);
  // A cache-read rate written as 0 must stay 0 and not fall back to the input rate of 3.
  auto zero = ParsePrices(R"({"version":"1","rows":[{"model":"x","inputPerMTok":3,"cacheReadPerMTok":0}]})", "t");
  ASSERT_TRUE(zero);
  EXPECT_DOUBLE_EQ(zero->Rows[0].CacheRead(), 0);
}

TEST(Registry, BrokenDocuments) {
  // `rfind(prefix, 0) == 0` asks whether the message starts with the prefix. What follows is the
  // decoder's own wording and is left open.
  EXPECT_EQ(ParseRegistry("{", "m.json").error().Message().rfind("m.json does not parse: ", 0), 0u);
  EXPECT_EQ(ParseRegistry("{}", "m.json").error().Message(), "m.json has no profiles or no models");
  // Empty objects count as entries, so this document passes the check for profiles and models and
  // reaches the one for cloud defaults.
  EXPECT_EQ(ParseRegistry(R"({"profiles":[{}],"models":[{}],"defaults":{}})", "m.json").error().Message(),
            "m.json has no cloud defaults");
  EXPECT_EQ(ParsePrices("{}", "p.json").error().Message(), "p.json has no version or no rows");
}

TEST(Routing, BuiltInContract) {
  const RoutingContract& c = Routing();
  EXPECT_EQ(c.Version, 1);
  const std::vector<std::string> steps = {"corporate", "personal", "local"};
  EXPECT_EQ(c.Ladder.Steps, steps);
  EXPECT_EQ(c.Ladder.DefaultOrder.Work, steps);
  // The personal order swaps the first two steps, so a mix-up of the two orders would show.
  EXPECT_EQ(c.Ladder.DefaultOrder.Personal, (std::vector<std::string>{"personal", "corporate", "local"}));
  // The harness is kept as the document has it, comments and all.
  EXPECT_EQ(c.Harness["perimeter"].as_string(), "prefer-local");
  EXPECT_TRUE(c.Harness["$comment"].is_string());
  const base::Json& review = c.Harness["roles"]["review"];
  EXPECT_EQ(review["prefer"].as_string(), "remote");
  EXPECT_EQ(review["maxTokens"].as_int(), 6144);
  ASSERT_EQ(review["candidates"].as_array().size(), 4u);
  EXPECT_EQ(review["candidates"][3].as_string(), "slot:light");
  EXPECT_EQ(c.Harness["roles"]["light"]["candidates"][1].as_string(), "anthropic/claude-haiku-4-5");
  // Every later call hands out the same values.
  EXPECT_EQ(&Routing(), &c);
}

TEST(Routing, BrokenDocuments) {
  constexpr std::string_view kLadderMessage =
      "r.json: the ladder needs its steps and both default orders over all of them";
  struct Case {
    std::string_view name, doc, message;
  };
  // These documents decode without error and fail in the ladder check. In the second, all three
  // counts are 0 and agree, so only the test for empty steps refuses it.
  const Case cases[] = {
      {"work order short of the steps",
       R"({"version":1,"ladder":{"steps":["corporate","personal","local"],)"
       R"("defaultOrder":{"work":["corporate","personal"],"personal":["personal","corporate","local"]}}})",
       kLadderMessage},
      {"empty steps and orders", R"({"ladder":{"steps":[],"defaultOrder":{"work":[],"personal":[]}}})", kLadderMessage},
      {"no ladder", R"({"version":1,"harness":{}})", kLadderMessage},
      {"a null ladder", R"({"ladder":null})", kLadderMessage},
  };
  for (const auto& c : cases) {
    auto r = ParseRouting(c.doc, "r.json");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
  }
  // What does not decode carries the decoder's own error under the prefix.
  for (std::string_view doc : {R"({"ladder":)", R"([1,2])", R"({"ladder":{"steps":[1]}})",
                               R"({"version":"1","ladder":{}})", R"({"version":1} {"version":1})"}) {
    // The five inputs are text cut short, an array in place of an object, a number among the
    // steps, a version given as text, and a second value after the first.
    auto r = ParseRouting(doc, "r.json");
    ASSERT_FALSE(r) << doc;
    EXPECT_EQ(r.error().Message().rfind("r.json does not parse: ", 0), 0u) << r.error().Message();
    // The decoder's error must stay attached as the cause; copying its text into the message would
    // not be enough.
    EXPECT_NE(r.error().Cause(), nullptr) << doc;
  }
  // One byte over the limit. Blanks would not decode either, so this exact message shows that the
  // size is checked before the decoder runs.
  EXPECT_EQ(ParseRouting(std::string(kMaxRoutingDocument + 1, ' '), "r.json").error().Message(),
            "r.json does not parse: the document is larger than 262144 bytes");
}

TEST(Routing, OnlyTheCountsOfTheLadderAreChecked) {
  // Which words the orders hold is the schema's concern and the ladder's;
  // any harness value at all is kept unread.
  for (std::string_view harness : {R"("anything")", "[1,{\"a\":[]}]", "null", "42", R"({"roles":7})"}) {
    // The work order repeats "y" and the personal one holds "z", which is no step. Both have two
    // entries for two steps, and that is all the parser asks.
    const std::string doc = std::string(R"({"harness":)") + std::string(harness) +
                            R"(,"ladder":{"steps":["x","y"],"defaultOrder":{"work":["y","y"],"personal":["z","x"]}}})";
    auto r = ParseRouting(doc, "r.json");
    ASSERT_TRUE(r) << harness << ": " << r.error().Message();
    // Compares encoded forms, so spacing in the source text plays no part.
    EXPECT_EQ(base::Marshal(r->Harness), base::Marshal(*base::Unmarshal(harness)));
    EXPECT_EQ(r->Ladder.DefaultOrder.Work, (std::vector<std::string>{"y", "y"}));
  }
}

TEST(RoutingDeathTest, ABrokenContractEndsTheProcessAtTheFirstUse) {
  // In this style the child starts the test program anew and runs just this test. `Routing()` is
  // therefore not yet loaded there, even when an earlier test has loaded it in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        UseRoutingDocument(R"({"ladder":{"steps":["a","b"],"defaultOrder":{"work":["a"],"personal":["a","b"]}}})");
        (void)Routing();
      },
      "fatal: routing contract: src/platform/ai/contract/routing.v1.json: the ladder needs its steps");
  EXPECT_DEATH(
      {
        UseRoutingDocument("{");
        (void)Routing();
      },
      "routing.v1.json does not parse: ");
}

TEST(Routing, TwoCallersAtOnceShareOneLoad) {
  // Routing() may already have been loaded by an earlier test of this
  // program; either way every caller sees the one contract.
  std::atomic<const RoutingContract*> seen[8] = {};
  {
    safego::Group g;
    for (auto& s : seen) {
      // Each task writes its own array element through a reference. `Wait` comes before the group
      // and the array go out of scope, so no task outlives what it writes to.
      g.Go(Context::Background(), "routing", [&s](const Context&) -> Result<> {
        s = &Routing();
        return Ok();
      });
    }
    ASSERT_TRUE(g.Wait());
  }
  for (auto& s : seen) EXPECT_EQ(s.load(), &Routing());
}

// Runs the fuzz entry point over the stored inputs, so they are checked in an ordinary test run as
// well.
TEST(Routing, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/routing_corpus", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::ai
