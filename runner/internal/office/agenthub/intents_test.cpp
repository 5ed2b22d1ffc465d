
#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/office/agenthub/agenthub.hpp"
#include "runner/internal/office/agenthub/test_support.hpp"

namespace qvl::agenthub {
namespace {

using namespace std::chrono_literals;
using testing_support::At;
using testing_support::ReadAll;

// Sets the modification time of `path` to `ago` before the real clock.
void Age(const std::string& path, base::Duration ago) {
  ASSERT_TRUE(testutil::AgeFile(path, ago));
}

class IntentsTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp_;
  std::string hub_ = tmp_.sub("hub");
};

TEST_F(IntentsTest, SaveIntentWritesTheCompactCard) {
  auto card = SaveIntent(hub_, At("2026-03-05T15:07:09+01:00"),
                         Intent{.ID = "why-journal",
                                .Task = " QVL-123 ",
                                .Goal = "a fast\tjournal\n <for> all",
                                .Now = "profiling",
                                .Confidence = " High ",
                                .Machine = "mac"});
  ASSERT_TRUE(card) << card.error().Message();
  EXPECT_EQ(ReadAll(hub_ + "/intents/why-journal.json"),
            "{\"v\":1,\"id\":\"why-journal\",\"task\":\"QVL-123\",\"goal\":\"a fast journal \\u003cfor\\u003e all\","
            "\"now\":\"profiling\",\"confidence\":\"high\",\"machine\":\"mac\",\"updatedAt\":\"2026-03-05T14:07:09Z\"}\n");
  auto back = IntentOf(hub_, "why-journal");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *card);
  EXPECT_EQ(back->WithoutTask().Task, "");
  EXPECT_EQ(back->WithoutTask().Goal, back->Goal);
}

TEST_F(IntentsTest, SaveIntentRefusesCardsThatSayNothingOrBreakTheFormat) {
  struct Case {
    Intent card;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {{.ID = "x", .Waiting = "you"}, "say at least the goal or what you are doing now"},
           {{.ID = "x", .Goal = " \t\n "}, "say at least the goal or what you are doing now"},
           {{.ID = "x", .Task = "qvl-123", .Goal = "g"}, "task must be a board key like QVL-123, or empty"},
           {{.ID = "x", .Task = "Q-1", .Goal = "g"}, "task must be a board key like QVL-123, or empty"},
           {{.ID = "x", .Task = "QVL-12345678", .Goal = "g"}, "task must be a board key like QVL-123, or empty"},
           {{.ID = "x", .Task = "ABCDEFGHI-1", .Goal = "g"}, "task must be a board key like QVL-123, or empty"},
           {{.ID = "x", .Goal = "g", .Confidence = "sure"}, "confidence is low, medium or high"},
           {{.ID = "a.b", .Goal = "g"}, "bad name \"a.b\" — only letters, digits, '-' and '_' allowed"},
       }) {
    auto r = SaveIntent(hub_, At("2026-03-05T14:00:00Z"), c.card);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().Message(), c.err);
  }
  EXPECT_TRUE(SaveIntent(hub_, At("2026-03-05T14:00:00Z"), Intent{.ID = "x", .Task = "ABCDEFGH-1234567", .Now = "n"}));
}

TEST(IntentLine, OneLineOfAtMostTwoHundredCharacters) {
  const std::string e200(200, 'e');
  std::string long_words;
  for (int i = 0; i < 60; ++i) long_words += "abc ";
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"  a\tb\r\nc\x01\x7f" "d\u0085e  ", "a b c d e"},
           {e200, e200},
           {e200 + "f", std::string(199, 'e') + "…"},
           {std::string(199, 'e') + "ééé", std::string(199, 'e') + "…"},
           {long_words, base::TrimSpace(long_words.substr(0, 199)) + "…"},
           {"", ""},
       }) {
    EXPECT_EQ(IntentLine(in), out) << in;
  }
  EXPECT_EQ(base::RuneCount(IntentLine(std::string(300, 'x'))), 200u);
}

TEST(Intent, StaleTwentyMinutesAfterItsUpdate) {
  const Intent card{.V = 1, .ID = "x", .UpdatedAt = "2026-03-05T14:00:00Z"};
  EXPECT_FALSE(card.Stale(At("2026-03-05T14:20:00Z")));
  EXPECT_TRUE(card.Stale(At("2026-03-05T14:20:01Z")));
  EXPECT_FALSE(card.Stale(At("2026-03-05T13:00:00Z")));
  EXPECT_TRUE((Intent{.V = 1, .ID = "x", .UpdatedAt = "yesterday"}).Stale(At("2026-03-05T14:00:00Z")));
}

TEST_F(IntentsTest, LoadIntentsKeepsOnlyCardsStoredUnderTheirOwnId) {
  ASSERT_TRUE(base::MkdirAll(hub_ + "/intents/dir.json", 0755));
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"a.json", R"({"v":1,"id":"a","goal":"g","updatedAt":"2026-03-05T14:00:00Z"})"},
           {"b.json", R"({"v":1,"id":"other","goal":"g","updatedAt":"2026-03-05T14:00:00Z"})"},
           {"c.json", R"({"v":1,"goal":"no id"})"},
           {"d.json", R"({"v":"one","id":"d"})"},
           {"e.json", "not json"},
           {"f.txt", R"({"v":1,"id":"f"})"},
       }) {
    ASSERT_TRUE(base::WriteFileAtomic(hub_ + "/intents/" + name, text));
  }
  auto cards = LoadIntents(hub_);
  ASSERT_TRUE(cards);
  ASSERT_EQ(cards->size(), 1u);
  EXPECT_EQ(cards->begin()->first, "a");
  EXPECT_FALSE(IntentOf(hub_, "other"));
  testutil::TempDir empty;
  auto none = LoadIntents(empty.sub("hub"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(IntentsTest, SweepDropsCardsWithoutALiveClaimAndDeadWritersTemporaries) {
  const base::Time now = At("2026-03-05T14:00:00Z");
  ASSERT_TRUE(Save(hub_, now, 1h, Claim{.ID = "live", .Task = "t", .Paths = {}}));
  ASSERT_TRUE(Save(hub_, now.Add(-3h), 1h, Claim{.ID = "expired", .Task = "t", .Paths = {}}));
  for (const char* id : {"live", "expired", "gone"}) {
    ASSERT_TRUE(SaveIntent(hub_, now, Intent{.ID = id, .Goal = "g"}));
  }
  const std::string dir = hub_ + "/intents/";
  ASSERT_TRUE(base::WriteFileAtomic(dir + "live.123.tmp", "{"));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "live.456.tmp", "{"));
  ASSERT_TRUE(base::WriteFileAtomic(dir + ".live.json.tmp-789", "{"));
  Age(dir + "live.123.tmp", 61s);
  Age(dir + ".live.json.tmp-789", 5min);
  EXPECT_EQ(SweepIntents(hub_, now), (std::vector<std::string>{"expired", "gone"}));
  EXPECT_TRUE(base::Exists(dir + "live.json"));
  EXPECT_FALSE(base::Exists(dir + "expired.json"));
  EXPECT_FALSE(base::Exists(dir + "live.123.tmp"));
  EXPECT_FALSE(base::Exists(dir + ".live.json.tmp-789"));
  EXPECT_TRUE(base::Exists(dir + "live.456.tmp")) << "a write in progress survives";
  EXPECT_TRUE(SweepIntents(hub_, now).empty());

  ASSERT_TRUE(DropIntent(hub_, "live"));
  EXPECT_TRUE(DropIntent(hub_, "live")) << "a missing card is no error";
  EXPECT_FALSE(DropIntent(hub_, "../x"));
}

}  // namespace
}  // namespace qvl::agenthub
