#include "runner/internal/capacity/claudemeter/claudemeter.hpp"

#include <ctime>
#include <memory>

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::claudemeter {
namespace {

using namespace std::chrono_literals;

base::Time at(std::string_view s) { return *base::ParseRFC3339(s); }

claudeslices::Slice slice(std::string grantee, double five, double week, int64_t daily = 0) {
  return {.Grantee = std::move(grantee), .Name = {}, .FiveHourPct = five, .WeekPct = week, .DailyTokens = daily};
}

Call call(std::string_view when, std::string grantee, double weight, std::string profile = "", int64_t tokens = 0) {
  return {.At = at(when), .Grantee = std::move(grantee), .Profile = std::move(profile), .Weight = weight, .Tokens = tokens};
}

const Row& rowOf(const Report& r, std::string_view grantee) {
  for (const Row& row : r.Rows) {
    if (row.Grantee == grantee) return row;
  }
  static const Row none;
  ADD_FAILURE() << "no row " << grantee;
  return none;
}

const base::Time kNow = at("2026-12-19T12:30:00Z");  // a Saturday
const base::Time kReset = at("2026-12-19T15:00:00Z");  // the window began at 10:00

TEST(Meter, ReadingsAreSplitByWhatTheCallsCost) {
  const std::vector<Call> calls = {call("2026-12-19T11:00:00Z", "agent:a", 3), call("2026-12-19T11:30:00Z", "", 1)};
  std::vector<Profile> only_default = {Profile{.Key = "", .FiveHour = Window{40, kReset}, .Week = {}}};
  Measured m = measureWindow(only_default, calls, true, 5h, kNow);
  EXPECT_TRUE(m.Known);
  EXPECT_DOUBLE_EQ(m.Used["agent:a"], 30);
  EXPECT_DOUBLE_EQ(m.Used["owner"], 10);
  EXPECT_EQ(m.Earliest, kReset);

  // The reading belongs to another folder: the default profile still
  // counts in the divisor.
  std::vector<Call> there = calls;
  for (auto& c : there) c.Profile = "/work/claude";
  std::vector<Profile> two = {Profile{}, Profile{.Key = "/work/claude", .FiveHour = Window{40, kReset}, .Week = {}}};
  m = measureWindow(two, there, true, 5h, kNow);
  EXPECT_DOUBLE_EQ(m.Used["agent:a"], 15);
  EXPECT_DOUBLE_EQ(m.Used["owner"], 5);

  // A call exactly at the window's start counts, one after now does not; a
  // window without calls goes to the owner; one that has reset is no reading.
  const std::vector<Call> edges = {call("2026-12-19T10:00:00Z", "agent:a", 1), call("2026-12-19T12:31:00Z", "agent:b", 5),
                                   call("2026-12-19T09:59:59Z", "agent:c", 5)};
  m = measureWindow(only_default, edges, true, 5h, kNow);
  EXPECT_DOUBLE_EQ(m.Used["agent:a"], 40);
  EXPECT_EQ(m.Used.count("agent:b") + m.Used.count("agent:c"), 0u);
  m = measureWindow(only_default, {}, true, 5h, kNow);
  EXPECT_DOUBLE_EQ(m.Used["owner"], 40);
  m = measureWindow({Profile{.Key = "", .FiveHour = Window{40, at("2026-12-19T12:00:00Z")}, .Week = {}}}, calls, true,
                    5h, kNow);
  EXPECT_FALSE(m.Known);
}

TEST(Meter, RowsSharesAndStops) {
  claudeslices::Config cfg{.ReservePct = 20,
                           .Slices = {slice("agent:a", 25, 10), slice("agent:b", 10, 0), slice("agent:cap", 5, 5, 1000)}};
  // 24.996 received reads 25 and does not stop; 25.0 stops until the reset.
  std::vector<Profile> p = {Profile{.Key = "", .FiveHour = Window{24.996, kReset}, .Week = {}}};
  const std::vector<Call> calls = {call("2026-12-19T11:00:00Z", "agent:a", 1),
                                   call("2026-12-19T12:00:00Z", "agent:cap", 0, "", 1000),
                                   call("2026-12-19T12:10:00Z", "person:zed", 0, "", 7),
                                   call("2026-12-19T12:10:00Z", "agent:extra", 0, "", 3)};
  Report r = Measure(cfg, p, calls, kNow);
  EXPECT_TRUE(r.On);
  const Row& a = rowOf(r, "agent:a");
  EXPECT_DOUBLE_EQ(a.FiveHour.UsedPct, 25);
  EXPECT_FALSE(a.Stopped);
  p[0].FiveHour->UsedPct = 25.0;
  r = Measure(cfg, p, calls, kNow);
  const Row& used = rowOf(r, "agent:a");
  EXPECT_TRUE(used.Stopped);
  EXPECT_EQ(used.Until, kReset);
  EXPECT_EQ(used.Sentence, "Your share of this computer's Claude is used up until 15:00.");

  // No weekly share: not shared, whatever the use, and no end.
  const Row& b = rowOf(r, "agent:b");
  EXPECT_TRUE(b.Stopped);
  EXPECT_FALSE(b.Until);
  EXPECT_EQ(b.Sentence, "This computer's owner has not shared Claude with you yet.");

  // The daily cap reached at 12:00 stops until the next midnight.
  const Row& cap = rowOf(r, "agent:cap");
  EXPECT_EQ(cap.TokensToday, 1000);
  EXPECT_TRUE(cap.Stopped);
  EXPECT_EQ(cap.Until, at("2026-12-20T00:00:00Z"));
  EXPECT_EQ(cap.Sentence, "Your share of this computer's Claude is used up until Sun 00:00.");

  // The owner keeps the reserve; grantees without a slice follow, sorted.
  const Row& owner = r.Rows[0];
  EXPECT_EQ(owner.Grantee, "owner");
  EXPECT_TRUE(owner.Owner);
  EXPECT_DOUBLE_EQ(owner.FiveHour.SharePct, 60);
  EXPECT_DOUBLE_EQ(owner.Week.SharePct, 85);
  ASSERT_EQ(r.Rows.size(), 6u);
  EXPECT_EQ(r.Rows[4].Grantee, "agent:extra");
  EXPECT_EQ(r.Rows[5].Grantee, "person:zed");
  EXPECT_FALSE(r.Rows[5].Listed);
  EXPECT_FALSE(r.Rows[5].Stopped);
  EXPECT_EQ(r.Rows[5].TokensToday, 7);
}

TEST(Meter, TokensOfTheDayHoldAtTheBoundAndStillStop) {
  // Counts read from transcripts may stand near the top of the range: their
  // sum for the day holds there instead of wrapping below the cap.
  claudeslices::Config cfg{.ReservePct = 20, .Slices = {slice("agent:cap", 5, 5, 1000)}};
  const std::vector<Call> calls = {call("2026-12-19T11:00:00Z", "agent:cap", 0, "", INT64_MAX),
                                   call("2026-12-19T12:00:00Z", "agent:cap", 0, "", INT64_MAX)};
  const Report r = Measure(cfg, {Profile{}}, calls, kNow);
  const Row& cap = rowOf(r, "agent:cap");
  EXPECT_EQ(cap.TokensToday, INT64_MAX);
  EXPECT_TRUE(cap.Stopped);
  EXPECT_EQ(cap.Until, at("2026-12-20T00:00:00Z"));
}

TEST(Meter, WithoutReadingsOnlyZeroSharesAndCapsStop) {
  claudeslices::Config cfg{.ReservePct = 20, .Slices = {slice("agent:a", 30, 30), slice("agent:z", 0, 10)}};
  Report r = Measure(cfg, {Profile{}}, {call("2026-12-19T11:00:00Z", "agent:a", 100)}, kNow);
  EXPECT_EQ(r.Profiles, 1);
  for (const Row& row : r.Rows) {
    EXPECT_FALSE(row.FiveHour.Known);
    EXPECT_DOUBLE_EQ(row.FiveHour.UsedPct, 0);
    EXPECT_FALSE(row.FiveHour.ResetsAt);
  }
  EXPECT_FALSE(rowOf(r, "agent:a").Stopped);
  EXPECT_TRUE(rowOf(r, "agent:z").Stopped);
  EXPECT_EQ(base::Marshal(ToJSON(Measure(std::nullopt, {}, {}, kNow))),
            R"({"on":false,"reservePct":20,"profiles":0,"measuredAt":"2026-12-19T12:30:00Z","rows":[{"grantee":"owner",)"
            R"("owner":true,"listed":true,"fiveHour":{"usedPct":0,"sharePct":100,"known":false},"week":{"usedPct":0,)"
            R"("sharePct":100,"known":false},"tokensToday":0,"stopped":false}]})");
}

// Today is the machine's own day: on the nights its clocks change, the day
// starts at its midnight in the offset of that midnight and lasts 23 or
// 25 hours.
TEST(Meter, TodayOnTheDaysTheClocksChange) {
  auto zone = std::make_unique<testutil::ScopedEnv>("TZ", "Europe/Berlin");
  ::tzset();
  struct Case {
    const char* now;
    const char* start;
    const char* next;
  };
  const Case cases[] = {
      {"2026-03-29T12:00:00+02:00", "2026-03-28T23:00:00Z", "2026-03-29T22:00:00Z"},
      {"2026-03-28T12:00:00+01:00", "2026-03-27T23:00:00Z", "2026-03-28T23:00:00Z"},
      {"2026-10-25T12:00:00+01:00", "2026-10-24T22:00:00Z", "2026-10-25T23:00:00Z"},
      {"2026-10-24T12:00:00+02:00", "2026-10-23T22:00:00Z", "2026-10-24T22:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::FormatRFC3339(startOfDay(at(c.now)).UTC()), c.start) << c.now;
    EXPECT_EQ(base::FormatRFC3339(startOfDay(at(c.now), 1).UTC()), c.next) << c.now;
  }

  // Of the calls around the autumn night, the one at 00:30 summer time
  // belongs to today and the one at 23:30 of the day before does not; the
  // cap then stops until the next midnight, 25 hours after this one.
  claudeslices::Config cfg{.ReservePct = 20, .Slices = {slice("agent:cap", 5, 5, 1000)}};
  const std::vector<Call> calls = {call("2026-10-24T21:30:00Z", "agent:cap", 0, "", 5000),
                                   call("2026-10-24T22:30:00Z", "agent:cap", 0, "", 1000)};
  const Report r = Measure(cfg, {Profile{}}, calls, at("2026-10-25T12:00:00+01:00"));
  const Row& cap = rowOf(r, "agent:cap");
  EXPECT_EQ(cap.TokensToday, 1000);
  EXPECT_TRUE(cap.Stopped);
  EXPECT_EQ(cap.Until, at("2026-10-25T23:00:00Z"));
  zone.reset();
  ::tzset();
}

TEST(Meter, TheSentenceAndTheDay) {
  const base::Time now = at("2026-12-19T22:00:00+03:00");
  EXPECT_EQ(UsedUpSentence(at("2026-12-19T20:30:00Z"), now),
            "Your share of this computer's Claude is used up until 23:30.")
      << "the end is read in the zone of now";
  EXPECT_EQ(UsedUpSentence(at("2026-12-19T22:30:00Z"), now),
            "Your share of this computer's Claude is used up until Sun 01:30.");
  EXPECT_EQ(UsedUpSentence(at("2026-12-19T23:05:00+03:00"), now),
            "Your share of this computer's Claude is used up until 23:05.");
  EXPECT_EQ(startOfDay(now), at("2026-12-19T00:00:00+03:00"));
  EXPECT_EQ(startOfDay(now).OffsetSeconds(), 3 * 3600);
  EXPECT_DOUBLE_EQ(weight("", 1'000'000, 0, 1'000'000, 1'000'000, nullptr), 18.3);
  EXPECT_DOUBLE_EQ(weight("m", 1, 0, 0, 0, [] { return std::optional<double>(2.5); }), 2.5);
  EXPECT_DOUBLE_EQ(weight("  ", 1'000'000, 0, 0, 0, [] { return std::optional<double>(2.5); }), 3);
}

TEST(Meter, RefreshWritesTheVerdictsAndTheKeeperClearsThem) {
  testutil::TempDir home("meter");
  EXPECT_EQ(profileKey(home.path(), ""), "");
  EXPECT_EQ(profileKey(home.path(), home.path() + "//.claude/."), "");
  EXPECT_EQ(profileKey(home.path(), "/work//claude/"), "/work/claude");

  // A quota reading of the default folder, a friend's guest turns.
  ASSERT_TRUE(base::MkdirAll(home.sub(".qvl/quota")));
  ASSERT_TRUE(base::WriteFileAtomic(
      home.sub(".qvl/quota/claude-default.json"),
      R"({"observedAt":"2026-12-19T12:00:00Z","rate_limits":{"five_hour":{"used_percentage":50,"resets_at":)" +
          std::to_string(kReset.Unix()) + "}}}"));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".qvl/quota/claude-broken.json"), "{"));
  auto profiles = Profiles(home.path());
  ASSERT_EQ(profiles.size(), 1u);
  ASSERT_TRUE(profiles[0].FiveHour);
  EXPECT_DOUBLE_EQ(profiles[0].FiveHour->UsedPct, 50);
  EXPECT_FALSE(profiles[0].Week);
  ASSERT_TRUE(claudeslices::RecordUse(home.path(), {.At = at("2026-12-19T11:00:00Z"), .Grantee = "agent:night",
                                                    .Profile = {}, .Model = {}, .Input = 0, .CacheWrite = 0,
                                                    .CacheRead = 0, .Output = 1'000'000}));
  ASSERT_TRUE(claudeslices::Save(home.path(), {.ReservePct = 20, .Slices = {slice("agent:night", 30, 30)}}));

  // Every call is the agent's: it received the whole 50% of the window.
  auto [report, err] = Refresh(home.path(), kNow);
  ASSERT_FALSE(err) << err->Message();
  EXPECT_DOUBLE_EQ(rowOf(report, "agent:night").FiveHour.UsedPct, 50);
  EXPECT_TRUE(rowOf(report, "agent:night").Stopped);
  EXPECT_EQ(claudeslices::Allowed(home.path(), "agent:night", kNow),
            (std::pair<bool, std::string>{false, "Your share of this computer's Claude is used up until 15:00."}));
  EXPECT_TRUE(claudeslices::Allowed(home.path(), "agent:night", kReset).first) << "the stop ends with the window";
  EXPECT_TRUE(base::Exists(home.sub(".quorvel/claude-slices/index-default.json")));

  // The keeper refreshes while sharing is configured and clears the
  // verdicts once it is not.
  std::vector<std::string> logs;
  KeepPass(home.path(), kNow, [&](std::string_view l) { logs.emplace_back(l); });
  EXPECT_TRUE(logs.empty());
  ASSERT_TRUE(base::Remove(home.sub(".quorvel/claude-slices.json")));
  KeepPass(home.path(), kNow, nullptr);
  EXPECT_FALSE(base::Exists(home.sub(".quorvel/claude-slices/verdicts.json")));
  EXPECT_TRUE(claudeslices::Allowed(home.path(), "agent:night", kNow).first);
}

}  // namespace
}  // namespace qvl::claudemeter
