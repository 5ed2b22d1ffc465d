/*
 * Tests the savers report against ledger files written line by line into a temporary directory,
 * with the clock held at a fixed time. A test writes just the ledgers it needs, asks the registry
 * for a report by project and window, and checks rows and totals; a ledger left out is itself part
 * of some cases. The last tests check number shortening and the text and JSON forms of a report
 * built by hand.
 */
#include "runner/internal/savers/savers.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "platform/base/files.hpp"

namespace qvl::savers {
namespace {

class SaversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("savers-test-");
    ASSERT_TRUE(d.has_value());
    dir_ = *d;
    // The fixed time every window is measured from: 24h reaches back to noon on 9 March, 7d to
    // noon on 3 March.
    now_ = *base::ParseRFC3339("2026-03-10T12:00:00Z");
    // The clock reads now_ through `this` at each call, so a test could move the time after SetUp.
    reg_ = Registry{base::Join(dir_, "savers.jsonl"), base::Join(dir_, "usage.jsonl"),
                    base::Join(dir_, "ledger.jsonl"), [this] { return now_; }};
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  // The ASSERT leaves only this helper: a failed write marks the test as failed, but its remaining
  // lines still run.
  void Write(const std::string& path, const std::string& body) {
    ASSERT_TRUE(base::WriteFileAtomic(path, body, 0600).has_value());
  }
  // Returns a reference into `r`, so the report must outlive it. An id that is not there fails the
  // test and yields the first row, which lets the other checks run.
  const Saver& Row(const Report& r, std::string_view id) {
    for (const Saver& s : r.Savers) {
      if (s.ID == id) return s;
    }
    ADD_FAILURE() << "no row " << id;
    return r.Savers.front();
  }

  std::string dir_;
  base::Time now_;
  Registry reg_;
};

// An empty window means 7d. All nine rows are present even with no ledger, so a reader can tell
// "unknown" from a missing saver.
TEST_F(SaversTest, NoLedgerMeansUnknownEverywhere) {
  auto r = reg_.Report("", "");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Window, "7d");
  ASSERT_EQ(r->Savers.size(), 9u);
  for (const Saver& s : r->Savers) {
    EXPECT_EQ(s.State, "unknown") << s.ID;
    EXPECT_EQ(s.Spent + s.Saved, 0);
  }
}

// The file's being there, even with no lines, is what turns "unknown" into "off".
TEST_F(SaversTest, EmptyLedgerMeansOff) {
  Write(reg_.SaversPath, "");
  auto r = reg_.Report("", "24h");
  ASSERT_TRUE(r.has_value());
  for (const Saver& s : r->Savers) EXPECT_EQ(s.State, "off") << s.ID;
}

TEST_F(SaversTest, ThoughtShelfCountsACardOnce) {
  // Five lines count. Spent adds up on each: 3 × 10 + 2 × 1 = 32. Saved counts once a card: 500
  // for c1 and 7 for the two lines without a key, which together form one card, so 507. Reused is
  // 5 replays less 2 cards. The broken line, the one from January and the unknown saver add
  // nothing.
  Write(reg_.SaversPath,
        "{\"at\":\"2026-03-10T10:00:00Z\",\"saver\":\"thought_shelf\",\"spent\":10,\"saved\":500,\"estimated\":false,"
        "\"key\":\"c1\"}\n"
        "{\"at\":\"2026-03-10T10:01:00Z\",\"saver\":\"thought_shelf\",\"spent\":10,\"saved\":500,\"estimated\":false,"
        "\"key\":\"c1\"}\n"
        "not json\n"
        "{\"at\":\"2026-03-10T10:02:00Z\",\"saver\":\"thought_shelf\",\"spent\":10,\"saved\":500,\"estimated\":false,"
        "\"key\":\"c1\"}\n"
        "{\"at\":\"2026-03-10T10:03:00Z\",\"saver\":\"thought_shelf\",\"spent\":1,\"saved\":7}\n"
        "{\"at\":\"2026-03-10T10:04:00Z\",\"saver\":\"thought_shelf\",\"spent\":1,\"saved\":7}\n"
        "{\"at\":\"2026-01-01T00:00:00Z\",\"saver\":\"thought_shelf\",\"spent\":1000,\"saved\":1000}\n"
        "{\"at\":\"2026-03-10T10:05:00Z\",\"saver\":\"nobody\",\"spent\":1000,\"saved\":1000}\n");
  auto r = reg_.Report("", "7d");
  ASSERT_TRUE(r.has_value());
  const Saver& s = Row(*r, "thought_shelf");
  EXPECT_EQ(s.State, "on");
  EXPECT_EQ(s.Spent, 32);
  EXPECT_EQ(s.Saved, 507);
  EXPECT_EQ(s.Reused, 3);
  EXPECT_EQ(s.Note, "5 replays of 2 cards: a card's saving counts once per window");
  // The lines without an "estimated" field count as exact, since 32 includes their 2.
  EXPECT_EQ(r->Totals.SpentExact, 32);
  EXPECT_EQ(r->Totals.SavedExact, 507);
}

TEST_F(SaversTest, UsageLedgerCacheEvents) {
  Write(reg_.SaversPath, "");
  // For project a, the first line's 1000 cached tokens give 100 spent and 900 saved. In the third
  // line all 400 cached tokens are writes, at 1.25 each: 500 spent, nothing saved. The last line
  // has no cache counts and adds nothing.
  Write(reg_.UsagePath,
        "{\"provider\":\"anthropic\",\"repoId\":\"a\",\"finishedAt\":\"2026-03-10T11:00:00Z\",\"cachedInputTokens\":1000}\n"
        "{\"provider\":\"openai\",\"repoId\":\"b\",\"finishedAt\":\"2026-03-10T11:00:00Z\",\"cachedInputTokens\":1000}\n"
        "{\"provider\":\"anthropic\",\"repoId\":\"a\",\"finishedAt\":\"2026-03-10T11:00:00Z\",\"cachedInputTokens\":400,"
        "\"cacheWriteTokens\":400}\n"
        "{\"provider\":\"anthropic\",\"repoId\":\"a\",\"finishedAt\":\"2026-03-10T11:00:00Z\"}\n");
  auto r = reg_.Report("a", "24h");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Project, "a");
  const Saver& pc = Row(*r, "prompt_cache");
  EXPECT_EQ(pc.Spent, 100 + 500);
  EXPECT_EQ(pc.Saved, 900);
  EXPECT_FALSE(pc.Estimated);
  auto all = reg_.Report("", "24h");
  ASSERT_TRUE(all.has_value());
  // Only the openai line is an estimate, with its 1000 tokens split into halves. That one line is
  // enough to mark the whole row as estimated.
  EXPECT_EQ(all->Totals.SpentEstimated, 500);
  EXPECT_EQ(all->Totals.SavedEstimated, 500);
  EXPECT_TRUE(Row(*all, "prompt_cache").Estimated);
}

TEST_F(SaversTest, HarnessOnlyWithoutProjectsAndRepoMapSpentOnly) {
  // Only the local line counts, with input and output together: 30 + 12 = 42 saved.
  Write(reg_.HarnessPath,
        "{\"ts\":\"2026-03-10T11:00:00Z\",\"perimeter\":\"local\",\"inputTokens\":30,\"outputTokens\":12}\n"
        "{\"ts\":\"2026-03-10T11:00:00Z\",\"perimeter\":\"cloud\",\"inputTokens\":30,\"outputTokens\":12}\n");
  auto r = reg_.Report("", "7d");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Row(*r, "local_lane").State, "on");
  EXPECT_EQ(Row(*r, "local_lane").Saved, 42);
  EXPECT_EQ(Row(*r, "local_lane").Note, "stayed on this machine");
  EXPECT_EQ(Row(*r, "repo_map").State, "unknown");
  // The same ledger gives "unknown" as soon as a project is asked for.
  auto p = reg_.Report(" proj ", "7d");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(Row(*p, "local_lane").State, "unknown");

  // The 5000 saved that this line claims is left out of both row and totals; only the 50 spent
  // counts.
  Write(reg_.SaversPath,
        "{\"at\":\"2026-03-10T10:00:00Z\",\"saver\":\"repo_map\",\"spent\":50,\"saved\":5000,\"estimated\":true}\n");
  r = reg_.Report("", "7d");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Row(*r, "repo_map").Spent, 50);
  EXPECT_EQ(Row(*r, "repo_map").Saved, 0);
  EXPECT_EQ(r->Totals.SpentEstimated, 50);
  EXPECT_EQ(r->Totals.SavedEstimated, 0);
}

// Blanks around a window are trimmed, and anything but the two known names is an error that quotes
// the input.
TEST_F(SaversTest, Windows) {
  EXPECT_EQ(WindowDuration(" 24h ")->first, "24h");
  auto bad = reg_.Report("", "1d");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), ErrBadWindow));
  EXPECT_EQ(bad.error().Message(), "window must be 24h or 7d, not \"1d\"");
}

TEST_F(SaversTest, LongLineFailsTheReport) {
  // One line just over 1 MiB (1048576 bytes). It fails the whole report, whereas a short line that
  // is not JSON is skipped.
  std::string big((1 << 20) + 10, 'x');
  big.push_back('\n');
  Write(reg_.SaversPath, big);
  auto r = reg_.Report("", "7d");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("reading savers ledger: ", 0), 0u) << r.error().Message();
}

TEST(Short, Cases) {
  // Below ten thousand one decimal is rounded, so 9999 becomes 10k; 15999 is cut to 15k and not
  // rounded up to 16k.
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0"},         {999, "999"},      {1000, "1k"},    {1234, "1.2k"}, {9999, "10k"},
               {15999, "15k"},   {2000000, "2M"},   {1260000, "1.3M"}};
  for (const auto& c : cases) EXPECT_EQ(Short(c.n), c.want) << c.n;
}

TEST(Print, Layout) {
  Report r;
  r.Window = "24h";
  // The estimated row gets "~" before its numbers. A row without a note must end at its last
  // number, with no blanks after it.
  r.Savers.push_back(Saver{"prompt_cache", "prompt cache", "provider", "", "on", 1234, 9000, true, "", 0});
  r.Savers.push_back(Saver{"repo_map", "repository map", "quorvel", "", "off", 0, 0, false, "a note", 0});
  r.Totals = Totals{0, 0, 1234, 9000};
  std::ostringstream out;
  Print(out, r);
  EXPECT_EQ(out.str(),
            "context savers, last 24h, this machine\n"
            "  saver          state        spent     saved  note\n"
            "  prompt_cache   on           ~1.2k       ~9k\n"
            "  repo_map       off              0         0  a note\n"
            "  exact: spent 0, saved 0\n"
            "  estimated: spent ~1.2k, saved ~9k\n");
  r.Project = "p";
  auto doc = ToJSON(r);
  EXPECT_EQ(doc["project"], "p");
  // An empty note and a zero reuse count are left out of the JSON instead of being written as
  // empty values.
  EXPECT_FALSE(doc["savers"][0].contains("note"));
  EXPECT_FALSE(doc["savers"][0].contains("reused"));
  EXPECT_EQ(doc["totals"]["spentEstimated"], 1234);
}

}  // namespace
}  // namespace qvl::savers
