/*
 * Checks the blocked answers from both sides: hand-made locks and samples of git's text for the
 * classifier, and real repositories driven into a stale lock, a stopped rebase and leftover
 * conflicts for the preflight. Messages and choices are compared in full, since they reach the
 * client as they are. The preflight test is one chain of steps on a single repository, so the
 * order of its git commands matters.
 */
#include "runner/internal/git/gitops/blocked.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gitrepo/repo.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

namespace qvl::gitops {
namespace {

const Context kBlk = Context::Background();

// Ages 10 and 11 sit on either side of the limit for clear_lock. The two locks of 3600 seconds
// show that age alone is not enough: a running git, or a process check that failed, withholds the
// choice.
TEST(Blocked, LockOptionsAtTheBoundary) {
  struct Case {
    int64_t age;
    bool running, failed;
    std::vector<std::string> options;
  } cases[] = {
      {10, false, false, {"retry", "cancel"}},
      {11, false, false, {"clear_lock", "retry", "cancel"}},
      {3600, true, false, {"retry", "cancel"}},
      {3600, false, true, {"retry", "cancel"}},
  };
  for (const auto& c : cases) {
    gitrepo::LockInfo l{
        .Path = ".git/index.lock", .AgeSec = c.age, .GitProcessRunning = c.running, .ProcessCheckFailed = c.failed};
    gitBlocked b = lockBlocked("main", l);
    EXPECT_EQ(b.Options, c.options) << c.age;
    EXPECT_EQ(b.Reason, "index_lock");
  }
  gitBlocked b = lockBlocked("main", gitrepo::LockInfo{.Path = ".git/index.lock",
                                                       .AgeSec = 11,
                                                       .GitProcessRunning = false,
                                                       .ProcessCheckFailed = false});
  EXPECT_EQ(b.Message, "Git is locked by .git/index.lock (11 seconds old, no git process running)");
}

// The first sample holds the phrases of both overwrite classes, so it fails if the check for
// changed files is moved ahead of the one for untracked files. Its second name is in git's octal
// quoting and must come out as UTF-8. In the last sample no lock exists on disk, so the path is
// taken from the text and the age is 0.
TEST(Blocked, CheckoutOutputClasses) {
  gittest::Repo repo;
  repo.Commit("first");
  struct Case {
    std::string output, reason;
    std::vector<std::string> files;
    std::string message;
    std::vector<std::string> options;
  } cases[] = {
      {"error: The following untracked working tree files would be overwritten by checkout:\n\ta.txt\n\t\"b\\303\\251.txt\"\n"
       "Please move or remove them before you switch branches.\nwould be overwritten by checkout",
       "untracked_overwrite", {"a.txt", "b\xc3\xa9.txt"}, "2 untracked files would be overwritten by dev",
       {"stash", "discard", "cancel"}},
      {"error: Your local changes to the following files would be overwritten by checkout:\n\tx.go\n",
       "dirty_conflict", {"x.go"}, "1 file you changed would be overwritten by dev",
       {"stash", "carry", "discard", "cancel"}},
      {"fatal: 'dev' is already checked out at '/src/wt'\n", "checked_out_elsewhere", {},
       "dev is already checked out in another worktree at /src/wt", {"open_worktree", "cancel"}},
      {"fatal: invalid reference: dev\n", "unknown_ref", {},
       "No branch, tag or commit named \"dev\". Fetch first if it lives on the remote.", {"fetch", "cancel"}},
      {"fatal: Unable to create '" + repo.path() + "/.git/index.lock': File exists.\n", "index_lock", {},
       "Git is locked by .git/index.lock (0 seconds old, no git process running)", {"retry", "cancel"}},
  };
  for (const auto& c : cases) {
    auto b = classifyCheckoutOutput(kBlk, repo.path(), "dev", c.output);
    ASSERT_TRUE(b) << c.reason;
    EXPECT_EQ(b->Reason, c.reason);
    EXPECT_EQ(b->Files, c.files) << c.reason;
    EXPECT_EQ(b->Message, c.message) << c.reason;
    EXPECT_EQ(b->Options, c.options) << c.reason;
  }
  // An unknown message must give no answer instead of the nearest class.
  EXPECT_FALSE(classifyCheckoutOutput(kBlk, repo.path(), "dev", "fatal: something else\n"));
}

TEST(Blocked, Preflight) {
  using namespace std::chrono_literals;
  gittest::Repo repo;
  repo.Write("f.txt", "base\n");
  repo.Commit("base");
  // The plain case: a repository at rest gives neither a block nor a note.
  auto [note, none] = preflightBlocked(kBlk, repo.path(), "main", "switching to main");
  EXPECT_FALSE(none);
  EXPECT_TRUE(note.empty());

  // A stale lock is removed, and said so.
  const std::string lock = repo.path() + "/.git/index.lock";
  ASSERT_TRUE(base::WriteFileAtomic(lock, "", 0644));
  // A fresh lock would block the move; set back 600 seconds, and with no git running, it counts as
  // left over and is removed.
  ASSERT_TRUE(testutil::AgeFile(lock, std::chrono::seconds(600)));
  auto [cleared, still] = preflightBlocked(kBlk, repo.path(), "main", "updating");
  EXPECT_FALSE(still);
  EXPECT_EQ(cleared, "Removed a leftover .git/index.lock (10 minutes old, no git was running).");

  // A rebase stopped at a conflict.
  repo.Diverge("f.txt");
  repo.Git({"checkout", "-q", "side"});
  // The rebase is meant to stop at the conflict, so a failing exit is expected here.
  repo.Git({"rebase", "main"}, false);
  auto [n2, rebase] = preflightBlocked(kBlk, repo.path(), "main", "switching to main");
  ASSERT_TRUE(rebase);
  EXPECT_EQ(rebase->Reason, "operation_in_progress");
  EXPECT_EQ(rebase->State, "rebase");
  EXPECT_EQ(rebase->Message, "A rebase is in progress. Finish or abort it before switching to main");
  // Clears the operation, as the merge below needs a repository with none under way.
  repo.Git({"rebase", "--abort"});

  // Conflicts left with no operation under way.
  repo.Git({"merge", "main"}, false);
  // The index still holds the unmerged file, but without MERGE_HEAD the merge no longer shows as
  // under way. That is the way into the "unmerged" answer; with the marker in place the merge
  // itself would be reported.
  ASSERT_TRUE(base::Remove(repo.path() + "/.git/MERGE_HEAD"));
  auto [n3, unmerged] = preflightBlocked(kBlk, repo.path(), "main", "updating");
  ASSERT_TRUE(unmerged);
  EXPECT_EQ(unmerged->Reason, "unmerged");
  EXPECT_EQ(unmerged->Message, "1 file still has unresolved conflicts. Resolve them before updating");
  EXPECT_EQ(unmerged->Files, std::vector<std::string>{"f.txt"});
}

TEST(Blocked, BodyShapeAndHelpers) {
  gitBlocked b;
  b.Reason = "unknown_ref";
  b.Message = "m";
  b.Ref = "r";
  b.Options = {"fetch", "cancel"};
  // The exact text pins the key order, the nulls for lock and worktree, and the absence of "state"
  // and "commits" for this reason.
  EXPECT_EQ(base::Marshal(b.body("checkout_blocked")),
            "{\"error\":\"checkout_blocked\",\"reason\":\"unknown_ref\",\"message\":\"m\",\"ref\":\"r\",\"files\":[],"
            "\"lock\":null,\"options\":[\"fetch\",\"cancel\"],\"worktreePath\":null}");
  b.Reason = "detached_orphans";
  // The count appears even at 0, because the reason decides and not the number.
  EXPECT_TRUE(base::Contains(base::Marshal(b.body("x")), "\"commits\":0"));
  EXPECT_EQ(lastQuoted("fatal: 'dev' is already checked out at '/a b/c'"), "/a b/c");
  // One quote has no partner and gives nothing; the case below puts it at position 0, where a step
  // back would wrap round.
  EXPECT_EQ(lastQuoted("only ' one"), "");
  EXPECT_EQ(lastQuoted("'"), "");
  EXPECT_EQ(lockPathFromOutput("/x", "no phrase"), ".git/index.lock");
  // The phrase is there but the closing quote is not, so the default name is used instead of a
  // cut-off path.
  EXPECT_EQ(lockPathFromOutput("/x", "Unable to create '/elsewhere/.git/index.lock"), ".git/index.lock");
}

}  // namespace
}  // namespace qvl::gitops
