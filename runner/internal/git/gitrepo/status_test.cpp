#include "runner/internal/git/gitrepo/status.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/git/gitrepo/keywatch.hpp"
#include "runner/internal/git/gitrepo/repo.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/git/gittest/gittest.hpp"
#include "runner/internal/core/spawns/spawns.hpp"

#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::gitrepo {
namespace {

TEST(GitOutput, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/gitout", LLVMFuzzerTestOneInput); }

using namespace std::chrono_literals;
const Context kBg = Context::Background();

const GitChange* find(const Status& s, std::string_view path) {
  for (const auto& c : s.Changes) {
    if (c.Path == path) return &c;
  }
  return nullptr;
}

uint64_t statusRuns() { return spawns::Default().Snapshot().total["git status"]; }

// A password written into the origin's address never shows; the login does,
// also once the address changes under the cached one.
TEST(StatusOf, UpstreamShowsTheLoginWithoutThePassword) {
  gittest::Repo repo;
  repo.Git({"remote", "add", "origin", "https://ann:hunter2@forge.example/o/r.git"});
  auto s = statusOf(kBg, repo.path());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Upstream, "https://ann@forge.example/o/r.git");
  EXPECT_FALSE(base::Contains(base::Marshal(ToJSON(*s)), "hunter2"));
  repo.Git({"remote", "set-url", "origin", "https://bob:swordfish-longer@forge.example/o/r.git"});
  auto again = statusOf(kBg, repo.path());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Upstream, "https://bob@forge.example/o/r.git");
}

TEST(StatusOf, RepositoryWithoutCommits) {
  gittest::Repo repo;
  repo.Write("a.txt", "one\ntwo\n");
  repo.Write("b.txt", "x\n");
  repo.Git({"add", "b.txt"});
  auto s = statusOf(kBg, repo.path());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Head, "");
  EXPECT_EQ(s->Branch, "main");
  EXPECT_EQ(s->Upstream, "local");
  EXPECT_EQ(s->State, "clean");
  const GitChange* a = find(*s, "a.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Status, "U");
  EXPECT_EQ(a->Add, 2);
  EXPECT_FALSE(a->Staged);
  const GitChange* b = find(*s, "b.txt");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Status, "A");
  EXPECT_TRUE(b->Staged);
  EXPECT_EQ(b->Add, 0);  // no numstat before the first commit
  const std::string json = base::Marshal(ToJSON(*s));
  EXPECT_TRUE(base::HasPrefix(json, "{\"branch\":\"main\",\"upstream\":\"local\",\"upstreamRef\":\"\",\"ahead\":0,"))
      << json;
  EXPECT_TRUE(base::Contains(json, "\"conflicts\":[],\"head\":\"\",\"detached\":false,\"lock\":null,\"op\":null"));
}

TEST(StatusOf, ModifiedRenamedDeletedAndCounts) {
  gittest::Repo repo;
  repo.Write("keep.txt", "1\n2\n3\n");
  repo.Write("src/old/x.go", "package x\n\nfunc A() {}\n");
  repo.Write("gone.txt", "bye\n");
  repo.Commit("first");
  repo.Write("keep.txt", "1\nTWO\n3\n4\n");
  repo.Git({"mv", "src/old", "src/new"});
  repo.Git({"rm", "-q", "gone.txt"});
  repo.Write("with space \xff.txt", "a\n");  // a name that is not UTF-8
  auto s = statusOf(kBg, repo.path());
  ASSERT_TRUE(s) << s.error().Message();
  const GitChange* keep = find(*s, "keep.txt");
  ASSERT_TRUE(keep);
  EXPECT_EQ(keep->Status, "M");
  EXPECT_FALSE(keep->Staged);
  EXPECT_EQ(keep->Add, 2);
  EXPECT_EQ(keep->Del, 1);
  const GitChange* moved = find(*s, "src/new/x.go");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Status, "R");
  EXPECT_TRUE(moved->Staged);
  const GitChange* gone = find(*s, "gone.txt");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Status, "D");
  EXPECT_EQ(gone->Del, 1);
  const GitChange* odd = find(*s, "with space \xff.txt");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->Status, "U");
  EXPECT_EQ(odd->Add, 1);
  EXPECT_EQ(s->Head.size(), 8u);
}

TEST(StatusOf, BothAddedConflict) {
  gittest::Repo repo;
  repo.Commit("base");
  repo.Diverge("both.txt");
  repo.Git({"merge", "side"}, false);
  auto s = statusOf(kBg, repo.path());
  ASSERT_TRUE(s) << s.error().Message();
  const GitChange* c = find(*s, "both.txt");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Status, "C");
  EXPECT_FALSE(c->Staged);
  EXPECT_EQ(s->Conflicts, std::vector<std::string>{"both.txt"});
  EXPECT_EQ(s->State, "merge");
}

TEST(StatusOf, DetachedHeadAndOrigin) {
  gittest::Repo remote(true);
  gittest::Repo repo;
  const std::string head = repo.Commit("first");
  repo.Git({"remote", "add", "origin", remote.path()});
  repo.Git({"push", "-q", "-u", "origin", "main"});
  repo.Commit("second");
  auto ahead = statusOf(kBg, repo.path());
  ASSERT_TRUE(ahead);
  EXPECT_EQ(ahead->Upstream, remote.path());
  EXPECT_EQ(ahead->UpstreamRef, "origin/main");
  EXPECT_EQ(ahead->Ahead, 1);
  EXPECT_EQ(ahead->Behind, 0);

  repo.Git({"checkout", "-q", head});
  auto s = statusOf(kBg, repo.path());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Detached);
  EXPECT_EQ(s->Branch, "detached at " + head.substr(0, 7));
  EXPECT_EQ(s->Head, head.substr(0, 8));
  EXPECT_EQ(s->UpstreamRef, "");
}

TEST(StatusOf, UntrackedCountingBounds) {
  gittest::Repo repo;
  repo.Commit("first");
  for (int i = 0; i < 201; ++i) repo.Write(fmt::format("u/f{:03}.txt", i), "a\nb\n");
  repo.Write("big.txt", std::string(600 * 1024, 'x') + "\n");
  auto s = statusOf(kBg, repo.path());
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Changes.size(), 202u);
  // git lists big.txt before u/: it is among the first 200, but too large.
  EXPECT_EQ(find(*s, "big.txt")->Add, 0);
  EXPECT_EQ(find(*s, "u/f000.txt")->Add, 2);
  EXPECT_EQ(find(*s, "u/f198.txt")->Add, 2);
  EXPECT_EQ(find(*s, "u/f199.txt")->Add, 0);  // the 201st untracked path
}

// An untracked link is counted as what it is, never as the file it leads
// to, inside the working copy or anywhere else on the machine.
TEST(StatusOf, UntrackedLinksAreNotReadThrough) {
  gittest::Repo repo;
  repo.Commit("first");
  const std::string outside = repo.Beside("outside.txt");
  ASSERT_TRUE(testutil::WriteFixture(outside, "one\ntwo\nthree\n"));
  repo.Write("plain.txt", "a\nb\n");
  ASSERT_EQ(::symlink(outside.c_str(), (repo.path() + "/out-link").c_str()), 0);
  ASSERT_EQ(::symlink("plain.txt", (repo.path() + "/in-link").c_str()), 0);
  auto s = statusOf(kBg, repo.path());
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_NE(find(*s, "out-link"), nullptr);
  EXPECT_EQ(find(*s, "out-link")->Add, 0);
  EXPECT_EQ(find(*s, "in-link")->Add, 0);
  EXPECT_EQ(find(*s, "plain.txt")->Add, 2);
}

TEST(ParseStatusV2, FieldsAndMalformedLines) {
  using namespace std::string_literals;
  const std::string out = "# branch.oid (initial)\0# branch.head (detached)\0"s +
                          "# branch.upstream origin/x\0# branch.ab +3 -2\0"s +
                          "1 .M N... 100644 100644 100644 aa bb p with space\0"s +
                          "2 R. N... 100644 100644 100644 aa bb R100 new\0old\0"s +
                          "u UU N... 1 2 3 4 a b c conflicted\0? untracked\0"s + "1 bad\0! ignored\0"s;
  StatusV2 p = parseStatusV2(out);
  EXPECT_EQ(p.Commit, "");
  EXPECT_TRUE(p.Detached);
  EXPECT_EQ(p.Upstream, "origin/x");
  EXPECT_EQ(p.Ahead, 3);
  EXPECT_EQ(p.Behind, 2);
  ASSERT_EQ(p.Entries.size(), 4u);
  EXPECT_EQ(p.Entries[0].Path, "p with space");
  EXPECT_EQ(p.Entries[1].Path, "new");
  EXPECT_EQ(p.Entries[2].Path, "conflicted");
  EXPECT_EQ(p.Entries[3].Path, "untracked");
  EXPECT_EQ(p.Entries[3].X, '?');
}

TEST(ChangesFromV2, StatusLetters) {
  struct Case {
    char x, y;
    const char* status;
    bool staged;
  } cases[] = {
      {'A', 'A', "C", false}, {'D', 'D', "C", false}, {'U', 'D', "C", false}, {'?', '?', "U", false},
      {'R', '.', "R", true},  {'.', 'M', "M", false}, {'M', 'M', "M", true},  {'A', 'M', "A", true},
      {'.', 'D', "D", false},
  };
  for (const auto& c : cases) {
    auto ch = changesFromV2("/nonexistent", {PorcelainEntry{.X = c.x, .Y = c.y, .Path = "p"}}, {});
    ASSERT_EQ(ch.size(), 1u);
    EXPECT_EQ(ch[0].Status, c.status) << c.x << c.y;
    EXPECT_EQ(ch[0].Staged, c.staged) << c.x << c.y;
  }
}

TEST(CachedStatus, SharesOneRunAndReusesWhileNothingChanged) {
  gittest::Repo repo;
  repo.Write("a.txt", "1\n");
  repo.Commit("first");
  // A slow status: a hook would not slow git status, so a big tree does it.
  for (int i = 0; i < 300; ++i) repo.Write(fmt::format("d/f{}.txt", i), "x\n");
  const uint64_t before = statusRuns();
  std::vector<std::jthread> threads;
  std::vector<Result<Status>> results(4, Fail(Error("unset")));
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { results[i] = cachedStatus(kBg, repo.path()); });
  }
  threads.clear();
  for (const auto& r : results) ASSERT_TRUE(r) << r.error().Message();
  const uint64_t after_first = statusRuns();
  EXPECT_GE(after_first, before + 1);
  EXPECT_LE(after_first, before + 4);
  // Within 5 s with no file changed: no process at all.
  auto again = cachedStatus(kBg, repo.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(statusRuns(), after_first);
  EXPECT_EQ(again->Rev, results[0]->Rev);

  // A staged change moves the index: computed afresh.
  repo.Git({"add", "d/f1.txt"});
  auto changed = cachedStatus(kBg, repo.path());
  ASSERT_TRUE(changed);
  EXPECT_EQ(statusRuns(), after_first + 1);
  EXPECT_NE(changed->Rev, again->Rev);

  // A finished tree write anywhere makes it stale too.
  noteTreeWrite();
  (void)cachedStatus(kBg, repo.path());
  EXPECT_EQ(statusRuns(), after_first + 2);
}

// The cache skips reading its key while the kernel reports no change in
// the folders the key rests on. Each change below moves a file of the key
// in a different way (in place, made, removed, renamed over, in a nested
// ref folder, of a time alone): every one must still be seen by the very
// next read.
TEST(CachedStatus, EveryChangeOfTheKeyIsSeenAtOnceThoughTheKeyIsNotRead) {
  gittest::Repo repo;
  repo.Write("a.txt", "1\n");
  repo.Commit("first");
  repo.Git({"checkout", "-q", "-b", "topic/deep"});
  repo.Git({"remote", "add", "origin", "https://example.invalid/r.git"});
  repo.Git({"update-ref", "refs/remotes/origin/topic/deep", "HEAD"});
  repo.Git({"config", "branch.topic/deep.remote", "origin"});
  repo.Git({"config", "branch.topic/deep.merge", "refs/heads/topic/deep"});
  const std::string git = repo.path() + "/.git";
  const auto touch = [](const std::string& p) { ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), nullptr, 0), 0) << p; };
  const auto append = [](const std::string& p, std::string_view text) {
    auto old = base::ReadFile(p);
    ASSERT_TRUE(base::WriteFileAtomic(p, old.value_or("") + std::string(text), 0644));
  };
  struct Change {
    std::string_view what;
    std::function<void()> make;
  };
  const Change changes[] = {
      {"the index's time alone", [&] { touch(git + "/index"); }},
      {"a lock made", [&] { ASSERT_TRUE(base::WriteFileAtomic(git + "/index.lock", "", 0644)); }},
      {"the lock removed", [&] { ASSERT_TRUE(base::Remove(git + "/index.lock")); }},
      {"a merge begun", [&] { ASSERT_TRUE(base::WriteFileAtomic(git + "/MERGE_HEAD", "x\n", 0644)); }},
      {"the merge given up", [&] { ASSERT_TRUE(base::Remove(git + "/MERGE_HEAD")); }},
      {"a fetch written in place", [&] {
         std::FILE* f = std::fopen((git + "/FETCH_HEAD").c_str(), "a");
         ASSERT_NE(f, nullptr);
         std::fputs("x\n", f);
         std::fclose(f);
       }},
      {"a commit on a nested branch", [&] { repo.Commit("second"); }},
      {"the upstream moved", [&] { repo.Git({"update-ref", "refs/remotes/origin/topic/deep", "HEAD"}); }},
      {"a branch made", [&] { repo.Git({"branch", "other"}); }},
      {"refs packed", [&] { repo.Git({"pack-refs", "--all"}); }},
      {"a remote's folder made", [&] { repo.Git({"update-ref", "refs/remotes/fork/x", "HEAD"}); }},
      {"HEAD moved to another branch", [&] { repo.Git({"symbolic-ref", "HEAD", "refs/heads/other"}); }},
      {"packed refs rewritten in place", [&] { append(git + "/packed-refs", ""); touch(git + "/packed-refs"); }},
  };
  for (const auto& c : changes) {
    ASSERT_TRUE(cachedStatus(kBg, repo.path()));
    // Read twice with nothing changed: the second is answered from the watch.
    const uint64_t answered = KeyWatch::Default().Answered();
    const uint64_t runs = statusRuns();
    ASSERT_TRUE(cachedStatus(kBg, repo.path()));
    EXPECT_EQ(statusRuns(), runs) << c.what;
    EXPECT_GT(KeyWatch::Default().Answered(), answered) << c.what;
    c.make();
    ASSERT_TRUE(cachedStatus(kBg, repo.path()));
    EXPECT_EQ(statusRuns(), runs + 1) << "not seen at once: " << c.what;
  }
}

// Repositories that were watched and then removed leave the watch: after
// more of them than the watch holds came and went, a new one is still
// watched and its key answered without a reading.
TEST(KeyWatchTable, RemovedRepositoriesMakeRoomForNewOnes) {
  testutil::TempDir root("keywatch");
  KeyWatch& w = KeyWatch::Default();
  const auto watched = [&](const std::string& folder, const std::string& key) {
    EXPECT_TRUE(base::MkdirAll(folder + "/.git", 0755));
    KeyWatch::Reading rd = w.Begin(folder, "refs/heads/main");
    EXPECT_TRUE(rd.Watch(folder + "/.git"));
    EXPECT_TRUE(rd.Watch(folder));
    w.Store(rd, key);
    return w.Unchanged(folder, "refs/heads/main");
  };
  for (int i = 0; i < 300; ++i) {
    const std::string folder = root.sub("gone" + std::to_string(i));
    ASSERT_EQ(watched(folder, "key" + std::to_string(i)), "key" + std::to_string(i)) << i;
    ASSERT_TRUE(base::RemoveAll(folder));
  }
}

// A notice instance the kernel refused (the user's instances used up) is
// asked for again once the interval has passed, not before, and the keys
// are then answered from the watch.
TEST(KeyWatchInstance, ARefusedInstanceIsAskedForAgainAfterTheInterval) {
  testutil::TempDir root("keywatch");
  KeyWatch& w = KeyWatch::Default();
  bool refuse = true;
  int asked = 0;
  auto now = std::chrono::steady_clock::now();
  KeyWatch::SetInstanceForTest(
      [&] {
        ++asked;
        if (refuse) {
          errno = EMFILE;
          return -1;
        }
        return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      },
      [&] { return now; });
  const std::string folder = root.sub("repo");
  ASSERT_TRUE(base::MkdirAll(folder + "/.git", 0755));
  const auto read = [&](const std::string& key) {
    KeyWatch::Reading rd = w.Begin(folder, "refs/heads/main");
    const bool watched = rd.Watch(folder + "/.git") && rd.Watch(folder);
    w.Store(rd, key);
    return watched ? w.Unchanged(folder, "refs/heads/main") : std::nullopt;
  };
  EXPECT_EQ(read("k1"), std::nullopt) << "watched with no instance";
  EXPECT_EQ(asked, 1);
  refuse = false;
  struct Step {
    std::chrono::steady_clock::duration later;
    int asked;
    bool watched;
  };
  const Step steps[] = {
      {0s, 1, false},                          // at once: not asked again
      {KeyWatch::kInitRetry - 1ms, 1, false},  // just before the interval ends
      {1ms, 2, true},                          // the interval is over: asked, and watched
      {KeyWatch::kInitRetry * 3, 2, true},     // held: never asked again
  };
  int i = 0;
  for (const Step& st : steps) {
    now += st.later;
    const std::string key = "k" + std::to_string(++i + 1);
    EXPECT_EQ(read(key), st.watched ? std::optional(key) : std::nullopt) << "step " << i;
    EXPECT_EQ(asked, st.asked) << "step " << i;
  }
  KeyWatch::SetInstanceForTest(nullptr, nullptr);
  EXPECT_EQ(read("k9"), "k9") << "the kernel's own instance after the test's";
}

TEST(CachedStatus, ConcurrentCallersShareOneComputation) {
  gittest::Repo repo;
  repo.Commit("first");
  for (int i = 0; i < 2000; ++i) repo.Write(fmt::format("d{}/f{}.txt", i % 20, i), "x\n");
  for (int round = 0; round < 3; ++round) {
    noteTreeWrite();
    const uint64_t before = statusRuns();
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EXPECT_TRUE(cachedStatus(kBg, repo.path())); });
    threads.clear();
    // Eight callers arriving together: far fewer runs than callers.
    EXPECT_LT(statusRuns() - before, 8u);
  }
}

TEST(CachedStatus, StaleRecordDuringGuardedWrite) {
  gittest::Repo repo;
  repo.Commit("first");
  auto first = cachedStatus(kBg, repo.path());
  ASSERT_TRUE(first);
  auto release = beginGitWrite(repo.path(), "checkout", "Switching to side");
  release();  // the release clears the record: the next status is computed
  auto fresh = cachedStatus(kBg, repo.path());
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->Stale);

  auto release2 = beginGitWrite(repo.path(), "checkout", "Switching to side");
  const uint64_t before = statusRuns();
  auto during = cachedStatus(kBg, repo.path());
  ASSERT_TRUE(during);
  EXPECT_TRUE(during->Stale);
  ASSERT_TRUE(during->Op);
  EXPECT_EQ(during->Op->Label, "Switching to side");
  EXPECT_EQ(statusRuns(), before);
  release2();
  auto after = cachedStatus(kBg, repo.path());
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->Stale);
  EXPECT_FALSE(after->Op);
}

// Holds the first status computation of `dir` after its status command,
// at the look-up of the origin that follows it, until Release.
class HeldAtOriginLookUp {
 public:
  explicit HeldAtOriginLookUp(std::string dir) : dir_(std::move(dir)) {
    gitrun::setGitCredentialStep([this](const Context&, std::string_view dir,
                                        const std::vector<std::string>& args) -> Result<gitrun::Credentials> {
      if (dir == dir_ && !args.empty() && args.front() == "remote") {
        std::unique_lock lock(mu_);
        if (!held_) {
          held_ = true;
          cv_.notify_all();
          cv_.wait(lock, [&] { return go_; });
        }
      }
      return gitrun::Credentials{};
    });
  }
  ~HeldAtOriginLookUp() { gitrun::setGitCredentialStep(nullptr); }
  HeldAtOriginLookUp(const HeldAtOriginLookUp&) = delete;
  HeldAtOriginLookUp& operator=(const HeldAtOriginLookUp&) = delete;

  void WaitHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_; });
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      go_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::string dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool go_ = false;
};

// A repository whose committed a.txt a guarded write (of `op`) changes
// while a status computation of it, begun before the write, is held after
// its status command, at the look-up of the origin that follows it: the
// computation goes on at hold.Release() and answers into `early`.
struct StatusBeforeAWrite {
  explicit StatusBeforeAWrite(std::string_view op) {
    repo.Write("a.txt", "1\n");
    repo.Commit("first");
    computing = std::jthread([this] { early = cachedStatus(kBg, repo.path()); });
    hold.WaitHeld();
    auto release = beginGitWrite(repo.path(), op, "");
    repo.Write("a.txt", "2\n");
    release();
  }

  gittest::Repo repo;
  HeldAtOriginLookUp hold{repo.path()};
  Result<Status> early = Fail(Error("unset"));
  std::jthread computing;
};

// A status that a guarded write overlapped is answered but not kept: what
// the write changed can lie outside the change key (a file of the working
// tree, the configuration), so the next caller would be served a record
// from before the write for as long as the key stays the same.
TEST(CachedStatus, AComputationAGuardedWriteOverlappedIsNotKept) {
  StatusBeforeAWrite w("branch");
  gittest::Repo& repo = w.repo;
  w.hold.Release();
  w.computing.join();
  ASSERT_TRUE(w.early) << w.early.error().Message();
  EXPECT_EQ(find(*w.early, "a.txt"), nullptr) << "the status command ran before the write";

  auto next = cachedStatus(kBg, repo.path());
  ASSERT_TRUE(next) << next.error().Message();
  const GitChange* a = find(*next, "a.txt");
  ASSERT_NE(a, nullptr) << "the record from before the write was kept and served after it";
  EXPECT_EQ(a->Status, "M");
}

// A caller that arrives after a guarded write has come and gone does not
// take the answer of a computation that began before the write: that
// answer may miss what the write did, yet it would be served as fresh. The
// caller waits for it and gets one of its own.
TEST(CachedStatus, ACallerAfterAWriteDoesNotJoinAComputationFromBeforeIt) {
  StatusBeforeAWrite w("commit");
  gittest::Repo& repo = w.repo;
  auto st = repoStateOf(repo.path());
  std::shared_ptr<statusFlight> flight;
  {
    std::lock_guard lock(st->mu);
    flight = st->flight;
  }
  ASSERT_NE(flight, nullptr);
  Result<Status> late = Fail(Error("unset"));
  std::jthread asking([&] { late = cachedStatus(kBg, repo.path()); });
  // The late caller has found the computation under way (it holds it too).
  ASSERT_TRUE(testutil::Eventually([&] { return flight.use_count() > 3; }));
  w.hold.Release();
  w.computing.join();
  asking.join();
  ASSERT_TRUE(w.early) << w.early.error().Message();
  EXPECT_EQ(find(*w.early, "a.txt"), nullptr) << "the early status command ran before the write";
  ASSERT_TRUE(late) << late.error().Message();
  EXPECT_FALSE(late->Stale);
  const GitChange* a = find(*late, "a.txt");
  ASSERT_NE(a, nullptr) << "a caller after the write was answered from before it";
  EXPECT_EQ(a->Status, "M");
}

TEST(CachedStatus, FailureIsNotStored) {
  testutil::TempDir plain;
  auto s = cachedStatus(kBg, plain.path());
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::HasPrefix(s.error().Message(), "git status: fatal: not a git repository")) << s.error().Message();
}

TEST(CachedStatus, WaitersReceiveTheOneComputationsResult) {
  gittest::Repo repo;
  repo.Commit("first");
  auto st = repoStateOf(repo.path());
  auto flight = std::make_shared<statusFlight>();
  {
    std::lock_guard lock(st->mu);
    st->flight = flight;  // a computation under way
  }
  const uint64_t before = statusRuns();
  std::vector<Result<Status>> got(3, Fail(Error("unset")));
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 3; ++i) waiters.emplace_back([&, i] { got[i] = cachedStatus(kBg, repo.path()); });
    std::this_thread::sleep_for(100ms);
    {
      std::lock_guard lock(flight->mu);
      Status given;
      given.Branch = "from-the-flight";
      flight->status = std::make_shared<const Status>(std::move(given));
      flight->failed = false;
      flight->done = true;
    }
    flight->cv.notify_all();
  }
  for (const auto& r : got) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Branch, "from-the-flight");
  }
  EXPECT_EQ(statusRuns(), before);
  std::lock_guard lock(st->mu);
  st->flight.reset();
}

TEST(CachedStatus, WaiterWhoseContextEndsGetsItsError) {
  gittest::Repo repo;
  repo.Commit("first");
  auto st = repoStateOf(repo.path());
  {
    std::lock_guard lock(st->mu);
    st->flight = std::make_shared<statusFlight>();  // a computation that never ends
  }
  auto [ctx, cancel] = WithTimeout(kBg, 100ms);
  auto s = cachedStatus(ctx, repo.path());
  cancel();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrDeadlineExceeded));
  std::lock_guard lock(st->mu);
  st->flight.reset();
}

// A remote that could not be asked for (git not to be started) reads as
// "local" that once, and is asked for again: it is not kept as the answer
// while the config stays the same.
TEST(OriginURL, AGitThatCouldNotBeAskedIsNotKeptAsNoRemote) {
  gittest::Repo repo;
  repo.Git({"remote", "add", "origin", "https://example.com/a.git"});
  {
    testutil::ScopedEnv no_git;
    no_git.Set("PATH", "/nonexistent");
    EXPECT_EQ(originURL(Context::Background(), repo.path()), "local");
  }
  EXPECT_EQ(originURL(Context::Background(), repo.path()), "https://example.com/a.git");
}

}  // namespace
}  // namespace qvl::gitrepo
