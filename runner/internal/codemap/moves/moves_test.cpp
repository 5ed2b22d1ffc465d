/*
 * Checks the ranking at two levels. The first test passes hand-made commit lists straight to Over,
 * where counts and scores can be worked out on paper; the second goes through MovesWith on a
 * temporary git repository, so that real commits, a rename and a missing folder are covered too.
 */
#include "runner/internal/codemap/moves/moves.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

namespace qvl::moves {
namespace {

using V = std::vector<std::string>;

TEST(Moves, CountsSharedCommitsAndScores) {
  // a.ts in 4 commits, b.ts in 9, together in 3: score 3 / sqrt(36) = 0.5.
  std::vector<V> commits = {{"a.ts", "b.ts"}, {"a.ts", "b.ts"}, {"a.ts", "b.ts"}, {"a.ts", "once.ts"}};
  // These commits bring b.ts from 3 to 9, which lowers the score but leaves Together and Of alone.
  for (int i = 0; i < 6; ++i) commits.push_back({"b.ts"});
  auto c = Over(commits, {"a.ts"}, nullptr, 8);
  ASSERT_EQ(c.size(), 1u) << "a file that shared one commit is no companion";
  EXPECT_EQ(c[0].Path, "b.ts");
  EXPECT_EQ(c[0].Together, 3);
  EXPECT_EQ(c[0].Of, 4);
  EXPECT_DOUBLE_EQ(c[0].Score, 0.5);
  // No commit contains other.ts, so this filter shuts out b.ts and leaves nothing.
  std::set<std::string> only{"other.ts"};
  EXPECT_TRUE(Over(commits, {"a.ts"}, &only, 8).empty());
  EXPECT_TRUE(Over(commits, {"a.ts"}, nullptr, 0).empty());
  EXPECT_TRUE(Over(commits, {"a.ts", "b.ts"}, nullptr, 8).empty()) << "given files are never companions";
}

TEST(Moves, ReadsTheRealHistory) {
  testutil::TempDir repo("moves-");
  Context ctx;
  auto git = [&](const V& args) { gittest::RunGit(repo.path(), args); };
  git({"init", "-q"});
  // Each round writes a new number to both files, so each commit has a change in a.go and in b.go.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo.path(), "a.go"), std::to_string(i)));
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo.path(), "b.go"), std::to_string(i)));
    git({"add", "-A"});
    git({"commit", "-q", "-m", "c"});
  }
  auto c = MovesWith(ctx, repo.path(), {"a.go"}, nullptr, 5);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].Path, "b.go");
  EXPECT_EQ(c[0].Together, 3);
  // After a rename the whole past counts under the new name.
  git({"mv", "b.go", "c.go"});
  git({"commit", "-q", "-m", "rename"});
  // The rename commit does not touch a.go, so Together stays at 3.
  c = MovesWith(ctx, repo.path(), {"a.go"}, nullptr, 5);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].Path, "c.go");
  EXPECT_EQ(c[0].Together, 3);
  // A history that cannot be read gives an empty list, the same as having no companions.
  EXPECT_TRUE(MovesWith(ctx, "/nonexistent", {"a.go"}, nullptr, 5).empty());
}

}  // namespace
}  // namespace qvl::moves
