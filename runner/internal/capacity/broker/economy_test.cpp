#include "runner/internal/capacity/broker/economy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::broker {
namespace {

UsageEvent run(std::string conn, std::string status, std::string model = "",
               std::optional<int64_t> in = std::nullopt, std::optional<int64_t> out = std::nullopt) {
  UsageEvent ev;
  ev.ConnectionID = std::move(conn);
  ev.ResultStatus = std::move(status);
  ev.Model = std::move(model);
  ev.InputTokens = in;
  ev.OutputTokens = out;
  return ev;
}

const PriceMap kPrices = {{"sonnet", PriceEntry{.InputPerMTok = 3, .OutputPerMTok = 15, .CachedInputPerMTok = 0.3}}};

TEST(Economy, Estimates) {
  struct Case {
    std::string name;
    UsageEvent ev;
    std::optional<double> want;
  };
  UsageEvent full = run("c", "succeeded", "sonnet", 2'000'000, 1'000'000);
  full.CachedInputTokens = 500'000;
  full.CacheWriteTokens = 9'000'000;  // never priced
  UsageEvent own = run("c", "failed", "no-price");
  own.EquivalentAPICostUSD = 0.42;
  UsageEvent cached_only = run("c", "succeeded", "sonnet");
  cached_only.CachedInputTokens = 1'000'000;
  const std::vector<Case> cases = {
      {"input, output and cached input", full, 21.15},
      {"its own cost without a price", own, 0.42},
      {"a model without a price", run("c", "succeeded", "unknown", 10, 10), std::nullopt},
      {"the model compares exactly", run("c", "succeeded", "Sonnet", 10, 10), std::nullopt},
      {"no input and no output", cached_only, std::nullopt},
      {"output alone", run("c", "succeeded", "sonnet", std::nullopt, 2'000'000), 30.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = EstimateCost(c.ev, kPrices);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) EXPECT_NEAR(*got, *c.want, 1e-9);
  }
}

TEST(Economy, ProjectsConnectionsInByteOrderAndSpreadsSubscriptions) {
  std::vector<UsageEvent> events;
  for (int i = 0; i < 8; ++i) events.push_back(run("codex-cli", "succeeded", "sonnet", 1'000'000, 0));
  events.push_back(run("codex-cli", "failed", "unknown", 5, 5));
  events.push_back(run("claude-cli:claude-work", "cancelled"));
  const Subscriptions subs = {{"codex-cli", 200}, {"claude-cli:claude-work", 100}, {"grok-cli", 30}};
  const EconomyReport r = ProjectEconomy(events, "v7", kPrices, subs);
  EXPECT_EQ(r.PriceTableVersion, "v7");
  EXPECT_EQ(base::Marshal(ToJSON(r)),
            R"({"priceTableVersion":"v7","connections":[)"
            R"({"connectionId":"claude-cli:claude-work","runs":1,"usefulRuns":0,"actualPlatformCostUsd":null,)"
            R"("estimatedEquivalentApiCostUsd":null,"estimatedRuns":0,"subscriptionMonthlyUsd":100},)"
            R"({"connectionId":"codex-cli","runs":9,"usefulRuns":8,"actualPlatformCostUsd":null,)"
            R"("estimatedEquivalentApiCostUsd":24,"estimatedRuns":8,"subscriptionMonthlyUsd":200,)"
            R"("allocatedPerUsefulRunUsd":25},)"
            R"({"connectionId":"grok-cli","runs":0,"usefulRuns":0,"actualPlatformCostUsd":null,)"
            R"("estimatedEquivalentApiCostUsd":null,"estimatedRuns":0,"subscriptionMonthlyUsd":30}]})");
  // Nothing at all is an empty list, never null.
  EXPECT_EQ(base::Marshal(ToJSON(ProjectEconomy({}, "none", {}, {}))),
            R"({"priceTableVersion":"none","connections":[]})");
}

struct Files : ::testing::Test {
  testutil::TempDir dir{"economy"};
  std::string prices = dir.sub("home/prices.json");
  std::string economy = dir.sub("home/sub/economy.json");
};

TEST_F(Files, PriceTables) {
  auto missing = LoadPriceTable(prices);
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_EQ(missing->Version, "none");
  EXPECT_TRUE(missing->Prices.empty());

  struct Case {
    std::string text;
    std::string error;  // "" when it loads
  };
  const std::vector<Case> cases = {
      {R"({"version":"2026-12","prices":{"sonnet":{"inputPerMTok":3,"cacheReadPerMTok":1}},"source":"x"})", ""},
      {R"({"version":"2026-12"})", ""},
      {R"({"prices":{"sonnet":{"inputPerMTok":3}}})",
       "price table must carry a version \u2014 staleness must be visible"},
      {R"({"version":"","prices":{}})", "price table must carry a version \u2014 staleness must be visible"},
      {R"({"version":"v","prices":{"sonnet":{"inputPerMTok":"3"}}})", "price table does not parse: "},
      {"{\"version\":", "price table does not parse: "},
  };
  ASSERT_TRUE(base::MkdirAll(base::Dir(prices), 0700));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(base::WriteFileAtomic(prices, c.text, 0600));
    auto t = LoadPriceTable(prices);
    if (c.error.empty()) {
      ASSERT_TRUE(t) << t.error().Message();
    } else {
      ASSERT_FALSE(t);
      EXPECT_TRUE(t.error().Message().starts_with(c.error)) << t.error().Message();
    }
  }
  ASSERT_TRUE(base::WriteFileAtomic(prices, cases[0].text, 0600));
  auto t = LoadPriceTable(prices);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Version, "2026-12");
  ASSERT_EQ(t->Prices.size(), 1u);
  EXPECT_EQ(t->Prices.at("sonnet").InputPerMTok, 3);
  EXPECT_EQ(t->Prices.at("sonnet").CachedInputPerMTok, 0);
  // A folder where the file should be is a read error, not a missing file.
  ASSERT_TRUE(base::Remove(prices));
  ASSERT_TRUE(base::MkdirAll(prices, 0700));
  EXPECT_FALSE(LoadPriceTable(prices));
}

TEST_F(Files, SubscriptionsSaveWholeOrNotAtAll) {
  auto none = LoadEconomyConfig(economy);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(SaveEconomyConfig(economy, {{"codex-cli", 20.5}, {"claude-cli", 200}}));
  const std::string saved = *base::ReadFile(economy);
  EXPECT_EQ(saved, "{\n  \"subscriptions\": {\n    \"claude-cli\": 200,\n    \"codex-cli\": 20.5\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(economy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(base::Dir(economy).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto back = LoadEconomyConfig(economy);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (Subscriptions{{"claude-cli", 200}, {"codex-cli", 20.5}}));

  // A negative price refuses the whole save and leaves the file as it was.
  auto refused = SaveEconomyConfig(economy, {{"claude-cli", 10}, {"grok-cli", -1}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "subscription price for grok-cli must be non-negative");
  EXPECT_EQ(*base::ReadFile(economy), saved);
  EXPECT_FALSE(SaveEconomyConfig(economy, {{"x", std::nan("")}}));
  EXPECT_EQ(*base::ReadFile(economy), saved);
  // No temporary is left beside it.
  auto entries = base::ReadDir(base::Dir(economy));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "economy.json");

  ASSERT_TRUE(base::WriteFileAtomic(economy, R"({"subscriptions":{"claude-cli":"lots"}})", 0600));
  auto bad = LoadEconomyConfig(economy);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("economy config does not parse: ")) << bad.error().Message();
  ASSERT_TRUE(base::WriteFileAtomic(economy, R"({"other":1})", 0600));
  EXPECT_TRUE(LoadEconomyConfig(economy)->empty());
}

}  // namespace
}  // namespace qvl::broker
