/*
 * Checks the key rule, the lane text and the argument handling of the lane command without a
 * repository or a network. One fixture report feeds both the rendering and the filtering tests, so
 * a change to it moves the expected text of both. The RunLane cases all stop at argument errors,
 * before anything is gathered.
 */
#include "runner/internal/delivery/lanecmd/lanecmd.hpp"
#include "runner/internal/delivery/delivery/lanes.hpp"
#include "runner/internal/delivery/delivery/sources.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/base/text.hpp"

namespace qvl::lanecmd {
namespace {

// The part before the dash is a letter followed by up to nine letters or digits: A123456789 has
// ten characters and passes, A1234567890 has eleven and fails. Blanks around the key are trimmed,
// while a leading digit or an underscore makes it invalid.
TEST(NormalizeKey, OneToTenThenDashAndDigits) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"qvl-42", "QVL-42"}, {" QVL-42 ", "QVL-42"}, {"42", ""},         {"Q-1", "Q-1"},
      {"A123456789-7", "A123456789-7"},             {"A1234567890-7", ""}, {"1QV-4", ""},
      {"QVL-", ""},         {"-42", ""},            {"QVL-4a", ""},     {"QV_L-4", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(delivery::NormalizeKey(c.in), c.want) << c.in;
}

TEST(Text, MinutesAndMarks) {
  EXPECT_EQ(HumanMinutes(59), "59m");
  EXPECT_EQ(HumanMinutes(75), "1h15m");
  // The last minute before the switch to days, which comes at 2880.
  EXPECT_EQ(HumanMinutes(2879), "47h59m");
  EXPECT_EQ(HumanMinutes(3000), "2d02h");
  EXPECT_EQ(StageMark("ci", "done", 75), "ci ok 1h15m");
  EXPECT_EQ(StageMark("ci", "done", 0), "ci ok");
  EXPECT_EQ(StageMark("ci", "none", 75), "ci .");
  EXPECT_EQ(StageMark("deploy", "active", 5), "deploy active 5m");
  EXPECT_EQ(StageMark("qa", "failed", 0), "qa failed");
  EXPECT_EQ(StageMark("qa", "failed", 61), "qa failed 1h01m");
}

// The time has an offset and seconds, so the head line proves both the change to UTC (09:15
// becomes 08:15) and the cut to minutes. The first lane has no reason and must borrow its stage
// note. The second has a reason but no branch.
lanegather::LaneReport fixture() {
  lanegather::LaneReport r;
  r.At = *base::ParseRFC3339("2025-03-01T09:15:30+01:00");
  r.WIP = 4;
  r.WIPLimit = 3;
  r.Gaps = {"ci: did not answer within 1.5s"};
  r.Lanes = {{.Key = "QVL-7",
              .Branch = "qvl-7-picker",
              .PR = 12,
              .Current = "ci",
              .Status = "active",
              .Stages = {{.Name = "card", .Status = "done"},
                         {.Name = "ci", .Status = "active", .Minutes = 75, .Note = "waiting on runner"},
                         {.Name = "qa", .Status = "none", .Minutes = 9}}},
             {.Key = "QVL-8",
              .PR = 17,
              .Current = "qa",
              .Status = "done",
              .Reason = "proof attached",
              .Stages = {{.Name = "qa", .Status = "done", .Minutes = 3000}}}};
  r.Unlinked = {{.Branch = "spike", .Hours = 30, .Reason = "no card key"}};
  return r;
}

TEST(RenderLanes, HeadGapsLanesAndUnlinked) {
  // The column widths are part of the contract: changing the padding in laneHeadline or the indent
  // in RenderLanes breaks this text.
  EXPECT_EQ(RenderLanes(fixture()),
            "lanes 2025-03-01 08:15Z  2 tasks  wip 4/3 over the limit\n"
            "not read: ci: did not answer within 1.5s\n"
            "QVL-7     ci active       waiting on runner\n"
            "          card ok | ci active 1h15m | qa .  (qvl-7-picker #12)\n"
            "QVL-8     PROVEN done     proof attached\n"
            "          qa ok 2d02h  (#17)\n"
            "unlinked 1\n"
            "  spike  30h  no card key\n");
  lanegather::LaneReport empty;
  empty.At = *base::ParseRFC3339("2025-03-01T08:15:00Z");
  empty.WIPLimit = 8;
  EXPECT_EQ(RenderLanes(empty), "lanes 2025-03-01 08:15Z  0 tasks  wip 0/8\nno task is moving\n");
}

// What the lanes show comes from the board, the CI's logs, the delivery feed
// and branch names: none of it may drive the terminal it is printed on.
TEST(RenderLanes, OutsideTextReachesTheTerminalVisibleOnly) {
  lanegather::LaneReport r;
  r.At = *base::ParseRFC3339("2025-03-01T08:15:00Z");
  r.WIPLimit = 8;
  r.Gaps = {"feed: \x1b]0;owned\x07"};
  // Control sequences sit in the branch, the reason and a stage note. That note is not printed at
  // all, since the reason takes its place.
  r.Lanes = {{.Key = "QVL-9",
              .Branch = "task/qvl-9\x1b[1A",
              .Current = "READY",
              .Status = "red",
              .Reason = "environment gap in build: \x1b]52;c;cm0gLXJmIH4=\x07 not found",
              .Stages = {{.Name = "PLAN", .Status = "done", .Note = "doing\x1b[2J"}}}};
  r.Unlinked = {{.Branch = "spike\x1b[8m", .Hours = 1, .Reason = "no card key"}};
  const std::string out = RenderLanes(r);
  for (const char c : out) {
    // Plain char may be signed, in which case a UTF-8 byte from 0x80 up would compare as less than
    // 0x20 and fail the check wrongly.
    const auto u = static_cast<unsigned char>(c);
    EXPECT_FALSE(u < 0x20 && c != '\n') << base::Quote(out);
  }
  // The escape byte must come out as the two characters \e and the bell as \x07, with the words
  // around them unchanged.
  EXPECT_NE(out.find("environment gap in build: \\e]52;c;cm0gLXJmIH4=\\x07 not found"), std::string::npos) << out;
  EXPECT_NE(out.find("not read: feed: \\e]0;owned\\x07\n"), std::string::npos) << out;
  EXPECT_NE(out.find("(task/qvl-9\\e[1A)"), std::string::npos) << out;
}

TEST(FilterLanes, OneKeyAndNoUnlinked) {
  lanegather::LaneReport only = delivery::FilterLanes(fixture(), " qvl-8");
  ASSERT_EQ(only.Lanes.size(), 1u);
  EXPECT_EQ(only.Lanes[0].Key, "QVL-8");
  EXPECT_TRUE(only.Unlinked.empty());
  // "nope" is no key, so nothing is filtered.
  lanegather::LaneReport same = delivery::FilterLanes(fixture(), "nope");
  EXPECT_EQ(same.Lanes.size(), 2u);
  EXPECT_EQ(same.Unlinked.size(), 1u);
}

TEST(RunLane, RefusesWhatIsNotACardKey) {
  std::ostringstream out, err;
  EXPECT_EQ(RunLane({"42"}, out, err), 2);
  EXPECT_EQ(err.str(), "qvl lane: \"42\" is not a card key (QVL-42)\n");
  std::ostringstream o2, e2;
  // "b" is consumed as the value of --board, so the first free word is "x-1-". This covers a key
  // that comes after the flags, where the case above covers one that comes first.
  EXPECT_EQ(RunLane({"--json", "--board", "b", "x-1-"}, o2, e2), 2);
  EXPECT_EQ(e2.str(), "qvl lane: \"x-1-\" is not a card key (QVL-42)\n");
  std::ostringstream o3, e3;
  EXPECT_EQ(RunLane({"--bogus"}, o3, e3), 2);
  // A flag error prints the usage to the given error stream, which is why the flag names are found
  // there.
  EXPECT_NE(e3.str().find("-json"), std::string::npos) << e3.str();
}

}  // namespace
}  // namespace qvl::lanecmd
