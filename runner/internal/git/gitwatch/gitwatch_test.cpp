#include "runner/internal/git/gitwatch/gitwatch.hpp"
#include "runner/internal/git/gitwatch/fswatch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gitrepo/repo.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

namespace qvl::gitwatch {
namespace {

using namespace std::chrono_literals;

// Every event that arrives within `window`.
std::vector<GitEvent> drain(EventQueue& q, base::Duration window) {
  std::vector<GitEvent> out;
  const auto end = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < end) {
    auto left = std::chrono::duration_cast<base::Duration>(end - std::chrono::steady_clock::now());
    if (auto e = q.Pop(Context::Background(), left)) out.push_back(*e);
  }
  return out;
}

void touch(const std::string& path) {
  std::ofstream f(path);
  f << "x";
}

std::vector<std::string> types(const std::vector<GitEvent>& evs) {
  std::vector<std::string> t;
  for (const auto& e : evs) t.push_back(e.Type);
  return t;
}

TEST(Classify, TableOfPaths) {
  const std::string g = "/r/.git/worktrees/wt";
  const std::string c = "/r/.git";
  struct Case {
    std::string git, common, path, kind;
  } cases[] = {
      {c, c, "/r/.git/HEAD", "head"},
      {c, c, "/r/.git/index", "index"},
      {c, c, "/r/.git/ORIG_HEAD", "refs"},
      {c, c, "/r/.git/logs/HEAD", "refs"},
      {c, c, "/r/.git/FETCH_HEAD", "refs"},
      {c, c, "/r/.git/MERGE_HEAD", "op"},
      {c, c, "/r/.git/rebase-merge", "op"},
      {c, c, "/r/.git/index.lock", "lock"},
      {c, c, "/r/.git/refs/heads/main.lock", ""},
      {c, c, "/r/.git/packed-refs", "refs"},
      {c, c, "/r/.git/refs/heads/main", "refs"},
      {c, c, "/r/.git/worktrees", "worktrees"},
      {c, c, "/r/.git/worktrees/wt", "worktrees"},
      {c, c, "/r/.git/worktrees/wt/HEAD", ""},
      {c, c, "/r/.git/config", ""},
      {c, c, "/elsewhere/HEAD", ""},
      {c, c, "/r/.git", ""},
      // A linked worktree: its own HEAD counts, the main copy's does not.
      {g, c, "/r/.git/worktrees/wt/HEAD", "head"},
      {g, c, "/r/.git/HEAD", ""},
      {g, c, "/r/.git/index", ""},
      {g, c, "/r/.git/refs/heads/side", "refs"},
  };
  for (const auto& k : cases) EXPECT_EQ(classifyGitPath(k.git, k.common, k.path), k.kind) << k.git << " " << k.path;
}

TEST(Fingerprint, LooseAndPackedBranchAndDetached) {
  gittest::Repo repo;
  const std::string head = repo.Commit("first");
  const std::string g = repo.path() + "/.git";
  EXPECT_TRUE(base::HasPrefix(gitFingerprint(g, g), "h:" + head.substr(0, 8) + "|i:"));
  repo.Git({"pack-refs", "--all"});
  EXPECT_TRUE(base::HasPrefix(gitFingerprint(g, g), "h:refs/hea|i:")) << gitFingerprint(g, g);
  repo.Git({"checkout", "-q", "--detach"});
  EXPECT_TRUE(base::HasPrefix(gitFingerprint(g, g), "h:" + head.substr(0, 8) + "|"));
}

// HEAD is a file anything that touched the repository may have written: a
// "ref: " that leaves the git folder, or names no ref, is never read, so
// no byte of another file reaches the fingerprint.
TEST(Fingerprint, AHeadRefOutsideTheRefsIsNeverRead) {
  gittest::Repo repo;
  const std::string head = repo.Commit("first");
  const std::string g = repo.path() + "/.git";
  testutil::TempDir outside{"fp-outside-"};
  const std::string secret = "S3CRETBYTESofanotherfile";
  ASSERT_TRUE(base::WriteFileAtomic(outside.sub("secret"), secret + "\n", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(g + "/not-a-ref", secret + "\n", 0600));
  ASSERT_TRUE(base::MkdirAll(g + "/refs/heads", 0755));
  ASSERT_EQ(::symlink(outside.sub("secret").c_str(), (g + "/refs/heads/link-out").c_str()), 0);
  const std::string up = "../../../../../../../../../.." + outside.sub("secret");
  const std::vector<std::string> refs = {
      up,                                   // up and out of the git folder
      outside.sub("secret"),                // an absolute path
      "refs/../../" + up,                   // into refs, then out
      "refs/heads/../../not-a-ref",         // back up inside the git folder
      "not-a-ref",                          // inside, but not under refs/
      "refs/heads/link-out",                // a ref that is a link leading out
  };
  for (const auto& ref : refs) {
    ASSERT_TRUE(base::WriteFileAtomic(g + "/HEAD", "ref: " + ref + "\n", 0644));
    const std::string fp = gitFingerprint(g, g);
    EXPECT_EQ(fp.find(secret.substr(0, 8)), std::string::npos) << ref << " -> " << fp;
    EXPECT_TRUE(base::HasPrefix(fp, "h:" + ref.substr(0, 8) + "|i:")) << ref << " -> " << fp;
  }
  // A branch still reads as its commit.
  ASSERT_TRUE(base::WriteFileAtomic(g + "/HEAD", "ref: refs/heads/side\n", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(g + "/refs/heads/side", head + "\n", 0644));
  EXPECT_TRUE(base::HasPrefix(gitFingerprint(g, g), "h:" + head.substr(0, 8) + "|i:")) << gitFingerprint(g, g);
}

TEST(Subscribe, NotARepository) {
  testutil::TempDir plain;
  auto s = subscribeGitEvents(Context::Background(), plain.path());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), plain.path() + " is not a git repository");
}

TEST(Subscribe, SharedWatcherAndItsCharge) {
  gittest::Repo repo;
  repo.Commit("first");
  const size_t repos_before = watchedRepos();
  const int64_t budget_before = watchBudgetUsed();
  auto a = subscribeGitEvents(Context::Background(), repo.path());
  ASSERT_TRUE(a) << a.error().Message();
  auto b = subscribeGitEvents(Context::Background(), repo.path() + "/.");
  ASSERT_TRUE(b);
  EXPECT_EQ(watchedRepos(), repos_before + 1);
  EXPECT_GT(watchBudgetUsed(), budget_before);

  a->cancel();
  a->cancel();
  EXPECT_EQ(watchedRepos(), repos_before + 1);
  repo.Git({"checkout", "-q", "-b", "side"});
  auto got = drain(*b->queue, 1s);
  EXPECT_FALSE(got.empty());
  EXPECT_TRUE(drain(*a->queue, 300ms).empty());  // the cancelled one gets nothing

  b->cancel();
  EXPECT_EQ(watchedRepos(), repos_before);
  EXPECT_EQ(watchBudgetUsed(), budget_before);
}

TEST(Subscribe, BurstIsOneFlushInFixedOrder) {
  gittest::Repo repo;
  repo.Commit("first");
  auto s = subscribeGitEvents(Context::Background(), repo.path());
  ASSERT_TRUE(s);
  const std::string g = repo.path() + "/.git/";
  // Written refs first: one flush still names head first. A loaded machine
  // can part the two writes by more than the flush delay, so a burst that
  // came as two flushes is tried again.
  std::vector<GitEvent> first;
  for (int attempt = 0; attempt < 5; ++attempt) {
    ASSERT_TRUE(base::WriteFileAtomic(g + "packed-refs", "# pack-refs with: peeled fully-peeled sorted \n", 0644));
    ASSERT_TRUE(base::WriteFileAtomic(g + "HEAD", "ref: refs/heads/main\n", 0644));
    first = drain(*s->queue, 600ms);
    if (types(first) != std::vector<std::string>{"refs", "head"}) break;
  }
  ASSERT_EQ(types(first), (std::vector<std::string>{"head", "refs"}));
  EXPECT_EQ(first[0].Rev, first[1].Rev);

  // A lock appears: "lock"; a branch's lock file: nothing.
  // Written in place, as git writes its lock files (an atomic write would
  // show its temporary file in refs/).
  touch(g + "refs/heads/main.lock");
  EXPECT_TRUE(drain(*s->queue, 400ms).empty());
  touch(g + "index.lock");
  EXPECT_EQ(types(drain(*s->queue, 400ms)), std::vector<std::string>{"lock"});
  ASSERT_TRUE(base::WriteFileAtomic(g + "MERGE_HEAD", "x\n", 0644));
  EXPECT_EQ(types(drain(*s->queue, 400ms)), std::vector<std::string>{"op"});
  s->cancel();
}

TEST(Subscribe, GuardedWritesAreAnnounced) {
  gittest::Repo repo;
  repo.Commit("first");
  // Nobody follows the repository: publishing starts nothing.
  const size_t before = watchedRepos();
  gitrepo::publishGitEvent(repo.path(), "op");
  EXPECT_EQ(watchedRepos(), before);

  auto s = subscribeGitEvents(Context::Background(), repo.path());
  ASSERT_TRUE(s);
  auto quick = gitrepo::beginGitWrite(repo.path(), "checkout", "");
  quick();
  EXPECT_EQ(types(drain(*s->queue, 500ms)), std::vector<std::string>{"op"});

  auto slow = gitrepo::beginGitWrite(repo.path(), "checkout", "");
  std::this_thread::sleep_for(300ms);
  slow();
  EXPECT_EQ(types(drain(*s->queue, 500ms)), (std::vector<std::string>{"op", "op"}));
  s->cancel();
}

TEST(Subscribe, BudgetBoundaryAndLinkedWorktrees) {
  gittest::Repo repo;
  repo.Commit("first");
  const std::string wt = repo.Beside("wt");
  repo.Git({"worktree", "add", "-q", "-b", "side", wt});
  auto entries = base::ReadDir(repo.path() + "/.git");
  ASSERT_TRUE(entries);
  const int64_t cost = static_cast<int64_t>(entries->size()) + 1;
  const int64_t used = watchBudgetUsed();

  setWatchBudgetLimit(used + cost - 1);
  auto refused = subscribeGitEvents(Context::Background(), repo.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "cannot watch " + repo.path() + "/.git: too many repositories are watched");
  EXPECT_EQ(watchBudgetUsed(), used);

  setWatchBudgetLimit(used + cost);  // exactly to the limit: accepted
  auto exact = subscribeGitEvents(Context::Background(), repo.path());
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(watchBudgetUsed(), used + cost);  // the optional folders no longer fit
  exact->cancel();
  setWatchBudgetLimit(kWatchBudget);

  // Two worktrees of one repository: two watchers; the worktree's own HEAD.
  const size_t before = watchedRepos();
  auto main_sub = subscribeGitEvents(Context::Background(), repo.path());
  auto wt_sub = subscribeGitEvents(Context::Background(), wt);
  ASSERT_TRUE(main_sub);
  ASSERT_TRUE(wt_sub);
  EXPECT_EQ(watchedRepos(), before + 2);
  gittest::RunGit(wt, {"checkout", "-q", "-b", "other"});
  auto got = types(drain(*wt_sub->queue, 600ms));
  EXPECT_NE(std::find(got.begin(), got.end(), "head"), got.end());
  main_sub->cancel();
  wt_sub->cancel();
  EXPECT_EQ(watchedRepos(), before);
}

// Past the system's queue of events, what was lost is said to be lost, so
// that a reader looks again rather than missing a change for good.
TEST(FsWatcher, AQueueThatRanOverSaysEventsWereLost) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  int limit = 0;
  limit_file >> limit;
  ASSERT_GT(limit, 0);
  ASSERT_LE(limit, 1 << 18) << "a queue this long takes too many files to run over";
  testutil::TempDir dir;
  auto w = FsWatcher::New();
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE((*w)->Add(dir.path()));
  // Each new file is at least two events (made, then written and closed).
  for (int i = 0; i <= limit / 2; ++i) touch(dir.sub("f" + std::to_string(i)));
  std::vector<FsEvent> events;
  while ((*w)->Next(base::Duration(0), events) == WaitResult::kEvents) {
  }
  size_t lost = 0;
  for (const FsEvent& ev : events) {
    if (!ev.lost) continue;
    ++lost;
    EXPECT_EQ(ev.path, "");
  }
  EXPECT_EQ(lost, 1u) << events.size() << " events read";
  // The watch goes on after it.
  touch(dir.sub("after"));
  events.clear();
  ASSERT_EQ((*w)->Next(std::chrono::seconds(10), events), WaitResult::kEvents);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().path, dir.sub("after"));
  EXPECT_FALSE(events.front().lost);
}

// A dropped watch reports nothing more, not even a change the system had
// queued before the drop, nor the system's own notices of it; the other
// watches go on as they were, and the folder can be watched again.
TEST(FsWatcher, ADroppedWatchReportsNothingMore) {
  testutil::TempDir dropped;
  testutil::TempDir kept;
  testutil::TempDir removed;
  auto w = FsWatcher::New();
  ASSERT_TRUE(w) << w.error().Message();
  auto gone = (*w)->Add(dropped.path());
  ASSERT_TRUE(gone) << gone.error().Message();
  ASSERT_TRUE((*w)->Add(kept.path()));
  const std::string folder = removed.sub("f");
  ASSERT_TRUE(base::MkdirAll(folder));
  auto went = (*w)->Add(folder);
  ASSERT_TRUE(went) << went.error().Message();
  touch(dropped.sub("before"));  // queued, not read yet
  // The system drops this watch itself and queues its notice; dropping it
  // here too, before that is read, is no error.
  ASSERT_TRUE(base::RemoveAll(folder));
  ASSERT_TRUE((*w)->Remove(*gone));
  ASSERT_TRUE((*w)->Remove(*went));
  ASSERT_TRUE((*w)->Remove(*gone));  // twice: nothing left to drop
  touch(dropped.sub("after"));
  touch(kept.sub("seen"));
  // The events of one queue come in order, and Next reads all that are
  // queued: the kept folder's change comes last.
  std::vector<FsEvent> events;
  ASSERT_EQ((*w)->Next(std::chrono::seconds(10), events), WaitResult::kEvents);
  ASSERT_FALSE(events.empty());
  for (const FsEvent& ev : events) EXPECT_EQ(ev.path, kept.sub("seen"));

  auto again = (*w)->Add(dropped.path());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_NE(*again, *gone);
  touch(dropped.sub("again"));
  events.clear();
  ASSERT_EQ((*w)->Next(std::chrono::seconds(10), events), WaitResult::kEvents);
  ASSERT_FALSE(events.empty());
  for (const FsEvent& ev : events) EXPECT_EQ(ev.path, dropped.sub("again"));
}

TEST(Queue, DropsPastSixteen) {
  EventQueue q;
  for (int i = 0; i < 20; ++i) q.TryPush(GitEvent{.Type = "head", .Rev = std::to_string(i)});
  EXPECT_EQ(drain(q, 50ms).size(), EventQueue::kCapacity);
}

}  // namespace
}  // namespace qvl::gitwatch
