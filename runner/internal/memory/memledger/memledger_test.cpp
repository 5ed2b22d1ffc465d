#include "runner/internal/memory/memledger/memledger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::memledger {
namespace {

struct LedgerTest : ::testing::Test {
  testutil::TempDir dir{"memledger-"};
  std::string path = dir.sub("deep/er/memory.jsonl");
  std::shared_ptr<FileMemory> store;
  void SetUp() override {
    auto s = OpenFileMemory(path);
    ASSERT_TRUE(s);
    store = *s;
  }
};

TEST_F(LedgerTest, ListingBeforeAnyAppendIsEmptyAndMakesNoFile) {
  auto l = store->List({});
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->empty());
  EXPECT_FALSE(base::Exists(path));
  struct stat st {};
  ASSERT_EQ(::stat(dir.sub("deep/er").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LedgerTest, AnAppendGetsItsOwnIdAndTimeAndOneLine) {
  const base::Time before = base::Time::Now();
  auto e = store->Append({.ID = "mine", .OrgTag = "org", .Kind = "pref", .Fact = "tabs <not> spaces", .Source = "chat",
                          .LearnedAt = base::Time::FromUnix(5)});
  ASSERT_TRUE(e);
  ASSERT_EQ(e->ID.size(), 28u);
  EXPECT_TRUE(e->ID.starts_with("mem-")) << e->ID;
  EXPECT_EQ(e->ID.find_first_not_of("0123456789abcdef", 4), std::string::npos) << e->ID;
  EXPECT_FALSE(e->LearnedAt.Before(before));
  auto bytes = base::ReadFile(path);
  ASSERT_TRUE(bytes);
  const std::string want_head = "{\"id\":\"" + e->ID +
                                "\",\"orgTag\":\"org\",\"kind\":\"pref\",\"fact\":\"tabs \\u003cnot\\u003e spaces\","
                                "\"source\":\"chat\",\"learnedAt\":\"";
  EXPECT_TRUE(bytes->starts_with(want_head)) << *bytes;
  EXPECT_TRUE(bytes->ends_with("Z\"}\n")) << *bytes;
  EXPECT_EQ(std::count(bytes->begin(), bytes->end(), '\n'), 1);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LedgerTest, ListsNewestFirstWithinTheLimitKindAndTime) {
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(store->Append({.ID = "", .OrgTag = "", .Kind = i % 2 ? "Pref" : "pref", .Fact = std::to_string(i),
                               .Source = "", .LearnedAt = {}}));
  }
  auto l = store->List({});
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 100u);
  EXPECT_EQ(l->front().Fact, "149");
  EXPECT_EQ(l->back().Fact, "50");
  auto kind = store->List({.Kind = "pref", .From = {}, .Limit = 3});
  ASSERT_TRUE(kind);
  ASSERT_EQ(kind->size(), 3u);
  EXPECT_EQ((*kind)[0].Fact, "148");
  auto later = store->List({.Kind = "", .From = base::Time::Now().Add(std::chrono::hours(1)), .Limit = 0});
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->empty());
}

TEST(ParseLedger, SkipsWhatIsNotAnEntryAndReadsTheServiceLines) {
  const std::string bytes =
      R"({"id":"mem-a","orgTag":"o","kind":"fact","fact":"first","source":"s","learnedAt":"2026-01-02T03:04:05Z"})"
      "\nnot json at all\n"
      R"({"id":"0123456789abcdef","kind":"fact","text":"t","fact":"t","source":"ask","learnedAt":"2026-02-01T00:00:00.5Z","at":5})"
      "\n"
      R"({"id":"bad-time","kind":"fact","fact":"x","learnedAt":""})"
      "\n"
      R"({"id":"no-time","kind":"fact","fact":"y"})";
  auto l = ParseLedger(bytes, {});
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 3u);
  EXPECT_EQ((*l)[0].ID, "no-time");
  EXPECT_TRUE((*l)[0].LearnedAt.IsZero());
  EXPECT_EQ((*l)[1].ID, "0123456789abcdef");
  EXPECT_EQ((*l)[1].OrgTag, "");
  EXPECT_EQ((*l)[1].Source, "ask");
  EXPECT_EQ((*l)[2].Fact, "first");
  // A bound drops entries without a time.
  auto bounded = ParseLedger(bytes, {.Kind = "", .From = base::Time::FromUnix(1), .Limit = 0});
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->size(), 2u);
}

TEST_F(LedgerTest, AnEntryTooLongForALineIsRefusedSoListingsKeepWorking) {
  ASSERT_TRUE(store->Append({.ID = "", .OrgTag = "", .Kind = "k", .Fact = "small", .Source = "", .LearnedAt = {}}));
  auto big = store->Append({.ID = "", .OrgTag = "", .Kind = "k", .Fact = std::string(kMaxLine, 'x'), .Source = "",
                            .LearnedAt = {}});
  EXPECT_FALSE(big);
  auto l = store->List({});
  ASSERT_TRUE(l);
  EXPECT_EQ(l->size(), 1u);
  // A line that long written by another program fails the listing.
  ASSERT_TRUE(base::AppendLine(path, std::string(kMaxLine + 1, 'y'), 0600));
  EXPECT_FALSE(store->List({}));
}

}  // namespace
}  // namespace qvl::memledger
