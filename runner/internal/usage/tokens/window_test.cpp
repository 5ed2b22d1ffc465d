/*
 * Checks the context-window study end to end: small text journals are written to a temporary
 * folder, read through a stub source, and the resulting report is compared both as numbers and as
 * printed text. The fixture collects the journal paths, so a test writes its journals first and
 * runs the study after. One model has a fixed price, which lets the expected dollars be worked out
 * by hand. The last test covers the number formats on their own.
 */
#include "runner/internal/usage/tokens/window.hpp"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/testutil/lines.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::tokens {
namespace {

// A journal of lines "<input> <cacheRead> <session> <model> [id]": each
// line one call at a fixed time; a line with an id names its call.
struct Plain final : Source, deduper {
  std::vector<std::string> paths;
  Listing Files() const override { return Listing{.Paths = paths, .Err = std::nullopt, .Stamps = {}}; }
  std::string Name() const override { return "plain"; }
  std::string Root() const override { return ""; }
  std::optional<Event> Parse(std::string_view, std::string_view line, FileContext&) const override {
    auto f = base::Fields(line);
    // The first four fields are required; the id is the fifth and the time the sixth, so a line
    // with a time but no id needs "-" in between. Numbers and time are dereferenced unchecked, so
    // test lines must hold valid ones.
    if (f.size() < 4) return std::nullopt;
    Event e;
    e.At = *base::ParseRFC3339(f.size() > 5 ? f[5] : "2026-12-01T10:00:00Z");
    e.Input = *base::ParseInt(f[0]);
    e.CacheRead = *base::ParseInt(f[1]);
    e.Session = f[2] == "-" ? "" : f[2];
    e.Model = f[3];
    e.Payer = "subscription";
    return e;
  }
  // An empty key means the line names no call, so two identical lines without an id count as two
  // turns.
  std::string dedupKey(std::string_view line) const override {
    auto f = base::Fields(line);
    return f.size() > 4 && f[4] != "-" ? f[4] : "";
  }
};

// Dollars per million tokens. Models other than "m" have no price here.
Table table() {
  Table t;
  t.Prices["m"] = Price{.Input = 3, .CacheWrite = 3.75, .CacheRead = 0.3, .Output = 15};
  return t;
}

class WindowStudy : public ::testing::Test {
 protected:
  std::string journal(const std::string& name, std::string_view text) {
    std::string path = dir_.sub(name);
    EXPECT_TRUE(base::WriteFileAtomic(path, text, 0600));
    src_.paths.push_back(path);
    return path;
  }
  // The default zero time takes in all events, whatever their date.
  WindowReport run(base::Time since = {}) { return Window({&src_}, since, table()); }
  testutil::TempDir dir_;
  Plain src_;
};

TEST_F(WindowStudy, FoldingAtACap) {
  // The contexts are 20,000, 170,000 and 180,000, together 370,000. The floor of 20,000 counts on
  // each of the three turns, giving 60,000, and survivorship is read over written: 350,000 /
  // 20,000 = 17.5.
  journal("a.jsonl", "20000 0 s m\n0 170000 s m\n0 180000 s m\n");
  auto r = run();
  EXPECT_EQ(r.Sessions, 1);
  EXPECT_EQ(r.Turns, 3);
  EXPECT_EQ(r.Written, 20000);
  EXPECT_EQ(r.Read, 350000);
  EXPECT_DOUBLE_EQ(r.Survivorship, 17.5);
  EXPECT_EQ(r.FloorMedian, 20000);
  EXPECT_EQ(r.FloorVolume, 60000);
  ASSERT_EQ(r.Caps.size(), 4u);
  const Cap& c150 = r.Caps[0];
  EXPECT_EQ(c150.At, 150000);
  EXPECT_EQ(c150.Folds, 1);
  // The turns send 20,000 + 35,000 + 45,000, the later two each 135,000 lighter, and the fold
  // itself reads 170,000.
  EXPECT_EQ(c150.Volume, 270000);
  EXPECT_NEAR(c150.Share, 270000.0 / 370000.0, 1e-12);
  // The spared 270,000 reads are worth $0.081; the fold costs $0.051 to read and $0.06 to write,
  // which leaves -$0.03, printed as "$0.03 more".
  const double read = 0.3 / 1e6;
  // The fold costs more than the reads it spares: a conversation that
  // ends soon after its fold.
  EXPECT_NEAR(c150.SavedUSD, 2 * 135000 * read - (170000 * read + 4000 * 15 / 1e6), 1e-12);
  EXPECT_LT(c150.SavedUSD, 0);
  // Without a fold the volume is unchanged, so the share is 1 and prints as +0%.
  const Cap& c200 = r.Caps[1];
  EXPECT_EQ(c200.Folds, 0);
  EXPECT_DOUBLE_EQ(c200.Share, 1);
  EXPECT_DOUBLE_EQ(c200.SavedUSD, 0);

  std::ostringstream out;
  PrintWindow(out, r);
  const std::string text = out.str();
  EXPECT_TRUE(testutil::HasAll(text, {"how long a token stays in the window: 1 sessions, 3 turns\n\n",
                                      "    fold at 150.0k   270.0k   -27%  $0.03 more  (1 folds)\n",
                                      "    fold at 200.0k   370.0k    +0%  $0 less  (0 folds)\n",
                                      "    100-200k       350.0k    95%\n"}));
  EXPECT_EQ(text.find("no price row"), std::string::npos) << text;
}

TEST_F(WindowStudy, BandsFloorsAndKeys) {
  // Exactly 100,000 is the second band; sessions without a name are keyed
  // by their file; a call named twice in one file counts once.
  journal("a.jsonl", "100000 0 - m id1\n100000 0 - m id1\n10000 0 x m\n");
  // The id repeats one from the other file and still counts as its own call. The first band sums
  // 10,000 + 30,000 + 20,000 + 40,000 + 0.
  journal("b.jsonl", "30000 0 - m id1\n20000 0 y m\n40000 0 z m\n0 0 zero m\n");
  auto r = run();
  EXPECT_EQ(r.Sessions, 6);
  EXPECT_EQ(r.Turns, 6);
  EXPECT_EQ(r.Bands[0].Read, 100000);
  EXPECT_EQ(r.Bands[1].Read, 100000);
  // Floors 100k, 10k, 30k, 20k, 40k and 0: the upper middle of the sorted six.
  EXPECT_EQ(r.FloorMedian, 30000);

  Plain only;
  testutil::TempDir d;
  ASSERT_TRUE(base::WriteFileAtomic(d.sub("c.jsonl"), "0 0 s m\n40000 0 s m\n30000 0 s m\n", 0600));
  // A first turn with no context does not pin the floor at zero: 30,000, the smallest count above
  // zero, is taken for all three turns. The missing file is left out without an error.
  only.paths = {d.sub("c.jsonl"), d.sub("missing.jsonl")};
  auto f = Window({&only}, {}, table());
  EXPECT_EQ(f.FloorMedian, 30000);
  EXPECT_EQ(f.FloorVolume, 90000);
}

TEST_F(WindowStudy, CountsAtTheEdgesOfTheRangeHoldThere) {
  // A transcript's counts are another program's: two turns at the top of
  // the range, and a negative one after a fold, neither wraps a sum.
  journal("a.jsonl", "9223372036854775807 0 s m\n9223372036854775807 0 s m\n");
  journal("b.jsonl", "10 0 t m\n9223372036854775807 0 t m\n-9223372036854775807 0 t m\n");
  auto r = run();
  EXPECT_EQ(r.Turns, 5);
  // Twice the maximum would wrap to a negative number; the sum stops at the top instead.
  EXPECT_EQ(r.FloorVolume, INT64_MAX);
  ASSERT_FALSE(r.Caps.empty());
  for (const auto& c : r.Caps) {
    // Only the turn of "t" past the floor folds; the sums stay positive.
    EXPECT_EQ(c.Folds, 1);
    EXPECT_EQ(c.Volume, INT64_MAX);
  }
}

TEST_F(WindowStudy, EmptyWindowAndSince) {
  journal("a.jsonl", "100 0 s m - 2026-11-01T00:00:00Z\n");
  auto r = run(*base::ParseRFC3339("2026-11-02T00:00:00Z"));
  EXPECT_EQ(r.Turns, 0);
  // The bands are present even with no turns, so a reader of the report can index them.
  ASSERT_EQ(r.Bands.size(), 5u);
  for (const auto& b : r.Bands) EXPECT_EQ(b.Read, 0);
  std::ostringstream out;
  PrintWindow(out, r);
  EXPECT_NE(out.str().find("0 sessions, 0 turns"), std::string::npos);
  EXPECT_EQ(out.str().find("the floor"), std::string::npos);
  // With nothing sent the share stays 0, which prints as -100%.
  EXPECT_NE(out.str().find("    fold at 300.0k        0  -100%  $0 less  (0 folds)\n"), std::string::npos) << out.str();

  // A report that never went through the study must still give empty lists and a zero time.
  WindowReport none;
  const std::string json = base::Marshal(ToJSON(none));
  EXPECT_NE(json.find(R"("since":"0001-01-01T00:00:00Z")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("bands":[])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("caps":[])"), std::string::npos) << json;

  const base::Time now = *base::ParseRFC3339("2026-12-10T00:00:00Z");
  EXPECT_EQ(base::FormatRFC3339(*SinceOf("", now)), "2026-12-03T00:00:00Z");
  EXPECT_EQ(base::FormatRFC3339(*SinceOf("30d", now)), "2026-11-10T00:00:00Z");
  EXPECT_TRUE(SinceOf("all", now)->IsZero());
  auto bad = SinceOf("1y", now);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "window must be 24h, 7d, 30d or all");
}

// The unknown model clears Priced, and the text must then warn that the money is incomplete.
TEST_F(WindowStudy, UnpricedModelsMakeTheMoneyAFloor) {
  journal("a.jsonl", "1000 0 s unknown-model\n");
  auto r = run();
  EXPECT_FALSE(r.Priced);
  std::ostringstream out;
  PrintWindow(out, r);
  EXPECT_NE(out.str().find("some models here have no price row"), std::string::npos);
}

TEST(NumberForms, MoneyHumanCommas) {
  EXPECT_EQ(Money(0), "$0");
  EXPECT_EQ(Money(0.004), "<$0.01");
  EXPECT_EQ(Money(12.346), "$12.35");
  EXPECT_EQ(Money(1234.5), "$1,235");
  EXPECT_EQ(Human(999), "999");
  EXPECT_EQ(Human(1000), "1.0k");
  EXPECT_EQ(Human(1234567), "1.2M");
  // The unit is picked before rounding, so a value just under a million stays in thousands.
  EXPECT_EQ(Human(999999), "1000.0k");
  EXPECT_EQ(Human(int64_t{5} * 1000000000000), "5.0T");
  EXPECT_EQ(Commas(1234567), "1,234,567");
  EXPECT_EQ(Commas(12), "12");
}

}  // namespace
}  // namespace qvl::tokens
