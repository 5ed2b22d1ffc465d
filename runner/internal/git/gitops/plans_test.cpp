/*
 * These tests build throwaway repositories and compare the argument lists or refusals that the
 * planners return with the expected ones, so the planned pulls, pushes and switches are never run.
 * Most start from a repository whose main tracks a bare origin, then add branches, tags or a
 * detached HEAD to reach the next case. A refusal arrives inside a successful result, so the tests
 * first assert the result and then look at its refusal; a failed result means bad input or an
 * error from git. The remaining tests cover the look at a file before a discarding switch, commits
 * limited to chosen paths, and the list of unpushed commits.
 */
#include "runner/internal/git/gitops/plans.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/descriptors.hpp"
#include "runner/internal/git/gitops/checkout.hpp"
#include "runner/internal/git/gitops/update.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

namespace qvl::gitops {
namespace {

const Context kPlan = Context::Background();
using Args = std::vector<std::string>;

// A repository with a bare remote "origin" that has main.
struct Remoted {
  gittest::Repo remote{true};
  gittest::Repo repo;
  Remoted() {
    repo.Write("a.txt", "1\n");
    repo.Commit("first");
    repo.Git({"remote", "add", "origin", remote.path()});
    // The -u records origin/main as the upstream of main, which is why plans for main can leave
    // out the remote and the branch.
    repo.Git({"push", "-q", "-u", "origin", "main"});
  }
};

TEST(Plans, PullModesAndRefusals) {
  Remoted r;
  // The last two rows are neither "merge" nor "rebase" and so fall back to fast-forward only, the
  // mode that can never create a merge commit or rewrite local ones.
  struct Case {
    std::string mode;
    Args args;
  } modes[] = {{"rebase", {"pull", "--rebase"}},
               {"merge", {"pull", "--no-rebase", "--no-edit"}},
               {"FF", {"pull", "--ff-only"}},
               {"", {"pull", "--ff-only"}}};
  for (const auto& m : modes) {
    auto p = pullPlan(kPlan, r.repo.path(), m.mode);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->refusal);
    EXPECT_EQ(p->args, m.args) << m.mode;
    EXPECT_EQ(p->upstream, "");
  }
  // A new branch the remote already has: named explicitly, upstream to set.
  r.repo.Git({"push", "-q", "origin", "main:refs/heads/feature"});
  // A branch started from local main gets no upstream by default, so a bare "git pull" would not
  // know what to fetch. The plan has to name the remote and branch itself.
  r.repo.Git({"checkout", "-q", "-b", "feature"});
  auto named = pullPlan(kPlan, r.repo.path(), "ff");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->args, (Args{"pull", "--ff-only", "origin", "feature"}));
  EXPECT_EQ(named->upstream, "origin/feature");
  // Now the remote has no branch of this name either, so nothing is left to pull. The refusal
  // leaves the arguments empty.
  r.repo.Git({"checkout", "-q", "-b", "lonely"});
  auto lonely = pullPlan(kPlan, r.repo.path(), "ff");
  ASSERT_TRUE(lonely && lonely->refusal);
  EXPECT_EQ(lonely->refusal->Code, "no_upstream");
  EXPECT_EQ(lonely->refusal->Msg, "origin has no branch \"lonely\" yet \u2014 Push will create it there.");
  EXPECT_TRUE(lonely->args.empty());
}

TEST(Plans, NoDefaultRemoteAndDetached) {
  gittest::Repo repo;
  const std::string head = repo.Commit("first");
  // Two remotes exist, but neither is called origin and no branch has an upstream, so no default
  // can be chosen and the answer is the same as for no remote at all. The paths need not exist,
  // because planning does not contact a remote.
  repo.Git({"remote", "add", "a", "/nowhere/a"});
  repo.Git({"remote", "add", "b", "/nowhere/b"});
  auto pull = pullPlan(kPlan, repo.path(), "ff");
  ASSERT_TRUE(pull && pull->refusal);
  EXPECT_EQ(pull->refusal->Code, "no_remote");
  EXPECT_EQ(pull->refusal->Msg, "This repo has no remote \u2014 nothing to pull from.");
  auto push = pushPlan(kPlan, repo.path(), false);
  ASSERT_TRUE(push && push->refusal);
  EXPECT_EQ(push->refusal->Msg, "This repo has no remote \u2014 add one before pushing.");
  auto to = pushPlanTo(kPlan, repo.path(), false, "", "");
  ASSERT_TRUE(to && to->refusal);
  EXPECT_EQ(to->refusal->Msg, "This repo has no remote. Add one before pushing.");
  // A remote given by name is looked up among the configured ones, so "c" gets its own message
  // instead of the one about a missing default.
  auto named = pushPlanTo(kPlan, repo.path(), false, "c", "");
  ASSERT_TRUE(named && named->refusal);
  EXPECT_EQ(named->refusal->Msg, "There is no remote named \"c\".");

  repo.Git({"checkout", "-q", "--detach"});
  const std::string short_head = repo.Git({"rev-parse", "--short", "HEAD"});
  // The unary plus turns each lambda into a plain function pointer, giving the list a single
  // element type. For the first two planners this repository still has no default remote, so
  // getting "detached_head" here shows that the HEAD check comes before the remote check. The
  // third names the existing remote "a" to get past that question.
  for (auto* fn : {+[](std::string_view d) { return pullPlan(kPlan, d, ""); },
                   +[](std::string_view d) { return pushPlan(kPlan, d, false); },
                   +[](std::string_view d) { return pushPlanTo(kPlan, d, false, "a", ""); }}) {
    auto p = fn(repo.path());
    ASSERT_TRUE(p && p->refusal);
    EXPECT_EQ(p->refusal->Code, "detached_head");
    EXPECT_TRUE(base::Contains(p->refusal->Msg, "HEAD is not on a branch (detached at " + short_head + ")"));
  }
}

TEST(Plans, PushForms) {
  Remoted r;
  auto plain = pushPlan(kPlan, r.repo.path(), false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->args, (Args{"push"}));
  // Without an upstream a bare push would fail under git's default settings, so the plan for this
  // branch names its target and records it with --set-upstream.
  r.repo.Git({"checkout", "-q", "-b", "new"});
  auto force = pushPlan(kPlan, r.repo.path(), true);
  ASSERT_TRUE(force);
  EXPECT_EQ(force->args, (Args{"push", "--force-with-lease", "--set-upstream", "origin", "new"}));
  // The target name differs from the current branch, hence HEAD as the source. The full
  // refs/heads/ form makes it plain that a branch is meant, although the remote has no "release"
  // yet.
  auto to = pushPlanTo(kPlan, r.repo.path(), false, "origin", "release");
  ASSERT_TRUE(to);
  EXPECT_EQ(to->args, (Args{"push", "--set-upstream", "origin", "HEAD:refs/heads/release"}));
}

TEST(Plans, Checkout) {
  Remoted r;
  r.repo.Git({"push", "-q", "origin", "main:refs/heads/feature"});
  r.repo.Git({"fetch", "-q", "origin"});
  r.repo.Git({"tag", "v1"});
  // At this point "feature" exists only as origin/feature. Asking for the remote name creates a
  // tracking branch explicitly, while the short name is left to git switch, which does the same by
  // its own guess. A tag needs --detach because git switch otherwise accepts only branches.
  struct Case {
    std::string ref;
    bool create;
    Args args;
  } cases[] = {
      {"topic", true, {"switch", "-c", "topic"}},
      {"main", false, {"switch", "main"}},
      {"origin/feature", false, {"switch", "-c", "feature", "--track", "origin/feature"}},
      {"feature", false, {"switch", "feature"}},
      {"v1", false, {"switch", "--detach", "v1"}},
  };
  for (const auto& c : cases) {
    auto p = checkoutPlan(kPlan, r.repo.path(), c.ref, c.create);
    ASSERT_TRUE(p) << c.ref;
    EXPECT_EQ(p->args, c.args) << c.ref;
  }
  // With a local "feature" in place, "switch -c feature" would fail because the name is taken, so
  // the same request now detaches at the remote's commit.
  r.repo.Git({"branch", "feature", "origin/feature"});
  auto existing = checkoutPlan(kPlan, r.repo.path(), "origin/feature", false);
  ASSERT_TRUE(existing);
  EXPECT_EQ(existing->args, (Args{"switch", "--detach", "origin/feature"}));
  auto unknown = checkoutPlan(kPlan, r.repo.path(), "nothing", false);
  ASSERT_TRUE(unknown && unknown->refusal);
  EXPECT_EQ(unknown->refusal->Code, "unknown_ref");
  EXPECT_EQ(unknown->refusal->Msg,
            "No branch, tag or commit named \"nothing\" \u2014 fetch first if it lives on the remote.");
  // A leading dash would be read by git as an option, so this is a failed result and not a planned
  // refusal.
  EXPECT_FALSE(checkoutPlan(kPlan, r.repo.path(), "--orphan", false));
}

// A repository git refuses to read (owned by another user) has its
// branches all the same: the plan fails with git's refusal, never calls
// the branch unknown.
TEST(Plans, CheckoutInARepositoryGitRefusesIsNoUnknownRef) {
  Remoted r;
  // While the repository is readable, both answers are real ones: yes for main and no for the
  // other name. They are the baseline for the failures expected below.
  auto main = branchExists(kPlan, r.repo.path(), "main");
  ASSERT_TRUE(main && *main);
  auto nothing = branchExists(kPlan, r.repo.path(), "nothing");
  ASSERT_TRUE(nothing && !*nothing);
  // Changing a file's owner normally takes elevated rights, so an ordinary account skips the rest.
  if (!r.repo.GiveToAnotherUser()) GTEST_SKIP() << "cannot give files to another user here";
  for (const char* ref : {"main", "nothing"}) {
    auto p = checkoutPlan(kPlan, r.repo.path(), ref, false);
    // The streamed text is evaluated only when the assertion fails, which is when p does hold a
    // plan, so reading through p there is valid.
    ASSERT_FALSE(p) << ref << ": " << (p->refusal ? p->refusal->Msg : base::Join(p->args, " "));
    EXPECT_TRUE(base::Contains(p.error().Message(), "dubious ownership")) << p.error().Message();
    auto exists = branchExists(kPlan, r.repo.path(), ref);
    ASSERT_FALSE(exists) << ref << ": answered " << *exists;
    EXPECT_TRUE(base::Contains(exists.error().Message(), "dubious ownership")) << exists.error().Message();
  }
}

// What a discarding switch keeps a copy of is looked at before anything is
// touched: a file that is gone or no file at all has nothing to keep, but a
// look that could not be made (no descriptor left) is no such answer, or
// the switch would overwrite that change with no copy made of it.
TEST(KeptCopy, ALookThatCouldNotBeMadeIsAFailureNotNothingToKeep) {
  gittest::Repo repo;
  repo.Write("sub/f.txt", "the person's work\n");
  ASSERT_EQ(::symlink("/etc", (repo.path() + "/out").c_str()), 0);
  ASSERT_EQ(::symlink("sub/f.txt", (repo.path() + "/link").c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(repo.path() + "/folder", 0755));
  // An empty size means there is nothing to keep. The file holds 18 bytes including its line feed.
  // For a symlink the size is the length of its target text: "sub/f.txt" gives 9 and "/etc" gives
  // 4. "out/passwd" has nothing to keep because its parent is a link that leads out of the
  // repository.
  struct Case {
    std::string rel;
    std::optional<int64_t> size;
  } cases[] = {
      {"sub/f.txt", 18}, {"gone.txt", std::nullopt}, {"gone/f.txt", std::nullopt},
      {"folder", std::nullopt}, {"out/passwd", std::nullopt}, {"link", 9},
      // A link is kept as a link, also one that points out of the copy.
      {"out", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto got = keptCopySize(repo.path(), c.rel);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.size);
  }
  // Taken only after the table has run, since those lookups need descriptors. The file asked for
  // next is the one that just answered 18, so only the shortage can change the result.
  testutil::NoFreeDescriptors full;
  ASSERT_TRUE(full.Full());
  auto got = keptCopySize(repo.path(), "sub/f.txt");
  EXPECT_FALSE(got) << "a file that could not be looked at counted as nothing to keep";
}

TEST(Plans, PlainBranch) {
  // Besides the pattern and revision characters, the list holds a leading dash, a space and the
  // empty name. The accepted name below shows that a slash and an inner dash are fine.
  for (const char* bad : {"a..b", "x:y", "-x", "a b", "a~1", "a^", "a?", "a*", "a[", "a\\b", ""}) {
    EXPECT_FALSE(plainBranch(bad)) << bad;
  }
  EXPECT_TRUE(plainBranch("feature/a-1"));
}

TEST(CommitOnly, CommitsOnlyTheGivenPaths) {
  gittest::Repo repo;
  repo.Identify();
  repo.Write("a.txt", "1\n");
  repo.Write("b.txt", "1\n");
  repo.Commit("first");
  repo.Write("a.txt", "2\n");
  repo.Write("b.txt", "2\n");
  // Only b.txt is staged, while a.txt is changed but not staged: the reverse of what the commit is
  // asked to take.
  repo.Git({"add", "b.txt"});
  // An empty path list is an error. Otherwise the call could end up committing the index, here
  // b.txt.
  EXPECT_FALSE(commitOnly(kPlan, repo.path(), "m", {}, false, "", ""));
  auto h = commitOnly(kPlan, repo.path(), "only a", {"a.txt"}, false, "", "");
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(repo.Git({"show", "--name-only", "--format=", "HEAD"}), "a.txt");
  EXPECT_EQ(repo.Git({"diff", "--cached", "--name-only"}), "b.txt");  // still staged, not committed
}

TEST(Outgoing, AheadNoneAndMissingTarget) {
  Remoted r;
  // Empty remote and branch names ask for the defaults, and main is level with origin/main, so the
  // list is empty. It must still be written to JSON as an array, not null.
  auto none = outgoingOf(kPlan, r.repo.path(), "", "", 200);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->Commits.empty());
  EXPECT_TRUE(none->TargetExists);
  EXPECT_TRUE(base::Contains(base::Marshal(ToJSON(*none)), "\"commits\":[]"));

  r.repo.Write("b.txt", "x\n");
  r.repo.Commit("ahead one");
  r.repo.Write("b.txt", "y\n");
  r.repo.Commit("ahead two");
  auto two = outgoingOf(kPlan, r.repo.path(), "", "", 200);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->Commits.size(), 2u);
  EXPECT_EQ(two->Commits[0].Msg, "ahead two");
  EXPECT_EQ(two->Upstream, "origin/main");
  EXPECT_EQ(two->Remote, "origin");
  EXPECT_EQ(two->Target, "main");

  // origin has no "topic", so there is no target branch to compare with. The three commits are the
  // two made on main plus the one below; "first" is left out because origin/main already holds it.
  r.repo.Git({"checkout", "-q", "-b", "topic"});
  r.repo.Commit("on topic");
  auto topic = outgoingOf(kPlan, r.repo.path(), "", "", 200);
  ASSERT_TRUE(topic);
  EXPECT_FALSE(topic->TargetExists);
  EXPECT_EQ(topic->Commits.size(), 3u);  // what no remote-tracking branch holds
  EXPECT_EQ(topic->Remotes, std::vector<std::string>{"origin"});
}

}  // namespace
}  // namespace qvl::gitops
