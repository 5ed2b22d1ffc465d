/*
 * Checks the to-do text on its own first, then runs whole rebases in temporary repositories and
 * reads the outcome back from the log, the index and the merge state. The text tests need no
 * repository, since a plan is checked by form only and its hashes are not looked up. The conflict
 * test shows that a failed run leaves the rebase in progress for the caller to continue or abort.
 */
#include "runner/internal/git/gitops/rebase.hpp"

#include <gtest/gtest.h>

#include "platform/base/text.hpp"
#include "runner/internal/git/gitops/history.hpp"
#include "runner/internal/git/gitrepo/lookups.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

namespace qvl::gitops {
namespace {

const Context kReb = Context::Background();

TEST(RebasePlan, Refusals) {
  const std::string h = "abcd";
  // "abc" fails for its length, as four digits are the accepted minimum here, and "abcg" fails
  // because g is not a hex digit. "Pick" shows that case matters in actions. Each refusal must
  // also count as an input error, not just carry the right text.
  struct Case {
    std::vector<RebaseStep> plan;
    std::string message;
  } cases[] = {
      {{}, "a rebase plan needs at least one commit"},
      {{{h, "fixup", ""}}, "the first commit in the plan has nothing to squash into"},
      {{{h, "drop", ""}, {h, "drop", ""}}, "a plan cannot drop every commit"},
      {{{h, "Pick", ""}}, "unknown rebase action Pick"},
      {{{h, "edit", ""}}, "unknown rebase action edit"},
      {{{"abc", "pick", ""}}, "hash must be a commit hash"},
      {{{"abcg", "pick", ""}}, "hash must be a commit hash"},
      {{{h, "reword", "   "}}, "reword needs a new message"},
      {{{h, "reword", "two\nlines"}}, "a reworded message must be a single line"},
  };
  for (const auto& c : cases) {
    auto r = rebasePlan(c.plan);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_TRUE(isInputErr(r.error()));
  }
  // One reword step yields two lines, a pick and an exec that amends it. The apostrophe in "it's"
  // closes the quoted string, is escaped, and reopens it, so the shell passes the message on
  // unchanged.
  auto ok = rebasePlan({{"ABCD", "drop", ""}, {"1234", "squash", ""}, {"beef", "reword", "it's new"}});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "drop abcd\nsquash 1234\npick beef\nexec git commit --amend -m 'it'\\''s new'\n");
}

// Oldest first, so the result reads in the same order as the plan.
std::vector<std::string> subjects(const gittest::Repo& repo, const std::string& range) {
  return base::Split(repo.Git({"log", "--format=%s", "--reverse", range}), "\n");
}

TEST(RebaseInteractive, ReorderSquashRewordDrop) {
  gittest::Repo repo;
  repo.Identify();
  repo.Write("base.txt", "b\n");
  const std::string base_commit = repo.Commit("base");
  std::vector<std::string> c;
  for (const char* n : {"one", "two", "three", "four"}) {
    repo.Write(std::string(n) + ".txt", std::string(n) + "\n");
    c.push_back(repo.Commit(n));
  }
  // "three" moves to the front, "one" is reworded, "two" is folded into it and "four" is dropped.
  // That leaves two commits, yet two.txt is still tracked because squashing keeps the change; only
  // four.txt disappears.
  auto out = rebaseInteractive(kReb, repo.path(), base_commit,
                               {{c[2], "pick", ""}, {c[0], "reword", "first, it's reworded"}, {c[1], "squash", ""},
                                {c[3], "drop", ""}});
  ASSERT_TRUE(out.ok()) << out.error->Message() << "\n" << out.text;
  EXPECT_EQ(subjects(repo, base_commit + "..HEAD"), (std::vector<std::string>{"three", "first, it's reworded"}));
  EXPECT_EQ(repo.Git({"ls-files"}), "base.txt\none.txt\nthree.txt\ntwo.txt");
  EXPECT_EQ(gitrepo::mergeStateOf(kReb, repo.path()), "clean");

  // A base that reads as an option is refused before anything runs.
  auto dashed = rebaseInteractive(kReb, repo.path(), "--exec=touch x", {{c[0], "pick", ""}});
  ASSERT_FALSE(dashed.ok());
  EXPECT_TRUE(isInputErr(*dashed.error));
}

TEST(RebaseInteractive, StopsOnConflictAndAborts) {
  gittest::Repo repo;
  repo.Identify();
  repo.Write("f.txt", "0\n");
  const std::string base_commit = repo.Commit("base");
  // The line goes from 0 to 1 in the first commit and from 1 to 2 in the second. Picked first, the
  // second finds 0 where it expects 1, so git stops there.
  repo.Write("f.txt", "1\n");
  const std::string a = repo.Commit("a");
  repo.Write("f.txt", "2\n");
  const std::string b = repo.Commit("b");
  // Swapping two commits that change the same line conflicts.
  auto out = rebaseInteractive(kReb, repo.path(), base_commit, {{b, "pick", ""}, {a, "pick", ""}});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(gitrepo::mergeStateOf(kReb, repo.path()), "rebase");
  EXPECT_EQ(*gitrepo::conflictsOf(kReb, repo.path()), std::vector<std::string>{"f.txt"});
  // Aborting puts the branch back on its old tip, b, which shows that the stopped rebase lost
  // nothing.
  repo.Git({"rebase", "--abort"});
  EXPECT_EQ(gitrepo::mergeStateOf(kReb, repo.path()), "clean");
  EXPECT_EQ(repo.Git({"rev-parse", "HEAD"}), b);
}

}  // namespace
}  // namespace qvl::gitops
