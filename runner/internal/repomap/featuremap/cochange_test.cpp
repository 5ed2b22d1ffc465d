/*
 * Checks co-change strengths on two levels: the parser alone, fed history texts built in memory,
 * and the whole path from a real git repository to a map of pairs. The table cases need no
 * repository, so limits and odd paths are tested there. The repository tests make commits through
 * the shell and look at what depends on git itself: the fewest commits needed, the history kept
 * per HEAD, and a folder that has no repository.
 */
#include <gtest/gtest.h>

#include "runner/internal/repomap/featuremap/featuremap.hpp"
#include "runner/internal/repomap/featuremap/internal.hpp"
#include "runner/internal/repomap/featuremap/testrepo_test.hpp"

namespace qvl::featuremap {
namespace {

using CoChangeTest = testing::RepoTest;

// Pads the number with 'a' on the left to 40 characters, all lower-case hex, because the parser
// takes only such a line as the start of a commit. So id(12) is 38 times 'a' and then "12".
std::string id(int n) {
  std::string s = std::to_string(n);
  return std::string(40 - s.size(), 'a') + s;
}

// A history text: one commit per list of paths, newest first as git prints it.
std::string history(const std::vector<std::vector<std::string>>& commits) {
  std::string out;
  int n = 0;
  for (const auto& files : commits) {
    out += id(++n) + "\n\n";
    for (const auto& f : files) out += f + "\n";
    out += "\n";
  }
  return out;
}

TEST(ParseCoChange, Cases) {
  std::vector<std::string> wide;
  for (int i = 0; i < 51; ++i) wide.push_back("w" + std::to_string(i) + ".ts");
  std::vector<std::string> fifty(wide.begin(), wide.begin() + 50);
  struct Case {
    std::string name;
    std::string text;
    std::map<Pair, double> want;
  } cases[] = {
      {"3 together, 4 and 5 alone: 3 / (4 + 5 - 3)",
       history({{"a.ts", "b.ts"}, {"a.ts", "b.ts"}, {"a.ts", "b.ts"}, {"a.ts"}, {"b.ts"}, {"b.ts"}}),
       {{Pair::Of("a.ts", "b.ts"), 0.5}}},
      {"once together is nothing", history({{"a.ts", "b.ts"}, {"a.ts"}}), {}},
      {"a path twice in a commit counts once",
       history({{"a.ts", "b.ts", "a.ts"}, {"a.ts", "b.ts"}}), {{Pair::Of("a.ts", "b.ts"), 1.0}}},
      {"51 files ignore the commit wholly",
       [&] {
         auto w = wide;
         w.insert(w.begin(), {"a.ts", "b.ts"});
         // The insert makes 53 paths and the resize cuts them back to 51, so a.ts and b.ts stay
         // in, at the front. Both commits are then one file over the limit of 50, and the pair
         // must not appear although it changed together twice.
         w.resize(51);
         return history({w, w, {"a.ts"}});
       }(),
       {}},
      {"50 files count", history({fifty, fifty}), {{Pair::Of("w0.ts", "w1.ts"), 1.0}}},
      {"unknown and quoted paths take no part",
       history({{"a.ts", "old.ts", "\"caf\\303\\251.ts\""}, {"a.ts", "old.ts", "\"caf\\303\\251.ts\""}}), {}},
      {"carriage returns are stripped", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1\r\na.ts\r\nb.ts\r\n"
                                        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa2\r\na.ts\r\nb.ts\r\n",
       {{Pair::Of("a.ts", "b.ts"), 1.0}}},
  };
  // old.ts and the quoted path are left out on purpose: in their case a.ts is then the one known
  // path of each commit and has no partner.
  const std::set<std::string> known = [&] {
    std::set<std::string> k(wide.begin(), wide.end());
    k.insert({"a.ts", "b.ts"});
    return k;
  }();
  for (const auto& c : cases) {
    auto got = detail::parseCoChange(c.text, &known, 50);
    if (c.name == "50 files count") {
      // Fifty files pair up into 50 * 49 / 2 = 1225 entries, so this case checks the count and one
      // sample instead of the full map.
      EXPECT_EQ(got.size(), 50u * 49u / 2u) << c.name;
      EXPECT_EQ(got[Pair::Of("w0.ts", "w1.ts")], 1.0) << c.name;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  // Without a known set every path takes part.
  EXPECT_EQ(detail::parseCoChange(history({{"x", "y"}, {"x", "y"}}), nullptr, 50).size(), 1u);
}

// `n` commits that each change a.ts and b.ts, one of 51 files at the end.
void commits(CoChangeTest& t, int n) {
  // The counter restarts at 1 on each call, so the first commit needs other content on disk: after
  // 49 commits a call for one more turns "49" into "1". Two calls for one commit in a row would
  // leave git nothing to commit.
  t.sh("i=0; while [ $i -lt " + std::to_string(n) +
       " ]; do i=$((i+1)); echo $i > a.ts; echo $i > b.ts; git add -A; git commit -qm c$i; done");
}

TEST_F(CoChangeTest, CountsOnlyFromTheFewestCommitsUpAndReadsTheHistoryOncePerHead) {
  gitInit();
  commits(*this, 49);
  const std::vector<File> files = {{"a.ts", "ts"}, {"b.ts", "ts"}};
  auto none = CoChange(Context::Background(), root_, files, 50, 50);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  commits(*this, 1);
  auto some = CoChange(Context::Background(), root_, files, 50, 50);
  ASSERT_TRUE(some);
  EXPECT_EQ(*some, (std::map<Pair, double>{{Pair::Of("a.ts", "b.ts"), 1.0}}));

  // The counter is shared by the whole process, so the test compares it with an earlier reading
  // and not with a fixed number.
  const uint64_t reads = detail::historyReads();
  auto again = CoChange(Context::Background(), root_, files, 50, 50);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *some);
  EXPECT_EQ(detail::historyReads(), reads);  // same HEAD: no git log

  // A new HEAD reads the history again, and a commit of 51 files (a.ts
  // among them) is skipped: counted, it would make the strength 50 / 51.
  sh("i=0; while [ $i -lt 50 ]; do i=$((i+1)); echo x > f$i.ts; done; echo y > a.ts; "
     "git add -A; git commit -qm wide");
  auto after = CoChange(Context::Background(), root_, files, 50, 50);
  ASSERT_TRUE(after);
  EXPECT_EQ(detail::historyReads(), reads + 1);
  EXPECT_EQ(*after, *some);
}

// A file called "HEAD" in the working tree leaves the history counted.
TEST_F(CoChangeTest, AFileCalledHEADLeavesTheHistoryCounted) {
  gitInit();
  write("HEAD", "a file\n");
  commits(*this, 50);
  auto some = CoChange(Context::Background(), root_, {{"a.ts", "ts"}, {"b.ts", "ts"}}, 50, 50);
  ASSERT_TRUE(some);
  EXPECT_EQ(*some, (std::map<Pair, double>{{Pair::Of("a.ts", "b.ts"), 1.0}}));
}

TEST_F(CoChangeTest, NoRepositoryGivesNothing) {
  write("a.ts", "x");
  // The fewest commits are 0 here, so the empty result comes from git failing outside a repository
  // and not from the threshold. That failure is reported as an empty map, not as an error.
  auto r = CoChange(Context::Background(), root_, {{"a.ts", "ts"}}, 0, 50);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

}  // namespace
}  // namespace qvl::featuremap
