/*
 * Checks how lines and drives become seeds, with fixed times passed in so that results do not
 * depend on the clock. The cases cover the hash, the trimming and merging of owner lines, the size
 * of a batch, and the order and threshold of drives.
 */
#include "runner/internal/night/nightshift/seeds.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/base/text.hpp"

namespace qvl::nightshift {
namespace {

const base::Time kNow = base::Time::FromUnixMilli(1'773'000'000'000);

TEST(NightSeeds, FNV1a32) {
  EXPECT_EQ(FNV1a32("abc"), "1a47e90b");
  // With no bytes to mix in, the result is the hash's starting value.
  EXPECT_EQ(FNV1a32(""), "811c9dc5");
  EXPECT_EQ(FNV1a32("a"), "e40c292c");
}

TEST(NightSeeds, OwnerLinesComeFirstTrimmedAndOnce) {
  base::Time early = base::Time::FromUnixMilli(1000);
  base::Time late = base::Time::FromUnixMilli(2000);
  // Three lines give one seed: the first is trimmed, the blank one is dropped, and the third
  // equals the first after trimming. The drive adds the second seed. The n of 0 stands for the
  // default of 5.
  auto seeds = SeedsForNight({{"red-tests", 0.9, "TestLogin", {}, {}}},
                             {{"  look at the shell picker \n", early}, {"   ", late}, {"look at the shell picker", late}},
                             kNow, 0);
  ASSERT_EQ(seeds.size(), 2u);
  const Seed& s = seeds[0];
  EXPECT_EQ(s.Goal, "look at the shell picker");
  EXPECT_EQ(s.Source, "owner line: look at the shell picker");
  EXPECT_EQ(s.ID, "manual:" + FNV1a32("manual\nlook at the shell picker\nowner line: look at the shell picker"));
  EXPECT_EQ(s.Origin, "manual");
  EXPECT_EQ(s.Benefit, "the owner asked for it");
  EXPECT_EQ(s.LossLimit, (std::vector<std::string>{"worktree only", "no core/, migrations, infra/, secrets"}));
  EXPECT_EQ(s.Check, "tests green in the worktree and qvl verify");
  EXPECT_EQ(s.At, 1000);  // the first of the two equal lines
  EXPECT_EQ(seeds[1].Origin, "red-tests");
  // A drive's seed is stamped with the time passed in, not with the drive's own At, which is empty
  // here.
  EXPECT_EQ(seeds[1].At, kNow.UnixMilli());
}

TEST(NightSeeds, BatchLimit) {
  std::vector<OwnerLine> seven;
  for (int i = 0; i < 7; ++i) seven.push_back({"line " + std::to_string(i), kNow});
  std::vector<Drive> drive = {{"stall", 1.0, "x", {}, {}}};
  for (int n : {0, -3, 5}) {
    // Five of the seven lines fill the batch, so even a drive of full strength finds no place.
    auto seeds = SeedsForNight(drive, seven, kNow, n);
    ASSERT_EQ(seeds.size(), 5u) << n;
    EXPECT_EQ(seeds[4].Goal, "line 4");
  }
  // 7 lines and 1 drive make 8, below the limit of 9.
  EXPECT_EQ(SeedsForNight(drive, seven, kNow, 9).size(), 8u);
}

TEST(NightSeeds, DrivesByStrengthRankAndSourceAboveTheThreshold) {
  std::vector<Drive> drives = {
      {"stall", 0.8, "build", {}, {}},         {"red-tests", 0.8, "TestB", {}, {}},
      {"mystery", 0.8, "a new thing", {}, {}}, {"red-tests", 0.8, "TestA", {}, {}},
      {"open-question", 0.59, "why", {}, {}},  {"later-phrase", 0.6, "tidy up", {}, {}},
      {"untouched-open", 0.85, "the issue", {}, ""},
      {"debt-near-edit", 1.0, "parser debt", {}, {}},
      {"untouched-open", 0.7, "src", {}, "PR 12"},
  };
  auto sorted = SortDrives(drives);
  EXPECT_EQ(drives[0].Kind, "stall");  // the input stays as it was
  auto seeds = SeedsForNight(drives, {}, kNow, 20);
  std::vector<std::string> goals;
  for (const auto& s : seeds) goals.push_back(s.Goal);
  // Nine drives give eight seeds: 1.0, then 0.85, then four at 0.8, then 0.7 and 0.6, which just
  // reaches the threshold, while 0.59 is left out. Among the four at 0.8 the unknown kind leads,
  // the two red-tests follow by source, and stall has the last rank.
  EXPECT_EQ(goals, (std::vector<std::string>{
                       "pay down the parser debt",
                       "find out what is wanted from the issue",
                       "a new thing",
                       "make the tests green again (TestA)",
                       "make the tests green again (TestB)",
                       "unstick: build",
                       "find out what is wanted from PR 12",
                       "do what was asked: tidy up",
                   }));
  EXPECT_EQ(seeds[0].Benefit, "quiets a debt-near-edit drive at 1.00");
  EXPECT_EQ(seeds[1].Benefit, "quiets a untouched-open drive at 0.85");
  EXPECT_EQ(seeds[3].ID, "red-tests:" + FNV1a32("red-tests\nmake the tests green again (TestA)\nTestA"));
  EXPECT_EQ(seeds[3].Source, "TestA");
  // The same drive seen twice is one seed.
  EXPECT_EQ(SeedsForNight({drives[1], drives[1]}, {}, kNow, 5).size(), 1u);
  // A strength that is no number never becomes a seed nor upsets the order.
  auto odd = SeedsForNight({{"stall", std::nan(""), "n", {}, {}}, {"stall", 0.7, "m", {}, {}}}, {}, kNow, 5);
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].Source, "m");
}

}  // namespace
}  // namespace qvl::nightshift
