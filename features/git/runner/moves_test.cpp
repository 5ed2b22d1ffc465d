// The routes that move a working copy or a branch, over a real repository
// with a local bare remote: the smart checkout with each strategy and
// blocked reason, the update of a branch that is not checked out, and the
// project update with its ways out of a diverged branch. Each failure path
// is checked for what it kept of the person's work.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

#include "features/git/runner/git.hpp"
#include "features/git/runner/repo_port.hpp"
#include "features/git/runner/test_support.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "runner/internal/forge/githttp/githttp.hpp"
#include "runner/internal/git/gitops/checkout.hpp"
#include "runner/internal/git/gitrepo/repo.hpp"
#include "runner/internal/git/gittest/gittest.hpp"
#include "platform/runnerkit/busy.hpp"

namespace qvl::features::git {
namespace {

using base::Json;
using namespace std::chrono_literals;

// The feature over its test repository, with upstream work made elsewhere.
struct Moves : TestRepo {
  using TestRepo::TestRepo;
  // A clone of the remote that runs `fn` in its folder and pushes.
  template <class Fn>
  void elsewhere(Fn fn) {
    // The folder is removed before and after use, so one test can call this several times under
    // the same name.
    const std::string other = repo.Beside("other");
    (void)base::RemoveAll(other);
    // The clone starts at the remote's present state and knows nothing of local commits in `repo`;
    // that is how the tests get diverged branches.
    gittest::RunGit(repo.Beside(""), {"clone", "-q", remote.path(), other});
    // A clone does not take over the source's configuration, so it is given an identity for its
    // commits.
    gittest::RunGit(other, {"config", "user.name", "Other"});
    gittest::RunGit(other, {"config", "user.email", "other@example.com"});
    // The push is left to `fn`: commits it does not push vanish with the clone.
    fn(other);
    (void)base::RemoveAll(other);
  }
  // `n` commits of new files on main upstream.
  void upstreamCommits(int n, const std::string& tag = "up") {
    elsewhere([&](const std::string& other) {
      // With n = 2 and the default tag this makes commits "up0" and "up1", each adding a file of
      // that name with ".txt". A second call in one test needs another tag, because the same files
      // with the same text would leave git nothing to commit.
      for (int i = 0; i < n; ++i) {
        EXPECT_TRUE(base::WriteFileAtomic(other + "/" + tag + std::to_string(i) + ".txt", "u\n", 0644));
        gittest::RunGit(other, {"add", "-A"});
        gittest::RunGit(other, {"commit", "-q", "-m", tag + std::to_string(i)});
      }
      // One push after the loop, so the commits reach the remote together.
      gittest::RunGit(other, {"push", "-q", "origin", "main"});
    });
  }
  std::string read(const std::string& rel) const {
    // A missing file gives a marker text, so a comparison fails with a readable value.
    auto t = base::ReadFile(base::Join(repo.path(), rel));
    return t ? *t : "<missing>";
  }
  std::string head() const { return repo.Git({"rev-parse", "HEAD"}); }
};

// Uses `lstat`, so a symbolic link is judged itself and not its target. The mask keeps only the
// permission bits, and a path that cannot be read gives 0, which matches none of the modes
// expected here.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// ---- checkout ----

TEST(GitCheckout, CleanSwitchAndRefusedInput) {
  Moves m;
  // The branch points at the current commit, so the switch has no file to change and nothing to
  // block it.
  m.repo.Git({"branch", "other"});
  auto ok = m.Post("checkout", R"({"ref":"other"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.raw, "{\"current\":\"other\",\"stashed\":null,\"carried\":false,\"conflicts\":[],\"discardedTo\":null}\n");
  // Read before the refused requests, so it counts the one successful switch.
  EXPECT_EQ(m.kicks.load(), 1);
  // The last two cases differ only in the strategy. Without one, an unknown ref is the error
  // itself; with "none" the error is "checkout_blocked" and the cause moves to the reason. Clients
  // that name a strategy thus get one error code for blocked switches.
  struct Case {
    std::string body;
    int code;
    std::string error, reason, message;
  } cases[] = {
      {"not json", 400, "bad_request", "", "invalid JSON body"},
      {R"({"ref":"-x"})", 400, "bad_request", "", "ref must be a plain git ref (no leading dash, no whitespace)"},
      {R"({"ref":"main","strategy":"discard"})", 400, "bad_request", "",
       "discard needs confirm:true: it throws away local changes"},
      {R"({"ref":"main","strategy":"keep"})", 400, "bad_request", "", "strategy must be none, stash, carry or discard"},
      {R"({"ref":"nowhere"})", 409, "unknown_ref", "unknown_ref",
       "No branch, tag or commit named \"nowhere\". Fetch first if it lives on the remote."},
      {R"({"ref":"nowhere","strategy":"none"})", 409, "checkout_blocked", "unknown_ref",
       "No branch, tag or commit named \"nowhere\". Fetch first if it lives on the remote."},
  };
  for (const auto& c : cases) {
    auto a = m.Post("checkout", c.body);
    EXPECT_EQ(a.status, c.code) << c.body << " " << a.raw;
    EXPECT_EQ(a.str("error"), c.error) << c.body;
    EXPECT_EQ(a.str("reason"), c.reason) << c.body;
    EXPECT_EQ(a.str("message"), c.message) << c.body;
  }
  // None of the refused requests may have moved the branch chosen at the start.
  EXPECT_EQ(m.repo.Git({"branch", "--show-current"}), "other");
}

// A branch "other" whose f.txt differs from main's, and a local change of
// f.txt on main that the switch would overwrite.
void dirtyAgainstOther(Moves& m) {
  // The order matters: "theirs" is committed on the new branch, and "mine" is written only after
  // the return to main, so that it stays uncommitted. The branch is created here, so a test can
  // call this only once per repository.
  m.repo.Git({"switch", "-q", "-c", "other"});
  m.repo.Write("f.txt", "theirs\n");
  m.repo.Commit("other side");
  m.repo.Git({"switch", "-q", "main"});
  m.repo.Write("f.txt", "mine\n");
}

TEST(GitCheckout, DirtyConflictThenStashKeepsTheChangesInANamedEntry) {
  Moves m;
  dirtyAgainstOther(m);
  // A request without a strategy only asks; the refusal lists the ways on.
  auto blocked = m.Post("checkout", R"({"ref":"other"})");
  ASSERT_EQ(blocked.status, 409) << blocked.raw;
  EXPECT_EQ(blocked.str("error"), "checkout_blocked");
  EXPECT_EQ(blocked.str("reason"), "dirty_conflict");
  EXPECT_EQ(blocked.list("files"), std::vector<std::string>{"f.txt"});
  EXPECT_EQ(blocked.list("options"), (std::vector<std::string>{"stash", "carry", "discard", "cancel"}));
  // The refused attempt must leave the edit in the working copy.
  EXPECT_EQ(m.read("f.txt"), "mine\n");

  auto stashed = m.Post("checkout", R"({"ref":"other","strategy":"stash"})");
  ASSERT_EQ(stashed.status, 200) << stashed.raw;
  EXPECT_EQ(stashed.str("current"), "other");
  EXPECT_EQ(stashed.str("stashed"), "stash@{0}");
  EXPECT_EQ(m.read("f.txt"), "theirs\n");
  // Git puts "On main: " in front of a stash message, so the entry names both the branch left and
  // the target.
  EXPECT_EQ(m.repo.Git({"stash", "list", "--format=%s"}), "On main: Quorvel: before switching to other");
  // The `Git` helper's output comes without the final newline, unlike `read`, which returns the
  // file as it is.
  EXPECT_EQ(m.repo.Git({"show", "stash@{0}:f.txt"}), "mine");
}

TEST(GitCheckout, CarryBringsChangesAlongOrLeavesThemInTheStash) {
  Moves m;
  // "quiet" is at the same commit as main, so the changes can come back without a clash.
  m.repo.Git({"branch", "quiet"});
  m.repo.Write("f.txt", "carried\n");
  // Carrying has to include untracked files, not just edits of tracked ones.
  m.repo.Write("new.txt", "untracked\n");
  auto carried = m.Post("checkout", R"({"ref":"quiet","strategy":"carry"})");
  ASSERT_EQ(carried.status, 200) << carried.raw;
  EXPECT_EQ(carried.body["carried"].as_bool(), true);
  EXPECT_TRUE(carried.body["stashed"].is_null());
  EXPECT_EQ(m.read("f.txt"), "carried\n");
  EXPECT_EQ(m.read("new.txt"), "untracked\n");
  // After a carry that worked, no stash entry may be left over.
  EXPECT_EQ(m.repo.Git({"stash", "list"}), "");

  // Back on main with a change that clashes with other's f.txt.
  m.repo.Git({"switch", "-q", "--discard-changes", "main"});
  (void)base::Remove(base::Join(m.repo.path(), "new.txt"));
  // The switch above resets tracked files only, which is why new.txt was removed separately before
  // this setup.
  dirtyAgainstOther(m);
  auto clash = m.Post("checkout", R"({"ref":"other","strategy":"carry"})");
  // A clash is still a 200, because the branch did change. What failed is bringing the edits back,
  // told by `carried` being false and by the list of conflicts.
  ASSERT_EQ(clash.status, 200) << clash.raw;
  EXPECT_EQ(clash.body["carried"].as_bool(), false);
  EXPECT_EQ(clash.list("conflicts"), std::vector<std::string>{"f.txt"});
  // The entry survives the clash, so the full edit can be recovered whatever happens to the
  // conflicted file.
  EXPECT_EQ(clash.str("stashed"), "stash@{0}");
  EXPECT_EQ(m.repo.Git({"show", "stash@{0}:f.txt"}), "mine");
  // The conflict left behind blocks the next move until it is resolved.
  auto next = m.Post("checkout", R"({"ref":"main","strategy":"stash"})");
  // Even the stash strategy is refused now, and the options no longer offer it: the conflict has
  // to be dealt with first.
  EXPECT_EQ(next.status, 409) << next.raw;
  EXPECT_EQ(next.str("reason"), "unmerged");
  EXPECT_EQ(next.list("files"), std::vector<std::string>{"f.txt"});
  EXPECT_EQ(next.list("options"), (std::vector<std::string>{"open_conflicts", "cancel"}));
  EXPECT_EQ(m.repo.Git({"branch", "--show-current"}), "other");
}

TEST(GitCheckout, DiscardSetsAsideEveryFileItCouldOverwriteWithItsMode) {
  Moves m;
  // other tracks run.sh, which main's working copy has as an untracked file.
  m.repo.Git({"switch", "-q", "-c", "other"});
  m.repo.Write("f.txt", "theirs\n");
  // Tracked on this branch only, so the switch back removes it and the copy written on main later
  // is untracked.
  m.repo.Write("run.sh", "theirs\n");
  m.repo.Commit("other side");
  m.repo.Git({"switch", "-q", "main"});
  m.repo.Write("f.txt", "mine\n");
  m.repo.Write("run.sh", "#!/bin/sh\nmine\n");
  // The modes 0755 here and 0640 below are set explicitly, so a copy made with a default mode
  // would show.
  ASSERT_EQ(::chmod(base::Join(m.repo.path(), "run.sh").c_str(), 0755), 0);
  m.repo.Write("notes/keep.txt", "untracked and unrelated\n");
  ASSERT_EQ(::chmod(base::Join(m.repo.path(), "notes/keep.txt").c_str(), 0640), 0);

  auto blocked = m.Post("checkout", R"({"ref":"other"})");
  ASSERT_EQ(blocked.status, 409) << blocked.raw;
  // Two obstacles exist, an edited tracked file and an untracked one in the way. The untracked one
  // decides the reason, and "carry" is then missing from the options.
  EXPECT_EQ(blocked.str("reason"), "untracked_overwrite");
  // git lists the changed file under its own heading in the same answer.
  EXPECT_EQ(blocked.list("files"), (std::vector<std::string>{"f.txt", "run.sh"}));
  EXPECT_EQ(blocked.list("options"), (std::vector<std::string>{"stash", "discard", "cancel"}));
  // Discard works only with `confirm`; the refusal without it is tested above.
  auto done = m.Post("checkout", R"({"ref":"other","strategy":"discard","confirm":true})");
  ASSERT_EQ(done.status, 200) << done.raw;
  EXPECT_EQ(done.str("current"), "other");
  // The path is relative to the working copy, so it is joined before use. Lying under .git, the
  // kept files do not appear as untracked.
  const std::string shown = done.str("discardedTo");
  ASSERT_TRUE(shown.starts_with(".git/quorvel/discarded/")) << shown;
  const std::string kept = base::Join(m.repo.path(), shown);
  // The overwritten untracked file was moved, the changed one copied, and
  // the unrelated untracked one copied as well, each with its mode.
  auto content = [](const std::string& p) {
    // Does the work of `Moves::read` for a path that is already joined.
    auto t = base::ReadFile(p);
    return t ? *t : "<missing>";
  };
  EXPECT_EQ(content(kept + "/run.sh"), "#!/bin/sh\nmine\n");
  EXPECT_EQ(modeOf(kept + "/run.sh"), 0755u);
  EXPECT_EQ(content(kept + "/f.txt"), "mine\n");
  EXPECT_EQ(content(kept + "/notes/keep.txt"), "untracked and unrelated\n");
  EXPECT_EQ(modeOf(kept + "/notes/keep.txt"), 0640u);
  EXPECT_EQ(m.read("f.txt"), "theirs\n");
  EXPECT_EQ(m.read("run.sh"), "theirs\n");
  // The unrelated file is in both places: its copy is a precaution, and the original must not
  // leave the tree.
  EXPECT_EQ(m.read("notes/keep.txt"), "untracked and unrelated\n");
}

// A branch "pipe" that tracks deep/x and a.sh, and on main a pipe named
// deep, which git will not replace and no copy can keep.
void pipeInTheWay(Moves& m) {
  // Ends on main with the pipe in place. The branch needs a folder called deep, so a switch to it
  // cannot succeed while the pipe has that name.
  m.repo.Git({"switch", "-q", "-c", "pipe"});
  m.repo.Write("deep/x", "x\n");
  m.repo.Write("a.sh", "theirs\n");
  m.repo.Commit("deep");
  m.repo.Git({"switch", "-q", "main"});
  // Must follow the switch back to main, since on the branch a folder already has this name.
  ASSERT_EQ(::mkfifo(base::Join(m.repo.path(), "deep").c_str(), 0644), 0);
}

TEST(GitCheckout, AFailedSwitchAfterTheStashPutsTheChangesBack) {
  Moves m;
  pipeInTheWay(m);
  // Gives the stash something to hold; the pipe is what makes the switch fail afterwards.
  m.repo.Write("f.txt", "changed\n");
  auto a = m.Post("checkout", R"({"ref":"pipe","strategy":"stash"})");
  ASSERT_EQ(a.status, 409) << a.raw;
  EXPECT_EQ(a.str("reason"), "untracked_overwrite");
  EXPECT_EQ(a.list("files"), std::vector<std::string>{"deep"});
  // The edit is back in the file and the stash list is empty, so the entry was restored and not
  // merely left for the person to find.
  EXPECT_EQ(m.read("f.txt"), "changed\n");
  EXPECT_EQ(m.repo.Git({"stash", "list"}), "");
  EXPECT_EQ(m.repo.Git({"branch", "--show-current"}), "main");
}

TEST(GitCheckout, AFailedDiscardNamesTheFolderOfWhatItSetAside) {
  Moves m;
  pipeInTheWay(m);
  // An ordinary file in the way can be set aside, unlike the pipe, so the discard gets partly done
  // before it fails.
  m.repo.Write("a.sh", "mine\n");
  auto a = m.Post("checkout", R"({"ref":"pipe","strategy":"discard","confirm":true})");
  // The blocked stash above answered 409 with everything restored; here a file has already been
  // moved, and the answer is 500 with its location.
  ASSERT_EQ(a.status, 500) << a.raw;
  EXPECT_EQ(a.str("error"), "git_failed");
  const std::string kept = a.str("discardedTo");
  ASSERT_TRUE(kept.starts_with(".git/quorvel/discarded/")) << a.raw;
  // The folder is given twice, as a field and at the end of the message, and the two must agree.
  EXPECT_TRUE(a.str("message").ends_with(" Files already set aside are in " + kept + ".")) << a.raw;
  // a.sh left the working tree, and is where the answer says.
  auto moved = base::ReadFile(base::Join(m.repo.path(), kept, "a.sh"));
  EXPECT_TRUE(moved && *moved == "mine\n");
  EXPECT_EQ(m.repo.Git({"branch", "--show-current"}), "main");
}

TEST(GitCheckout, DiscardOfTooMuchKeepsEverythingInPlace) {
  Moves m;
  dirtyAgainstOther(m);
  // A sparse untracked file: 257 MiB to copy, no disk used.
  const std::string big = base::Join(m.repo.path(), "big.bin");
  {
    // The inner block closes the file before the checkout looks at it.
    base::Fd fd(::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    // Extending the length writes no data: 257 shifted by 20 bits is 269484032 bytes, the 257 MB
    // of the message below.
    ASSERT_EQ(::ftruncate(fd.get(), off_t{257} << 20), 0);
  }
  auto refused = m.Post("checkout", R"({"ref":"other","strategy":"discard","confirm":true})");
  EXPECT_EQ(refused.status, 409) << refused.raw;
  EXPECT_EQ(refused.str("error"), "checkout_failed");
  EXPECT_EQ(refused.str("message"),
            "Your changes are too large to keep a copy (257 MB). Use stash instead of discard.");
  // No folder may be left behind by a discard that was refused for its size.
  EXPECT_FALSE(base::Exists(base::Join(m.repo.path(), ".git/quorvel")));
  EXPECT_EQ(m.read("f.txt"), "mine\n");
  EXPECT_EQ(m.repo.Git({"branch", "--show-current"}), "main");
}

TEST(GitCheckout, SetAsideFoldersAreNeverShared) {
  gittest::Repo repo;
  const std::string git = base::Join(repo.path(), ".git");
  // Every second this test can run in is taken already.
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  // Folder names are seconds, so taking this second and the next 60 makes any plain name collide
  // for a minute.
  for (int64_t s = now; s <= now + 60; ++s) {
    ASSERT_TRUE(base::MkdirAll(base::Join(git, "quorvel", "discarded", std::to_string(s)), 0755));
  }
  // A file in a taken folder shows at the end whether that folder was emptied or replaced.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(git, "quorvel", "discarded", std::to_string(now), "earlier.txt"), "x"));
  auto first = gitops::newSetAsideFolder(git);
  auto second = gitops::newSetAsideFolder(git);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // The dash shows that a suffix was added to the taken second.
  EXPECT_TRUE(base::Base(*first).find('-') != std::string::npos) << *first;
  EXPECT_TRUE(base::ReadDir(*first) && base::ReadDir(*first)->empty());
  EXPECT_TRUE(base::Exists(base::Join(git, "quorvel", "discarded", std::to_string(now), "earlier.txt")));
}

// The count holds whatever the working tree holds: a file called "HEAD"
// there hides no commit from it.
TEST(GitCheckout, DetachedCommitsAreNotStrandedWithoutAsking) {
  // The name "HEAD" matters because git can read it as a revision or as a path when a command does
  // not say which.
  for (const char* first : {"a.txt", "HEAD"}) {
    SCOPED_TRACE(first);
    Moves m;
    // Detaching at main's tip means that exactly the two commits made below are on no branch.
    m.repo.Git({"switch", "-q", "--detach"});
    m.repo.Write(first, "1\n");
    m.repo.Commit("one");
    // In the first round this rewrites a.txt with other text, in the second it adds the file, so
    // the second commit is never empty.
    m.repo.Write("a.txt", "2\n");
    const std::string tip = m.repo.Commit("two");
    auto asked = m.Post("checkout", R"({"ref":"main","strategy":"none"})");
    ASSERT_EQ(asked.status, 409) << asked.raw;
    EXPECT_EQ(asked.str("reason"), "detached_orphans");
    EXPECT_EQ(asked.num("commits"), 2);
    EXPECT_EQ(asked.str("message"),
              "2 commits on the detached HEAD are not on any branch and would be hard to find after switching to main");
    EXPECT_EQ(asked.list("options"), (std::vector<std::string>{"create_branch", "proceed", "cancel"}));
    // Asking must not move HEAD; the commits are still checked out.
    EXPECT_EQ(m.head(), tip);
    // The same request with `proceed` is the person's answer to the question.
    auto went = m.Post("checkout", R"({"ref":"main","strategy":"none","proceed":true})");
    EXPECT_EQ(went.status, 200) << went.raw;
    EXPECT_EQ(went.str("current"), "main");
    // Without a strategy the switch does not ask.
    m.repo.Git({"switch", "-q", "--detach", tip});
    EXPECT_EQ(m.Post("checkout", R"({"ref":"main"})").status, 200);
  }
}

TEST(GitCheckout, ABranchAnotherWorktreeHoldsIsRefusedBeforeAnyChange) {
  Moves m;
  const std::string wt = m.repo.Beside("wt");
  // Creates the branch and checks it out in the sibling folder; git does not normally let a second
  // worktree check out the same branch.
  m.repo.Git({"worktree", "add", "-q", "-b", "held", wt});
  m.repo.Write("f.txt", "dirty\n");
  auto a = m.Post("checkout", R"({"ref":"held","strategy":"stash"})");
  ASSERT_EQ(a.status, 409) << a.raw;
  EXPECT_EQ(a.str("reason"), "checked_out_elsewhere");
  // The answer gives the resolved path, so the expected one is resolved too, in case the test
  // folder lies behind a link.
  EXPECT_EQ(a.str("worktreePath"), gitrepo::realPath(wt));
  EXPECT_EQ(a.list("options"), (std::vector<std::string>{"open_worktree", "cancel"}));
  // No stash entry and an unchanged file show that the refusal came before the stash strategy did
  // anything.
  EXPECT_EQ(m.repo.Git({"stash", "list"}), "");
  EXPECT_EQ(m.read("f.txt"), "dirty\n");
}

// ---- branch update ----

TEST(GitBranchUpdate, MovesABranchForwardWithoutTouchingTheTree) {
  Moves m;
  // feature on the remote, two commits ahead of the local one, which has
  // no upstream configured.
  m.elsewhere([&](const std::string& other) {
    gittest::RunGit(other, {"switch", "-q", "-c", "feature"});
    // Three commits are needed: the local branch will start at the first of them and so lack two.
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(base::WriteFileAtomic(other + "/feat" + std::to_string(i), "x\n", 0644));
      gittest::RunGit(other, {"add", "-A"});
      gittest::RunGit(other, {"commit", "-q", "-m", "feat"});
    }
    gittest::RunGit(other, {"push", "-q", "origin", "feature"});
  });
  m.repo.Git({"fetch", "-q", "origin"});
  // "~2" goes back two commits from the remote's tip, and `--no-track` leaves the upstream unset.
  m.repo.Git({"branch", "--no-track", "feature", "origin/feature~2"});
  // With the remote-tracking ref gone, the update has to fetch to learn where the branch is. The
  // earlier fetch was needed only to have the commits for the local branch.
  m.repo.Git({"update-ref", "-d", "refs/remotes/origin/feature"});
  m.repo.Write("f.txt", "uncommitted\n");
  const std::string head = m.head();
  auto a = m.Post("branch/update", R"({"name":"feature"})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.raw,
            "{\"ok\":true,\"output\":\"feature is now at origin/feature (2 new commits).\",\"branch\":\"feature\","
            "\"upstream\":\"origin/feature\",\"fetched\":true,\"updated\":2,\"ahead\":0}\n");
  EXPECT_EQ(m.repo.Git({"rev-parse", "feature"}), m.remote.Git({"rev-parse", "feature"}));
  // The update also records the upstream it found by name, so the branch has one from now on.
  EXPECT_EQ(m.repo.Git({"rev-parse", "--abbrev-ref", "feature@{upstream}"}), "origin/feature");
  // The checked-out branch and its uncommitted edit must be untouched, since only the other
  // branch's ref moves.
  EXPECT_EQ(m.head(), head);
  EXPECT_EQ(m.read("f.txt"), "uncommitted\n");
  // No job may still be counted as running after the answer.
  EXPECT_EQ(m.jobs.value(), 0);
}

TEST(GitBranchUpdate, RefusalsWithTheirCounts) {
  Moves m;
  // side follows the local main; main is one commit ahead of it.
  m.repo.Git({"branch", "side"});
  m.repo.Git({"config", "branch.side.remote", "."});
  m.repo.Git({"config", "branch.side.merge", "refs/heads/main"});
  m.repo.Write("g.txt", "g\n");
  m.repo.Commit("main moves");
  // diverged: 1 local commit, 3 incoming; ahead: 1 local, 0 incoming.
  for (std::string name : {"div", "ahead"}) {
    m.repo.Git({"branch", name, "main"});
    m.repo.Git({"config", "branch." + name + ".remote", "."});
    m.repo.Git({"config", "branch." + name + ".merge", "refs/heads/" + name + "-base"});
    m.repo.Git({"branch", name + "-base", "main"});
    m.repo.Git({"switch", "-q", name});
    m.repo.Write(name + ".txt", "local\n");
    m.repo.Commit("local");
    if (name == "div") {
      m.repo.Git({"switch", "-q", name + "-base"});
      for (int i = 0; i < 3; ++i) {
        m.repo.Write("in" + std::to_string(i), "x\n");
        m.repo.Commit("incoming");
      }
    }
    // Back to main each time, so the next pair starts there and the branches under test are not
    // checked out.
    m.repo.Git({"switch", "-q", "main"});
  }
  // It has no upstream and was never pushed, so there is nothing to update it from.
  m.repo.Git({"branch", "--no-track", "lonely"});

  auto side = m.Post("branch/update", R"({"name":"side"})");
  EXPECT_EQ(side.status, 200) << side.raw;
  EXPECT_EQ(side.str("output"), "side is now at main (1 new commit).");
  // Nothing was fetched, because the upstream is local.
  EXPECT_EQ(side.body["fetched"].as_bool(), false);
  EXPECT_EQ(side.str("upstream"), "main");

  auto ahead = m.Post("branch/update", R"({"name":"ahead"})");
  EXPECT_EQ(ahead.status, 200) << ahead.raw;
  // Being ahead is no refusal: with no incoming commits the branch stays and the answer is 200.
  EXPECT_EQ(ahead.str("output"), "ahead is already up to date with ahead-base.");
  EXPECT_EQ(ahead.num("ahead"), 1);
  EXPECT_EQ(ahead.num("updated"), 0);

  // The body "[]" is valid JSON but no object, and gets the same answer as an empty name.
  struct Case {
    std::string body;
    int code;
    std::string error, message;
  } cases[] = {
      {R"({"name":""})", 400, "bad_request", "name is required"},
      {"[]", 400, "bad_request", "name is required"},
      {R"({"name":"a b"})", 400, "bad_request", "ref must be a plain git ref (no leading dash, no whitespace)"},
      {R"({"name":"-f"})", 400, "bad_request", "ref must be a plain git ref (no leading dash, no whitespace)"},
      {R"({"name":"nope"})", 409, "unknown_ref", "No local branch named \"nope\"."},
      {R"({"name":"main"})", 409, "checked_out", "\"main\" is the branch you are on. Use Update Project."},
      {R"({"name":"div"})", 409, "diverged",
       "div and div-base have diverged (1 local commit, 3 incoming commits). Check it out to rebase or merge."},
      {R"({"name":"lonely"})", 409, "no_upstream", "origin has no branch \"lonely\" yet. Push will create it there."},
  };
  for (const auto& c : cases) {
    auto a = m.Post("branch/update", c.body);
    EXPECT_EQ(a.status, c.code) << c.body << " " << a.raw;
    EXPECT_EQ(a.str("error"), c.error) << c.body;
    EXPECT_EQ(a.str("message"), c.message) << c.body;
    // The 409 answers repeat their message as `output` and carry the result fields, so a client
    // can show them like a finished update; these checks do not apply to the 400 answers.
    if (c.code == 409) {
      EXPECT_EQ(a.str("output"), c.message);
      EXPECT_EQ(a.num("updated"), 0);
      EXPECT_EQ(a.body["ok"].as_bool(), false);
    }
  }
  auto here = m.Post("branch/update", R"({"name":"main"})");
  // For a checked-out branch the answer also names the folder that holds it.
  EXPECT_EQ(here.str("worktree"), m.repo.path());
  auto div = m.Post("branch/update", R"({"name":"div"})");
  // The counts inside the message are also given as numbers.
  EXPECT_EQ(div.num("ahead"), 1);
  EXPECT_EQ(div.num("behind"), 3);
}

TEST(GitBranchUpdate, NoRemote) {
  // False builds the repository without a remote.
  Moves m(false);
  m.repo.Git({"branch", "feature"});
  auto a = m.Post("branch/update", R"({"name":"feature"})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.str("error"), "no_remote");
  EXPECT_EQ(a.str("message"), "This repo has no remote, nothing to update feature from.");
}

// ---- update project ----

TEST(GitUpdate, NoRemoteUpToDateAndBehind) {
  {
    Moves m(false);
    // The unreadable body is not what gets refused here: the answer is about the missing remote.
    // An unknown mode, in the last request of this block, is refused with 400 although there is no
    // remote either.
    auto a = m.Post("update", "not json");
    EXPECT_EQ(a.status, 409) << a.raw;
    EXPECT_EQ(a.str("error"), "no_remote");
    EXPECT_EQ(a.str("message"), "This repo has no remote \u2014 nothing to pull from.");
    EXPECT_EQ(a.body["fetched"].as_bool(), false);
    EXPECT_EQ(m.Post("update", R"({"mode":"squash"})").status, 400);
  }
  Moves m;
  // An empty body is accepted and means the defaults.
  auto same = m.Post("update", "");
  EXPECT_EQ(same.status, 200) << same.raw;
  EXPECT_EQ(same.str("output"), "Already up to date.");
  EXPECT_EQ(same.body["fetched"].as_bool(), true);

  m.upstreamCommits(2);
  // An uncommitted edit in a file the incoming commits do not touch; it has to survive the rebase.
  m.repo.Write("f.txt", "mine\n");
  // The spaces around the mode are deliberate: they must be ignored.
  auto pulled = m.Post("update", R"({"mode":" rebase "})");
  ASSERT_EQ(pulled.status, 200) << pulled.raw;
  EXPECT_EQ(pulled.num("updated"), 2);
  EXPECT_EQ(m.read("f.txt"), "mine\n");
  EXPECT_EQ(m.read("up1.txt"), "u\n");
  EXPECT_EQ(m.jobs.value(), 0);
}

// main with 2 local commits the remote lacks and 3 new ones there.
void diverge(Moves& m, const std::string& tag = "up") {
  // The local files carry the tag in their names as well, so a second divergence in the same test
  // adds new files on both sides.
  for (int i = 0; i < 2; ++i) {
    m.repo.Write(tag + "-local" + std::to_string(i) + ".txt", "l\n");
    m.repo.Commit("local " + std::to_string(i));
  }
  // The clone comes from the remote, which lacks the two local commits, so these three start from
  // the older state and the branches split.
  m.upstreamCommits(3, tag);
}

TEST(GitUpdate, DivergedOffersChoicesAndChangesNothing) {
  Moves m;
  diverge(m);
  // Makes the tree dirty, so the checks below would notice a stash taken before the question is
  // asked.
  m.repo.Write("f.txt", "uncommitted\n");
  const std::string head = m.head();
  auto a = m.Post("update", "{}");
  ASSERT_EQ(a.status, 409) << a.raw;
  EXPECT_EQ(a.str("error"), "diverged");
  EXPECT_EQ(a.str("reason"), "diverged");
  EXPECT_EQ(a.num("commits"), 2);
  EXPECT_EQ(a.num("ahead"), 2);
  EXPECT_EQ(a.num("behind"), 3);
  // Nothing was chosen in the request, so the answer offers the ways out and leaves the decision
  // to the person.
  EXPECT_EQ(a.list("options"), (std::vector<std::string>{"rebase", "park", "cancel"}));
  EXPECT_EQ(a.str("message"),
            "main and origin/main went different ways: 2 local commits not on the remote, 3 new commits there.");
  EXPECT_EQ(m.head(), head);
  EXPECT_EQ(m.read("f.txt"), "uncommitted\n");
  EXPECT_EQ(m.repo.Git({"stash", "list"}), "");
}

TEST(GitUpdate, LocalCommitsAlreadyUpstreamMoveTheBranch) {
  Moves m;
  diverge(m);
  // The two local commits reach the remote in another form.
  const std::string mine = m.repo.path();
  m.elsewhere([&](const std::string& other) {
    gittest::RunGit(other, {"fetch", "-q", mine, "main"});
    // The range takes the commits that only the fetched local main has, which are the two local
    // ones. Replayed on top of the three upstream commits they get new ids but make the same
    // changes.
    gittest::RunGit(other, {"cherry-pick", "HEAD..FETCH_HEAD"});
    gittest::RunGit(other, {"push", "-q", "origin", "main"});
  });
  auto a = m.Post("update", "{}");
  // The same divergence gave 409 above; here no choice is needed, since no local work would be
  // lost.
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.str("note"), "updated_already_upstream");
  EXPECT_EQ(a.str("parked"), "");
  EXPECT_EQ(m.head(), m.repo.Git({"rev-parse", "origin/main"}));
  // Three upstream commits and the two replayed ones.
  EXPECT_EQ(a.num("updated"), 5);
}

TEST(GitUpdate, ParkSavesCommitsAndFilesThenMoves) {
  Moves m;
  diverge(m);
  // Kept now, because main will point elsewhere after the update.
  const std::string local_head = m.head();
  m.repo.Write("f.txt", "uncommitted\n");
  m.repo.Write("fresh.txt", "untracked\n");
  auto a = m.Post("update", R"({"park":true})");
  ASSERT_EQ(a.status, 200) << a.raw;
  // Room for the ten characters of the date and the terminator.
  char date[16];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  (void)::localtime_r(&now, &local);
  (void)std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  // The park branch is named after the current branch and the local day.
  const std::string name = std::string("wip/main-") + date;
  EXPECT_EQ(a.str("note"), "parked");
  EXPECT_EQ(a.str("parked"), name);
  EXPECT_EQ(a.str("output"), "Your commits are saved in " + name + ". main now matches origin/main (3 new commits).");
  // The park branch holds a snapshot on top of the local commits, pushed.
  EXPECT_EQ(m.repo.Git({"rev-parse", name + "^"}), local_head);
  EXPECT_EQ(m.repo.Git({"show", name + ":f.txt"}), "uncommitted");
  EXPECT_EQ(m.repo.Git({"show", name + ":fresh.txt"}), "untracked");
  // The saved work is also on the remote, at the same commit.
  EXPECT_EQ(m.remote.Git({"rev-parse", name}), m.repo.Git({"rev-parse", name}));
  // The branch matches the upstream and the files are back.
  EXPECT_EQ(m.head(), m.repo.Git({"rev-parse", "origin/main"}));
  EXPECT_EQ(m.read("f.txt"), "uncommitted\n");
  EXPECT_EQ(m.read("fresh.txt"), "untracked\n");
  // The recovery shelf stays.
  EXPECT_TRUE(m.repo.Git({"stash", "list", "--format=%s"}).find("Quorvel: Update Project quorvel-update-") !=
              std::string::npos);

  // A second park on the same day takes the next name.
  diverge(m, "later");
  auto again = m.Post("update", R"({"park":true})");
  ASSERT_EQ(again.status, 200) << again.raw;
  // The first park branch still has the plain name, so a suffix starting at 2 is added and nothing
  // is overwritten.
  EXPECT_EQ(again.str("parked"), name + "-2");
}

TEST(GitUpdate, MergeModeMergesInsteadOfTheWayOut) {
  Moves m;
  diverge(m);
  auto a = m.Post("update", R"({"mode":"merge"})");
  ASSERT_EQ(a.status, 200) << a.raw;
  // "%P" prints the parents of the newest commit separated by spaces; two fields mean a merge
  // commit.
  EXPECT_EQ(base::Fields(m.repo.Git({"log", "-1", "--format=%P"})).size(), 2u);
}

TEST(GitUpdate, ALockedIndexBlocks) {
  Moves m;
  // The lock is never released in this test, so both requests wait out the full limit; it is cut
  // to keep the test short.
  gitrepo::setLockWaitLimit(200ms);
  // Git creates this file while it writes the index, so its presence looks like another git at
  // work.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(m.repo.path(), ".git/index.lock"), ""));
  auto a = m.Post("update", "{}");
  // Creating a branch writes a ref and not the index, so it works in spite of the lock.
  m.repo.Git({"branch", "other"});
  auto c = m.Post("checkout", R"({"ref":"other"})");
  // Restored before the first ASSERT, because a failed one leaves the test and would leave the
  // short limit to later tests.
  gitrepo::setLockWaitLimit(20s);
  ASSERT_EQ(a.status, 409) << a.raw;
  // Both operations give the same reason, each under its own error code.
  EXPECT_EQ(a.str("error"), "update_blocked");
  EXPECT_EQ(a.str("reason"), "index_lock");
  EXPECT_EQ(a.str("ref"), "main");
  ASSERT_EQ(c.status, 409) << c.raw;
  EXPECT_EQ(c.str("error"), "checkout_blocked");
  EXPECT_EQ(c.str("reason"), "index_lock");
  EXPECT_EQ(m.repo.Git({"branch", "--show-current"}), "main");
}

}  // namespace
}  // namespace qvl::features::git
