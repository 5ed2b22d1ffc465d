#include "runner/internal/git/gitrepo/repo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

namespace qvl::gitrepo {
namespace {

using namespace std::chrono_literals;

// Sets a file's modification time `age` seconds into the past.
void age(const std::string& path, int64_t seconds) {
  ASSERT_TRUE(testutil::AgeFile(path, std::chrono::seconds(seconds)));
}

std::string makeLock(const gittest::Repo& repo, int64_t seconds_old) {
  const std::string lock = repo.path() + "/.git/index.lock";
  EXPECT_TRUE(base::WriteFileAtomic(lock, "", 0644).has_value());
  age(lock, seconds_old);
  return lock;
}

struct PublisherReset {
  ~PublisherReset() { setGitEventPublisher(nullptr); }
};


// The state of a removed folder leaves the process's table when another
// folder comes, unless someone still holds it: a runner that makes and
// removes workspaces and run trees for weeks keeps only the states of the
// folders that exist, and a folder that stays keeps its one state.
TEST(RepoState, AFolderThatWentLeavesTheTableWhenAnotherComes) {
  testutil::TempDir root("repostate");
  const std::string kept = root.sub("kept"), gone = root.sub("gone"), held = root.sub("held");
  for (const auto& d : {kept, gone, held}) ASSERT_TRUE(base::MkdirAll(d, 0755));
  std::weak_ptr<repoState> kept_state = repoStateOf(kept);
  std::weak_ptr<repoState> gone_state = repoStateOf(gone);
  std::shared_ptr<repoState> held_state = repoStateOf(held);
  ASSERT_TRUE(base::RemoveAll(gone));
  ASSERT_TRUE(base::RemoveAll(held));
  const std::string next = root.sub("next");
  ASSERT_TRUE(base::MkdirAll(next, 0755));
  (void)repoStateOf(next);
  EXPECT_TRUE(gone_state.expired());
  ASSERT_FALSE(kept_state.expired());
  EXPECT_EQ(repoStateOf(kept), kept_state.lock());
  EXPECT_EQ(repoStateOf(held), held_state);
}

// Porcelain lines as `-z` ends them, written with newlines for reading.
std::string Z(std::string lines) {
  std::replace(lines.begin(), lines.end(), '\n', '\0');
  return lines;
}

TEST(WorktreeList, ParsesPorcelainRecords) {
  const auto list = parseWorktreeList(Z(
      "HEAD before-any-record\n"
      "worktree /r\nHEAD aaa\nbranch refs/heads/main\n\n"
      "worktree /r/.worktrees/x\nHEAD bbb\ndetached\nlocked in use\n\n"
      "worktree \nHEAD ccc\n\n"
      "worktree /r/.worktrees/y\nHEAD ddd\nbranch refs/remotes/o/y\nprunable gitdir file points nowhere\n"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Path, "/r");
  EXPECT_EQ(list[0].Head, "aaa");
  EXPECT_EQ(list[0].Branch, "main");
  EXPECT_FALSE(list[0].Detached || list[0].Locked || list[0].Prunable);
  EXPECT_EQ(list[1].Path, "/r/.worktrees/x");
  EXPECT_EQ(list[1].Branch, "");
  EXPECT_TRUE(list[1].Detached);
  EXPECT_TRUE(list[1].Locked);
  EXPECT_FALSE(list[1].Prunable);
  // A record without a path is no worktree; the next one is read whole.
  EXPECT_EQ(list[2].Path, "/r/.worktrees/y");
  EXPECT_EQ(list[2].Head, "ddd");
  EXPECT_EQ(list[2].Branch, "refs/remotes/o/y");
  EXPECT_TRUE(list[2].Prunable);
  EXPECT_TRUE(parseWorktreeList("").empty());
  const auto bare = parseWorktreeList(Z("worktree /srv/r.git\nbare\n\nworktree /w\nHEAD eee\nbranch refs/heads/b\n"));
  ASSERT_EQ(bare.size(), 2u);
  EXPECT_TRUE(bare[0].Bare);
  EXPECT_FALSE(bare[1].Bare);
  EXPECT_EQ(bare[1].Branch, "b");
}
TEST(WorktreeList, APathWithANewlineIsReadWhole) {
  gittest::Repo repo;
  repo.Identify();
  repo.Write("f", "x\n");
  repo.Commit("first");
  const std::string odd = repo.Beside("a\nb");
  repo.Git({"worktree", "add", "-q", "--detach", odd});
  auto list = worktreeList(Context::Background(), repo.path());
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].Path, odd);
  EXPECT_TRUE((*list)[1].Detached);
}

TEST(GitDirs, PlainRepositoryAndLinkedWorktree) {
  gittest::Repo repo;
  repo.Commit("first");
  auto d = gitDirsOf(Context::Background(), repo.path());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->git, repo.path() + "/.git");
  EXPECT_EQ(d->common, d->git);

  const std::string wt = repo.Beside("wt");
  repo.Git({"worktree", "add", "-q", "-b", "side", wt});
  auto w = gitDirsOf(Context::Background(), wt);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->git, repo.path() + "/.git/worktrees/wt");
  EXPECT_EQ(w->common, repo.path() + "/.git");

  // A subfolder is found through git and cached.
  ASSERT_TRUE(base::MkdirAll(repo.path() + "/sub", 0755));
  auto s = gitDirsOf(Context::Background(), repo.path() + "/sub");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->git, repo.path() + "/.git");

  testutil::TempDir plain;
  EXPECT_FALSE(gitDirsOf(Context::Background(), plain.path()));

  // A linked worktree's lock lies in the main git directory: shown absolute.
  const std::string lock = w->git + "/index.lock";
  ASSERT_TRUE(base::WriteFileAtomic(lock, "", 0644));
  auto info = lockNow(Context::Background(), wt);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Path, lock);
  auto main_lock = makeLock(repo, 0);
  auto main_info = lockNow(Context::Background(), repo.path());
  ASSERT_TRUE(main_info);
  EXPECT_EQ(main_info->Path, ".git/index.lock");
}

// What a workspace folder is, told from its own entries: the routes answer
// a folder without a working tree with the reason, never by asking git
// (which would answer for a repository above it).
TEST(RepoKind, WorkingCopiesBareRepositoriesAndPlainFolders) {
  gittest::Repo repo;
  repo.Commit("first");
  const std::string wt = repo.Beside("wt");
  repo.Git({"worktree", "add", "-q", "-b", "side", wt});
  const std::string bare = repo.Beside("bare.git");
  repo.Git({"clone", "-q", "--bare", repo.path(), bare});
  ASSERT_TRUE(base::MkdirAll(repo.path() + "/inner", 0755));
  testutil::TempDir plain;
  const struct {
    std::string folder;
    RepoKind kind;
    std::string refusal;  // without bare_ok; "" when none
  } cases[] = {
      {repo.path(), RepoKind::kWorkTree, ""},
      {wt, RepoKind::kWorkTree, ""},
      {bare, RepoKind::kBare, bare + " is a bare repository: it has no working tree"},
      {repo.path() + "/inner", RepoKind::kNone, repo.path() + "/inner is not a git repository"},
      {plain.path(), RepoKind::kNone, plain.path() + " is not a git repository"},
      {plain.path() + "/missing", RepoKind::kNone, plain.path() + "/missing is not a git repository"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repoKindOf(c.folder), c.kind) << c.folder;
    auto refused = workTreeRefusal(c.folder);
    EXPECT_EQ(refused ? refused->Message() : "", c.refusal) << c.folder;
    if (refused) {
      EXPECT_TRUE(Is(*refused, ErrNoWorkTree));
    }
    EXPECT_EQ(workTreeRefusal(c.folder, true).has_value(), c.kind == RepoKind::kNone) << c.folder;
  }
}

TEST(WriteGuard, SerialisesOneRepositoryNotItsWorktrees) {
  PublisherReset reset;
  gittest::Repo repo;
  repo.Commit("first");
  const std::string wt = repo.Beside("wt");
  repo.Git({"worktree", "add", "-q", "-b", "side", wt});
  std::atomic<int> ops{0};
  setGitEventPublisher([&](std::string_view, std::string_view kind) {
    if (kind == "op") ++ops;
  });

  auto release = beginGitWrite(repo.path(), "checkout", "Switching to main");
  auto op = currentOp(repo.path());
  ASSERT_TRUE(op);
  EXPECT_EQ(op->Kind, "checkout");
  EXPECT_NE(base::Marshal(ToJSON(*op)).find("\"label\":\"Switching to main\""), std::string::npos);

  // Another worktree of the same repository does not wait.
  auto other = beginGitWrite(wt, "pull", "");
  EXPECT_EQ(base::Marshal(ToJSON(*currentOp(wt))).find("label"), std::string::npos);
  other();

  std::atomic<bool> second_in{false};
  std::jthread t([&] {
    auto r2 = beginGitWrite(repo.path() + "/.", "merge", "");
    second_in = true;
    r2();
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(second_in.load());
  release();
  release();  // a second call does nothing
  t.join();
  EXPECT_TRUE(second_in.load());
  EXPECT_FALSE(currentOp(repo.path()));
  // Three guarded writes, each published at both edges; the double release once.
  EXPECT_EQ(ops.load(), 6);
}

TEST(LockClear, StaleRuleAtItsBoundary) {
  PublisherReset reset;
  gittest::Repo repo;
  repo.Commit("first");
  std::atomic<int> lock_events{0};
  setGitEventPublisher([&](std::string_view, std::string_view kind) {
    if (kind == "lock") ++lock_events;
  });

  ClearOutcome none = clearIndexLock(Context::Background(), repo.path());
  EXPECT_FALSE(none.removed);
  EXPECT_FALSE(none.busy);
  EXPECT_FALSE(none.error);

  const std::string lock = makeLock(repo, 10);
  ClearOutcome fresh = clearIndexLock(Context::Background(), repo.path());
  ASSERT_TRUE(fresh.busy);
  EXPECT_EQ(fresh.busy->Reason, "too_fresh");
  EXPECT_EQ(fresh.busy->Message(), "the lock is only 10s old; git may still be starting");
  EXPECT_TRUE(base::Exists(lock));

  age(lock, 11);
  ClearOutcome stale = clearIndexLock(Context::Background(), repo.path());
  EXPECT_TRUE(stale.removed);
  EXPECT_EQ(stale.age_sec, 11);
  EXPECT_FALSE(base::Exists(lock));
  EXPECT_EQ(lock_events.load(), 1);

  testutil::TempDir plain;
  ClearOutcome not_repo = clearIndexLock(Context::Background(), plain.path());
  ASSERT_TRUE(not_repo.error);
  EXPECT_EQ(not_repo.error->Message(), "not a git repository");
}

TEST(LockClear, OwnWriteKeepsTheLockAndCountsAsRunningGit) {
  gittest::Repo repo;
  repo.Commit("first");
  const std::string lock = makeLock(repo, 3600);
  auto release = beginGitWrite(repo.path(), "update", "Updating project");
  ClearOutcome c = clearIndexLock(Context::Background(), repo.path());
  ASSERT_TRUE(c.busy);
  EXPECT_EQ(c.busy->Reason, "git_process_running");
  EXPECT_TRUE(c.busy->Pids.empty());
  EXPECT_TRUE(base::Exists(lock));

  auto counted = lockInfo(Context::Background(), repo.path(), true);
  ASSERT_TRUE(counted);
  EXPECT_TRUE(counted->GitProcessRunning);
  EXPECT_GE(counted->AgeSec, 3600);
  auto uncounted = lockNow(Context::Background(), repo.path());
  ASSERT_TRUE(uncounted);
  EXPECT_FALSE(uncounted->GitProcessRunning);
  release();
}

TEST(LockClear, FailedProcessCheckNeverRemoves) {
  gittest::Repo repo;
  repo.Commit("first");
  const std::string lock = makeLock(repo, 3600);
  setProbeLimit(std::chrono::nanoseconds(1));  // the check runs out of time at once
  auto info = lockNow(Context::Background(), repo.path());
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->ProcessCheckFailed);
  EXPECT_NE(base::Marshal(ToJSON(*info)).find("\"processCheckFailed\":true"), std::string::npos);
  ClearOutcome c = clearIndexLock(Context::Background(), repo.path());
  ASSERT_TRUE(c.busy);
  EXPECT_EQ(c.busy->Reason, "process_check_failed");
  EXPECT_TRUE(base::Exists(lock));
  Settled s = settleIndexLock(Context::Background(), repo.path());
  EXPECT_TRUE(s.message.empty());
  ASSERT_TRUE(s.lock);
  setProbeLimit(3s);
}

TEST(LockClear, GitWorkingInTheRepositoryIsFound) {
  gittest::Repo repo;
  repo.Commit("first");
  const std::string lock = makeLock(repo, 3600);
  // A git process whose current folder is the repository: an alias that
  // sleeps until the test ends its process group, found once it has started.
  proc::Command cmd;
  cmd.argv = {"git", "-c", "alias.hold=!sleep 300", "hold"};
  cmd.dir = repo.path();
  auto child = proc::Start(Context::Background(), cmd);
  ASSERT_TRUE(child);
  ProcCheck found;
  ASSERT_TRUE(testutil::Eventually([&] {
    found = gitProcessesOn(Context::Background(), repo.path(), lock);
    return found.failed || !found.pids.empty();
  }));
  EXPECT_FALSE(found.failed);
  EXPECT_EQ(found.pids, (std::vector<int64_t>{child->Pid()}));
  ClearOutcome c = clearIndexLock(Context::Background(), repo.path());
  ASSERT_TRUE(c.busy);
  EXPECT_EQ(c.busy->Reason, "git_process_running");
  EXPECT_FALSE(c.busy->Pids.empty());
  (void)child->Kill();
  (void)child->Wait();
}

// The check of running gits takes a while; a stale lock that went meanwhile
// and the lock another git took since are two files. Only the one judged
// stale is removed: the new one is that git's, and removing it would let a
// second writer at the index.
TEST(LockClear, ALockTakenAnewDuringTheCheckStays) {
  gittest::Repo repo;
  repo.Commit("first");
  const std::string lock = makeLock(repo, 3600);
  // A git at work elsewhere makes the check look up the repository's
  // worktrees; while it does, the stale lock goes and a new git takes one.
  testutil::TempDir elsewhere;
  proc::Command cmd;
  cmd.argv = {"git", "-c", "alias.hold=!sleep 300", "hold"};
  cmd.dir = elsewhere.path();
  auto child = proc::Start(Context::Background(), cmd);
  ASSERT_TRUE(child);
  std::atomic<bool> swapped{false};
  gitrun::setGitCredentialStep([&](const Context&, std::string_view dir,
                                   const std::vector<std::string>& args) -> Result<gitrun::Credentials> {
    if (dir == repo.path() && !args.empty() && args.front() == "worktree" && !swapped.exchange(true)) {
      EXPECT_TRUE(base::Remove(lock));
      EXPECT_TRUE(base::WriteFileAtomic(lock, "another git's\n", 0644));
    }
    return gitrun::Credentials{};
  });
  struct Uninstall {
    ~Uninstall() { gitrun::setGitCredentialStep(nullptr); }
  } uninstall;
  ClearOutcome c = clearIndexLock(Context::Background(), repo.path());
  (void)child->Kill();
  (void)child->Wait();
  ASSERT_TRUE(swapped) << "the check never looked up the repository";
  EXPECT_FALSE(c.removed);
  ASSERT_TRUE(c.busy);
  EXPECT_EQ(c.busy->Reason, "git_process_running");
  EXPECT_LE(c.busy->AgeSec, 10);
  auto left = base::ReadFile(lock);
  ASSERT_TRUE(left) << "the lock another git took during the check was removed";
  EXPECT_EQ(*left, "another git's\n");
}

TEST(LockClear, AProcessHoldingTheLockOpenIsFound) {
  gittest::Repo repo;
  repo.Commit("first");
  const std::string lock = makeLock(repo, 3600);
  // Not a git by name, and working elsewhere: found by its descriptor only.
  testutil::TempDir elsewhere;
  proc::Command cmd;
  cmd.argv = {"sh", "-c", "exec 3<\"$0\"; echo open; read x", lock};
  cmd.dir = elsewhere.path();
  proc::StartOptions opts;
  opts.stdin_mode = proc::Stdio::kPipe;
  opts.stdout_mode = proc::Stdio::kPipe;
  auto child = proc::Start(Context::Background(), cmd, opts);
  ASSERT_TRUE(child);
  auto said = child->ReadStdout();
  ASSERT_TRUE(said && *said == "open\n");
  ProcCheck found = gitProcessesOn(Context::Background(), repo.path(), lock);
  EXPECT_FALSE(found.failed);
  EXPECT_EQ(found.pids, (std::vector<int64_t>{child->Pid()}));
  child->CloseStdin();
  (void)child->Wait();
  EXPECT_TRUE(gitProcessesOn(Context::Background(), repo.path(), lock).pids.empty());
}

TEST(SettleIndexLock, RemovesStaleLockOrGivesUp) {
  gittest::Repo repo;
  repo.Commit("first");
  EXPECT_TRUE(settleIndexLock(Context::Background(), repo.path()).message.empty());

  makeLock(repo, 7200);
  Settled removed = settleIndexLock(Context::Background(), repo.path());
  EXPECT_EQ(removed.message, "Removed a leftover .git/index.lock (2 hours old, no git was running).");
  EXPECT_FALSE(removed.lock);

  // A fresh lock: waits, and gives up when the context ends. Its time is
  // set ahead, so that it never ages past the stale line while the test
  // waits.
  makeLock(repo, -3600);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  Settled kept = settleIndexLock(ctx, repo.path());
  cancel();
  EXPECT_TRUE(kept.message.empty());
  ASSERT_TRUE(kept.lock);

  // A lock that goes away by itself while waiting.
  const std::string lock = repo.path() + "/.git/index.lock";
  std::jthread remover([&] {
    std::this_thread::sleep_for(300ms);
    (void)base::Remove(lock);
  });
  Settled waited = settleIndexLock(Context::Background(), repo.path());
  EXPECT_EQ(waited.message, "Waited 1 second for another git in this repository to finish.");
  EXPECT_FALSE(waited.lock);

  // The wait limit.
  setLockWaitLimit(500ms);
  makeLock(repo, -3600);
  Settled gave_up = settleIndexLock(Context::Background(), repo.path());
  setLockWaitLimit(20s);
  EXPECT_TRUE(gave_up.lock);
}

TEST(Words, PluralAndHumanAge) {
  EXPECT_EQ(plural(1, "commit"), "1 commit");
  EXPECT_EQ(plural(0, "file"), "0 files");
  EXPECT_EQ(plural(2, "untracked file"), "2 untracked files");
  struct {
    int64_t s;
    const char* want;
  } cases[] = {{0, "0 seconds"},       {1, "1 second"},       {119, "119 seconds"}, {120, "2 minutes"},
               {7199, "119 minutes"},  {7200, "2 hours"},     {172799, "47 hours"}, {172800, "2 days"},
               {86400 * 9, "9 days"}};
  for (const auto& c : cases) EXPECT_EQ(humanAge(c.s), c.want) << c.s;
}

TEST(Paths, RealPathAndUnderPath) {
  testutil::TempDir dir;
  ASSERT_TRUE(base::MkdirAll(dir.sub("a"), 0755));
  ASSERT_EQ(::symlink(dir.sub("a").c_str(), dir.sub("link").c_str()), 0);
  EXPECT_EQ(realPath(dir.sub("link")), dir.sub("a"));
  EXPECT_EQ(realPath(dir.sub("link/missing/x")), dir.sub("a/missing/x"));
  // A missing path whose nearest existing parent is the temporary folder
  // keeps the rest as written.
  EXPECT_EQ(realPath(dir.sub("none/../missing/x")), dir.sub("missing/x"));
  struct Case {
    std::string_view folder, path;
    bool under;
  };
  // Every absolute path lies under the root.
  for (const Case& c : {Case{"/a/b", "/a/b", true}, Case{"/a/b", "/a/b/c", true}, Case{"/a/b", "/a/bc", false},
                        Case{"/a/b", "/a", false}, Case{"/", "/a", true}, Case{"/", "a", false}}) {
    EXPECT_EQ(underPath(c.folder, c.path), c.under) << c.folder << " " << c.path;
  }
}

}  // namespace
}  // namespace qvl::gitrepo
