/*
 * Holds the embedded model registry and price list to exact values, then gives the parsers small
 * documents to check a zero rate and the wording of refusals. An edit to an embedded document that
 * moves a count, a position or a price has to be matched here.
 */
#include "runner/internal/agent/ai/ai.hpp"

#include <gtest/gtest.h>

namespace qvl::ai {
namespace {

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
  // A lookup needs the whole id, provider prefix included: the bare tag `granite4:tiny-h` finds
  // nothing further down.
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
  auto find = [&](std::string_view m) {
    for (const auto& r : p->Rows) {
      if (r.Model == m) return r;
    }
    // An unknown model gives an empty row, so the checks fail on its values instead of reading
    // past the list.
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
  // A written rate of 0 must stay 0: only an absent one falls back to the input rate, which would
  // be 3.
  auto zero = ParsePrices(R"({"version":"1","rows":[{"model":"x","inputPerMTok":3,"cacheReadPerMTok":0}]})", "t");
  ASSERT_TRUE(zero);
  EXPECT_DOUBLE_EQ(zero->Rows[0].CacheRead(), 0);
}

TEST(Registry, BrokenDocuments) {
  // Only the start is compared, as the rest is the JSON reader's own wording.
  EXPECT_EQ(ParseRegistry("{", "m.json").error().Message().rfind("m.json does not parse: ", 0), 0u);
  EXPECT_EQ(ParseRegistry("{}", "m.json").error().Message(), "m.json has no profiles or no models");
  EXPECT_EQ(ParseRegistry(R"({"profiles":[{}],"models":[{}],"defaults":{}})", "m.json").error().Message(),
            "m.json has no cloud defaults");
  EXPECT_EQ(ParsePrices("{}", "p.json").error().Message(), "p.json has no version or no rows");
}

}  // namespace
}  // namespace qvl::ai
