/*
 * Pins how model names become price keys and how those keys turn token counts into dollars. The
 * built-in table is compared with the contract list row by row, a user's JSON file is laid over
 * it, and the cost of single events is checked against sums done by hand. Normalised names tie the
 * steps together: contract rows, user rows and an event's model must all arrive at the same key,
 * or the price is not found.
 */
#include "runner/internal/usage/tokens/prices.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/models/ai/ai.hpp"

namespace qvl::tokens {
namespace {

TEST(NormalizeModel, Rules) {
  struct Case {
    std::string in, want;
  };
  // Case, outer spaces, the route up to the last slash, a bracketed suffix and a final dash with
  // exactly eight digits are dropped. The bracket has to go before the date, as the fourth row
  // carries both. A date with dashes stays, and so do seven or nine digits. Nothing is cut when no
  // name would be left: "-12345678", "provider/" and "[1m]" come back unchanged.
  const std::vector<Case> cases = {
      {"  Claude-Sonnet-4-6-20260101 ", "claude-sonnet-4-6"},
      {"anthropic/claude-sonnet-4-6-20260101", "claude-sonnet-4-6"},
      {"claude-sonnet-4-6[1m]", "claude-sonnet-4-6"},
      {"openrouter/Anthropic/CLAUDE-SONNET-4-6-20260101[200k]", "claude-sonnet-4-6"},
      {"gpt-4.1-mini-2025-04-14", "gpt-4.1-mini-2025-04-14"},
      {"-12345678", "-12345678"},
      {"model-1234567", "model-1234567"},
      {"model-123456789", "model-123456789"},
      {"model-1234567x", "model-1234567x"},
      {"provider/", "provider/"},
      {"@cf/openai/gpt-oss-20b", "gpt-oss-20b"},
      {"[1m]", "[1m]"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeModel(c.in), c.want) << c.in;
}

TEST(BuiltinTable, FromTheContract) {
  Table t = BuiltinTable();
  auto list = ai::Prices();
  ASSERT_TRUE(list);
  EXPECT_EQ(t.Version, list->Version);
  EXPECT_EQ(t.Source, "src/platform/ai/contract/prices.v1.json");
  // Every contract row's name is in the table, under the first row of its key.
  std::map<std::string, const ai::PriceRow*> first;
  // `try_emplace` leaves an existing key alone, so when two contract names normalise to one key
  // the earlier row sets the expected price. The map points into `list->Rows`, so `list` must
  // outlive it.
  for (const auto& row : list->Rows) first.try_emplace(normalizeModel(row.Model), &row);
  // The loop below looks up expected keys only; equal sizes are what rule out extra ones.
  ASSERT_EQ(t.Prices.size(), first.size());
  for (const auto& [key, row] : first) {
    const Price* p = t.Lookup(key);
    ASSERT_NE(p, nullptr) << key;
    EXPECT_EQ(p->Input, row->InputPerMTok) << key;
    EXPECT_EQ(p->Output, row->OutputPerMTok) << key;
    EXPECT_EQ(p->CacheWrite, row->CacheWritePerMTok.value_or(row->InputPerMTok)) << key;
    EXPECT_EQ(p->CacheRead, row->CacheReadPerMTok.value_or(row->InputPerMTok)) << key;
  }
  // A row without cache prices charges cached tokens at its input price.
  const Price* mini = t.Lookup("gpt-4.1-mini-2025-04-14");
  ASSERT_NE(mini, nullptr);
  EXPECT_EQ(mini->CacheRead, mini->Input);
  EXPECT_NE(t.Lookup("gpt-oss-20b"), nullptr) << "route prefixes are cut from contract rows too";
}

TEST(LoadTable, UserFileAddsOverridesAndMarksTheVersion) {
  testutil::TempDir tmp("tokens-prices-");
  const std::string builtin = BuiltinTable().Version;
  struct Case {
    std::string name, file, want_version;
    bool want_error;
  };
  // The version is marked only when the file brings in a row, so a file with a version but no rows
  // leaves it as it was. A missing file is no error, while a broken one gives the built-in table
  // together with an error.
  const std::vector<Case> cases = {
      {"missing file", "", builtin, false},
      {"empty prices", R"({"version":"2026-01","prices":{}})", builtin, false},
      {"no prices", R"({"version":"2026-01"})", builtin, false},
      {"one row with a version", R"({"version":"2026-01","prices":{"My-Model-20260101":{"inputPerMTok":2,"outputPerMTok":8}}})",
       builtin + "+user:2026-01", false},
      {"one row without a version", R"({"prices":{"my-model":{"inputPerMTok":2,"outputPerMTok":8}}})", builtin + "+user",
       false},
      {"broken", R"({"prices":)", builtin, true},
      {"wrong type", R"({"version":7,"prices":{"x":{}}})", builtin, true},
  };
  for (const auto& c : cases) {
    // The cases share one path, so the previous file is removed first; otherwise a case that
    // writes nothing would read its predecessor's rows.
    const std::string path = tmp.sub("prices.json");
    (void)base::Remove(path);
    if (!c.file.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(path, c.file, 0600));
    }
    auto [t, err] = LoadTable(path);
    EXPECT_EQ(t.Version, c.want_version) << c.name;
    // `err` holds a value on success, hence the negation.
    EXPECT_EQ(!err.has_value(), c.want_error) << c.name;
    EXPECT_NE(t.Lookup("claude-haiku-4-5"), nullptr) << c.name << ": the built-in rows stay";
    // A changed version picks out the cases whose row was accepted. Both rows end up as
    // "my-model", since "My-Model-20260101" loses its capitals and its date.
    if (c.want_version != builtin) {
      const Price* p = t.Lookup("my-model");
      ASSERT_NE(p, nullptr) << c.name;
      EXPECT_EQ(p->Input, 2);
      EXPECT_EQ(p->CacheRead, 0) << "a user row does not fall back to its input price";
      EXPECT_EQ(p->CacheWrite, 0);
    }
  }
  // A user row replaces the built-in row of the same normalised name.
  ASSERT_TRUE(base::WriteFileAtomic(tmp.sub("over.json"),
                                    R"({"prices":{"Anthropic/Claude-Haiku-4-5":{"inputPerMTok":9,"outputPerMTok":9}}})",
                                    0600));
  auto [over, err] = LoadTable(tmp.sub("over.json"));
  ASSERT_TRUE(err);
  EXPECT_EQ(over.Lookup("claude-haiku-4-5")->Input, 9);
  // An unreadable path (a folder) is the built-in table with the error.
  auto [dir_table, dir_err] = LoadTable(tmp.path());
  EXPECT_FALSE(dir_err);
  EXPECT_EQ(dir_table.Version, builtin);
  EXPECT_EQ(LoadTable("").first.Version, builtin);
}

TEST(Cost, PricesByKindAndPayer) {
  Table t;
  t.Version = "v";
  t.Prices["m"] = Price{.Input = 3, .CacheWrite = 3.75, .CacheRead = 0.3, .Output = 15};
  Event e;
  e.Model = "Provider/M-20250101";
  e.Payer = "subscription";
  e.CacheRead = 1'000'000;
  auto [usd, priced] = t.Cost(e);
  EXPECT_DOUBLE_EQ(usd, 0.3);
  EXPECT_TRUE(priced);
  e.Input = 1000;
  e.CacheWrite = 2000;
  e.Output = 500;
  // The four counts are priced separately and cached tokens are not taken out of `Input`: 3000 +
  // 7500 + 300000 + 7500 = 318000, which is $0.318 after the division by a million.
  EXPECT_DOUBLE_EQ(t.Cost(e).first, (1000 * 3 + 2000 * 3.75 + 1'000'000 * 0.3 + 500 * 15) / 1e6);

  Event unknown;
  unknown.Model = "nothing-like-it";
  unknown.Input = 10;
  unknown.Payer = "nobody";
  // With payer "nobody" a missing price still counts as priced at zero; the same event with
  // "api_key" costs zero but is flagged as unpriced.
  EXPECT_EQ(t.Cost(unknown), std::make_pair(0.0, true));
  unknown.Payer = "api_key";
  EXPECT_EQ(t.Cost(unknown), std::make_pair(0.0, false));
}

TEST(DefaultTablePath, InTheHomeFolder) {
  testutil::TempHome home("tokens-prices-home-");
  auto p = DefaultTablePath();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, home.sub(".quorvel/prices.json"));
}

}  // namespace
}  // namespace qvl::tokens
