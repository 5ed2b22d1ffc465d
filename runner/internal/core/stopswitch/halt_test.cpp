#include "runner/internal/core/stopswitch/halt.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/sys/procstats.hpp"
#include "runner/internal/core/stopswitch/test_support.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::stopswitch {
namespace {

using namespace std::chrono_literals;
using testing::ProcState;
using testing::Tree;
using testing::WaitStopped;

// A terminal registry over real processes that the test started.
struct TestTerminals : Terminals {
  std::mutex mu;
  std::vector<LiveSession> live;
  std::vector<std::string> closed;
  std::vector<TermRow> rows;

  std::vector<LiveSession> AllSessionsWith() override {
    std::lock_guard lock(mu);
    return live;
  }
  bool Close(std::string_view sid, std::string_view scope) override {
    std::lock_guard lock(mu);
    for (auto it = live.begin(); it != live.end(); ++it) {
      if (it->SID == sid && it->Scope == scope) {
        live.erase(it);
        closed.emplace_back(sid);
        return true;
      }
    }
    return false;
  }
  Result<std::vector<TermRow>> Look() override {
    std::lock_guard lock(mu);
    return rows;
  }
  void Add(LiveSession s) {
    std::lock_guard lock(mu);
    live.push_back(std::move(s));
  }
};

struct TestQueue : ApprovalQueue {
  std::vector<ApprovalRequest> pending;
  std::vector<std::tuple<std::string, bool, std::string>> answers;
  uint64_t stamp = 0;  // what Stamp says: 0, the queue cannot tell
  int looks = 0;
  std::vector<ApprovalRequest> Pending() override {
    ++looks;
    return pending;
  }
  uint64_t Stamp() override { return stamp; }
  Result<> Answer(std::string_view id, bool approved, std::string_view changes) override {
    answers.emplace_back(id, approved, changes);
    return Failf("no run waits on {}", id);  // the stop switch ignores it
  }
};

struct TestScreen : ScreenAgents {
  std::atomic<int> held{-1};
  void hold(bool h) override { held = h ? 1 : 0; }
  std::vector<ScreenAgent> recent(base::Duration) override {
    return {{.session = "s", .agent = "claude", .project = "p", .tool = "click", .doing = "d",
             .at = base::Time::FromUnix(1797462000)}};
  }
};

class Halt : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = Path(home_);
    terms_ = std::make_shared<TestTerminals>();
    screen_ = std::make_shared<TestScreen>();
  }

  std::unique_ptr<HaltState> Make() {
    auto h = std::make_unique<HaltState>();
    h->SetPath(path_);
    h->SetTerminals(terms_);
    h->SetScreen(screen_);
    return h;
  }
  State OnDisk() {
    State st;
    EXPECT_TRUE(Load(path_, st));
    return st;
  }

  qvl::testutil::TempDir temp_{"halt"};
  std::string home_ = temp_.path();
  std::string path_;
  std::shared_ptr<TestTerminals> terms_;
  std::shared_ptr<TestScreen> screen_;
};

TEST_F(Halt, EngageFreezesEveryTreeAndRecordsIt) {
  auto a = Tree::Start(2);
  auto b = Tree::Start(0);
  terms_->Add({.SID = "ta", .Scope = "ws1", .Cmd = "zsh", .ThreadAgent = "claude", .Pid = a->root});
  terms_->Add({.SID = "tb", .Scope = "ws2", .Cmd = "codex", .Pid = b->root});
  terms_->Add({.SID = "tc", .Scope = "ws2", .Cmd = "pidless", .Pid = 0});
  ASSERT_TRUE(sys::procstats::TakeFresh(Context::Background()));  // the shared table shows the new trees
  auto h = Make();
  h->engage("hotkey");
  for (int p : a->All()) EXPECT_TRUE(WaitStopped(p, true)) << p;
  EXPECT_TRUE(WaitStopped(b->root, true));
  EXPECT_EQ(screen_->held, 1);

  State st = OnDisk();
  EXPECT_TRUE(st.Stopped);
  EXPECT_EQ(st.By, "hotkey");
  EXPECT_FALSE(st.Since.IsZero());
  ASSERT_EQ(st.Frozen.size(), 2u);
  EXPECT_EQ(st.Frozen[0].SID, "ta");
  EXPECT_EQ(st.Frozen[0].Scope, "ws1");
  EXPECT_EQ(st.Frozen[0].Cmd, "claude");
  EXPECT_EQ(st.Frozen[0].Pids.front(), a->root);  // the session's process first
  const std::vector<int> all = a->All();
  EXPECT_EQ(std::set<int>(st.Frozen[0].Pids.begin(), st.Frozen[0].Pids.end()), std::set<int>(all.begin(), all.end()));
  EXPECT_EQ(st.Frozen[1].Cmd, "codex");
  EXPECT_EQ(st.Frozen[1].Pids, std::vector<int>{b->root});

  // Pressing again keeps when and by whom the stop was engaged.
  h->engage("app");
  State again = OnDisk();
  EXPECT_EQ(again.By, "hotkey");
  EXPECT_EQ(again.Since, st.Since);
  EXPECT_EQ(again.Frozen.size(), 2u);

  h->resume();
  for (int p : a->All()) EXPECT_TRUE(WaitStopped(p, false)) << p;
  EXPECT_TRUE(WaitStopped(b->root, false));
  EXPECT_EQ(screen_->held, 0);
  State off = OnDisk();
  EXPECT_FALSE(off.Stopped);
  EXPECT_TRUE(off.Since.IsZero());
  EXPECT_TRUE(off.By.empty());
  EXPECT_TRUE(off.Frozen.empty());
}

TEST_F(Halt, NewDescendantGrowsTheRecordAndNothingNewWritesNothing) {
  auto a = Tree::Start(1);
  terms_->Add({.SID = "ta", .Scope = "ws", .Cmd = "sh", .Pid = a->root});
  auto h = Make();
  std::vector<int> tree = a->All();
  h->SetTrees([&](int) { return tree; });
  h->engage("api");
  ASSERT_EQ(h->snapshot().Frozen.at(0).Pids, tree);
  // Nothing new: the file is not written again.
  ASSERT_TRUE(base::Remove(path_));
  h->freezeNow(h->sessionsToFreeze());
  EXPECT_FALSE(base::Exists(path_));
  // A new descendant joins the record.
  auto extra = Tree::Start(0);
  tree.push_back(extra->root);
  h->freezeNow(h->sessionsToFreeze());
  EXPECT_TRUE(WaitStopped(extra->root, true));
  EXPECT_EQ(OnDisk().Frozen.at(0).Pids, tree);
  h->resume();
  EXPECT_TRUE(WaitStopped(extra->root, false));
}

TEST_F(Halt, PersonsShellIsThawedSkippedAndTakenBackByTheNextPress) {
  auto a = Tree::Start(1);
  auto b = Tree::Start(0);
  terms_->Add({.SID = "ta", .Scope = "ws", .Cmd = "claude", .Pid = a->root});
  terms_->Add({.SID = "mine", .Scope = "ws", .Cmd = "zsh", .Pid = b->root});
  auto h = Make();
  h->markHand("mine", b->root);  // not stopped: nothing changes
  EXPECT_FALSE(h->isHand("mine"));

  h->engage("api");
  ASSERT_TRUE(WaitStopped(b->root, true));
  h->markHand("mine", b->root);
  h->markHand("mine", b->root);
  EXPECT_TRUE(WaitStopped(b->root, false));
  EXPECT_TRUE(h->isHand("mine"));
  State st = OnDisk();
  EXPECT_EQ(st.Hand, std::vector<std::string>{"mine"});
  ASSERT_EQ(st.Frozen.size(), 1u);
  EXPECT_EQ(st.Frozen[0].SID, "ta");

  // The loop's pass leaves the shell alone.
  h->freezeNow(h->sessionsToFreeze());
  EXPECT_EQ(ProcState(b->root) == 'T', false);
  // Pressing again takes it back.
  h->engage("api");
  EXPECT_TRUE(WaitStopped(b->root, true));
  EXPECT_TRUE(OnDisk().Hand.empty());
  EXPECT_EQ(OnDisk().Frozen.size(), 2u);
  h->resume();
  EXPECT_TRUE(WaitStopped(b->root, false));
  EXPECT_TRUE(WaitStopped(a->root, false));
}

TEST_F(Halt, FinishTerminatesClosesAndRefusesApprovals) {
  auto a = Tree::Start(2);
  auto b = Tree::Start(0);
  terms_->Add({.SID = "ta", .Scope = "ws1", .Cmd = "claude", .Pid = a->root});
  terms_->Add({.SID = "tb", .Scope = "ws2", .Cmd = "codex", .Pid = b->root});
  auto queue = std::make_shared<TestQueue>();
  queue->pending = {{.ID = "r1", .Lane = "main", .Who = "claude", .Subject = "push"}, {.ID = "r2", .Lane = "main"}};
  ASSERT_TRUE(sys::procstats::TakeFresh(Context::Background()));
  auto h = Make();
  h->SetApprovals({{"main", queue}});
  h->engage("api");
  for (int p : a->All()) ASSERT_TRUE(WaitStopped(p, true));
  const std::vector<int> kids = a->kids;

  h->finish();
  auto sa = a->child.Wait();
  auto sb = b->child.Wait();
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(sa->term_signal, SIGTERM);
  EXPECT_EQ(sb->term_signal, SIGTERM);
  for (int k : kids) {
    // The sleeps were terminated too (gone, or a zombie of init's).
    for (int i = 0; i < 300 && ProcState(k) != '?' && ProcState(k) != 'Z'; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ProcState(k) == '?' || ProcState(k) == 'Z') << k << " " << ProcState(k);
  }
  EXPECT_EQ(terms_->closed, (std::vector<std::string>{"ta", "tb"}));
  ASSERT_EQ(queue->answers.size(), 2u);
  EXPECT_EQ(queue->answers[0], std::make_tuple(std::string("r1"), false, std::string(kFinishAnswer)));
  EXPECT_EQ(std::get<0>(queue->answers[1]), "r2");

  State st = OnDisk();
  EXPECT_TRUE(st.Stopped);
  EXPECT_TRUE(st.Finished);
  EXPECT_FALSE(st.Held);
  EXPECT_TRUE(st.Frozen.empty());
  EXPECT_EQ(h->view()["frozen"], 0);
  EXPECT_EQ(h->haltView().first, true);
  EXPECT_EQ(screen_->held, 1);  // the screen agents stay held

  // A press after finish is a new stop with a new since.
  h->engage("web");
  State fresh = OnDisk();
  EXPECT_FALSE(fresh.Finished);
  EXPECT_EQ(fresh.By, "web");
}

// Pids recorded by an earlier run are checked against the process table
// before any signal: a pid now held by an unrelated process is left alone.
TEST_F(Halt, AfterARestartOnlyPidsStillUnderTheSessionAreSignalled) {
  for (std::string choice : {"resume", "finish"}) {
    SCOPED_TRACE(choice);
    auto a = Tree::Start(1);
    auto stranger = Tree::Start(0);  // not under the session
    ASSERT_EQ(Freeze(a->All()), a->All());
    ASSERT_EQ(Freeze({stranger->root}), std::vector<int>{stranger->root});
    State stored;
    stored.Stopped = true;
    stored.By = "hotkey";
    stored.Since = base::Time::Now().UTC();
    std::vector<int> pids = a->All();
    pids.push_back(stranger->root);
    stored.Frozen = {{.SID = "ta", .Scope = "ws", .Cmd = "claude", .Pids = pids}};
    ASSERT_TRUE(Save(path_, stored));
    {
      std::lock_guard lock(terms_->mu);
      terms_->live = {{.SID = "ta", .Scope = "ws", .Cmd = "claude", .Pid = a->root}};
    }
    auto h = Make();
    h->started();
    EXPECT_TRUE(h->haltView().first);
    if (choice == "resume") {
      h->resume();
      for (int p : a->All()) EXPECT_TRUE(WaitStopped(p, false)) << p;
    } else {
      h->finish();
      auto st = a->child.Wait();
      ASSERT_TRUE(st);
      EXPECT_EQ(st->term_signal, SIGTERM);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ProcState(stranger->root), 'T');
    ASSERT_TRUE(Thaw({stranger->root}).size() == 1);
  }
}

// A stop that qvl-stop recorded while the runner was away lists nothing,
// yet resume continues every live tree.
TEST_F(Halt, ResumeContinuesLiveTreesTheStateDidNotList) {
  auto a = Tree::Start(1);
  ASSERT_EQ(Freeze(a->All()), a->All());
  State stored;
  stored.Stopped = true;
  stored.By = "hotkey";
  ASSERT_TRUE(Save(path_, stored, kStopperTemp));
  terms_->Add({.SID = "ta", .Scope = "ws", .Cmd = "claude", .Pid = a->root});
  auto h = Make();
  h->started();
  EXPECT_EQ(screen_->held, 1);
  h->resume();
  for (int p : a->All()) EXPECT_TRUE(WaitStopped(p, false)) << p;
}

// A freezing pass under way when the person resumes must not leave
// anything frozen: resume waits for the pass.
TEST_F(Halt, ResumeWaitsForAFreezingPassUnderWay) {
  auto a = Tree::Start(0);
  terms_->Add({.SID = "ta", .Scope = "ws", .Cmd = "claude", .Pid = a->root});
  auto h = Make();
  std::latch entered(1), release(1);
  std::atomic<int> passes{0};
  h->SetSignals(
      [&](const std::vector<int>& pids) {
        if (passes++ == 1) {  // the second pass: the loop's, say
          entered.count_down();
          release.wait();
        }
        return Freeze(pids);
      },
      [](const std::vector<int>& pids) { return Thaw(pids); }, [](const std::vector<int>& pids) { return Kill(pids); });
  h->engage("api");
  ASSERT_TRUE(WaitStopped(a->root, true));
  std::jthread pass([&] { h->freezeNow(h->sessionsToFreeze()); });
  entered.wait();
  std::jthread resumer([&] { h->resume(); });
  std::this_thread::sleep_for(200ms);  // give resume the chance to overtake the pass
  release.count_down();
  pass.join();
  resumer.join();
  EXPECT_TRUE(WaitStopped(a->root, false));
  std::this_thread::sleep_for(100ms);
  EXPECT_NE(ProcState(a->root), 'T');
  EXPECT_FALSE(h->snapshot().Stopped);
}

TEST_F(Halt, RefreezeLoopCatchesASessionStartedWhileStopped) {
  auto h = Make();
  h->engage("api");
  auto late = Tree::Start(0);
  terms_->Add({.SID = "late", .Scope = "ws", .Cmd = "claude", .Pid = late->root});
  EXPECT_TRUE(WaitStopped(late->root, true));  // the next tick, within 3 s
  for (int i = 0; i < 200 && h->snapshot().Frozen.empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(h->snapshot().Frozen.size(), 1u);
  h->resume();
  EXPECT_TRUE(WaitStopped(late->root, false));
}

// Work with no terminal to freeze is ended when the stop is engaged, and
// again by the loop while the stop is on, so that what was queued or
// started meanwhile ends too; once the stop is lifted or finished nothing
// more is ended.
TEST_F(Halt, TheStopEndsTheWorkBesideTheTerminals) {
  auto h = Make();
  std::atomic<int> scripts{0}, runs{0};
  h->AddWork([&] { ++scripts; });
  h->AddWork([&] { ++runs; });
  h->AddWork(nullptr);  // a kind that is absent on this runner
  EXPECT_EQ(scripts, 0);
  h->engage("hotkey");
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(runs, 1);
  for (int i = 0; i < 500 && runs < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(scripts, 2);  // the loop's next tick, within 3 s
  EXPECT_GE(runs, 2);
  h->finish();
  const int after_finish = scripts;
  h->resume();
  EXPECT_EQ(scripts, after_finish);
}

TEST_F(Halt, WatchFirstBeatIsSavedAndTheDeadWatchRule) {
  base::Time now = base::Time::FromUnix(1797462000);
  std::mutex clock_mu;
  auto h = Make();
  h->SetClock([&] {
    std::lock_guard lock(clock_mu);
    return now;
  });
  auto at = [&](base::Duration d) {
    std::lock_guard lock(clock_mu);
    now = base::Time::FromUnix(1797462000).Add(d);
  };
  // Never heard: never dead.
  at(100s);
  EXPECT_EQ(h->haltView(), std::make_pair(false, false));
  EXPECT_FALSE(h->watch(Beat{.Hotkey = "ok"}));
  State st = OnDisk();
  EXPECT_EQ(st.WatchSeen, base::Time::FromUnix(1797462000).Add(100s));
  auto first = base::ReadFile(path_);
  at(110s);
  EXPECT_FALSE(h->watch(Beat{.Hotkey = "ok"}));
  EXPECT_EQ(*base::ReadFile(path_), *first);  // later beats change memory only
  at(125s);
  EXPECT_EQ(h->haltView().second, false);  // 15 s exactly
  at(125s + 1ns);
  EXPECT_EQ(h->haltView().second, true);

  // A new runner on a machine that heard a watch: 20 s of grace.
  auto next = Make();
  at(200s);
  next->SetClock([&] {
    std::lock_guard lock(clock_mu);
    return now;
  });
  EXPECT_EQ(next->haltView().second, false);  // boot at 200 s
  at(219s);
  EXPECT_EQ(next->haltView().second, false);
  at(220s);
  EXPECT_EQ(next->haltView().second, true);
  base::Json v = next->view();
  EXPECT_EQ(v["watch"]["red"], true);
  EXPECT_EQ(v["watch"]["reason"], kMessageWatchDead);
  EXPECT_TRUE(next->watch(Beat{.Hotkey = "ok"}) == false);
  EXPECT_EQ(next->haltView().second, false);
}

// A stop engaged while its file cannot be written still answers stopped,
// says so once per kind of failure, and reaches the file on a later pass of
// the re-freeze loop, so that it survives a restart.
TEST_F(Halt, AStopThatCannotBeSavedIsRetriedUntilItIs) {
  std::mutex log_mu;
  std::vector<std::string> lines;
  auto logged = [&] {
    std::lock_guard lock(log_mu);
    return lines;
  };
  // Each wait below polls for up to Eventually's 20 s: the loop passes every 3 s.
  auto h = Make();
  h->SetLog([&](std::string_view l) {
    std::lock_guard lock(log_mu);
    lines.emplace_back(l);
  });
  ASSERT_FALSE(h->haltView().first);  // started with no stop on file
  // Then the stop folder becomes a file: no state file can be made under it.
  const std::string folder = base::Dir(path_);
  ASSERT_TRUE(base::MkdirAll(base::Dir(folder), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(folder, "in the way"));

  h->engage("api");
  EXPECT_TRUE(h->haltView().first);  // the answer stands
  EXPECT_FALSE(base::Exists(path_));
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_EQ(logged()[0], "stop: the stop state could not be saved, retrying every 3s: mkdir " + folder +
                             ": not a directory");

  // Retries that fail alike are not logged again.
  ASSERT_TRUE(testutil::Eventually([&] { return h->failedSaves() >= 2; }));
  EXPECT_EQ(logged().size(), 1u);

  // A failure of another kind is: the state file's place is a folder. The
  // two swap in one step, so no pass can find the way clear meanwhile.
  const std::string ready = home_ + "/ready";
  ASSERT_TRUE(base::MkdirAll(base::Join(ready, "state.json"), 0700));
  ASSERT_EQ(::renameat2(AT_FDCWD, ready.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE), 0) << errno;
  ASSERT_TRUE(testutil::Eventually([&] { return logged().size() >= 2; }));
  EXPECT_TRUE(logged()[1].starts_with("stop: the stop state could not be saved, retrying every 3s: rename "))
      << logged()[1];
  EXPECT_TRUE(logged()[1].ends_with(": is a directory")) << logged()[1];
  const int before = h->failedSaves();
  ASSERT_TRUE(testutil::Eventually([&] { return h->failedSaves() > before; }));
  EXPECT_EQ(logged().size(), 2u);

  // Once the disk takes it, the stop is on file and survives a restart.
  ASSERT_TRUE(base::Remove(path_));
  ASSERT_TRUE(testutil::Eventually([&] { return base::Exists(path_); }));
  ASSERT_TRUE(testutil::Eventually([&] { return h->failedSaves() == 0; }));
  State st = OnDisk();
  EXPECT_TRUE(st.Stopped);
  EXPECT_EQ(st.By, "api");
  ASSERT_EQ(logged().size(), 3u);
  EXPECT_TRUE(logged()[2].starts_with("stop: the stop state is saved again, after ")) << logged()[2];
  auto restarted = Make();
  EXPECT_TRUE(restarted->haltView().first);
  EXPECT_EQ(restarted->snapshot().By, "api");
}

TEST_F(Halt, DamagedFileStartsStopped) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(path_), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(path_, "{\"stopped\":", 0600));
  auto h = Make();
  h->started();
  EXPECT_TRUE(h->haltView().first);
  EXPECT_EQ(h->snapshot().By, "unreadable");
  EXPECT_EQ(screen_->held, 1);
}

// What `qvl-stop` writes when its press found no runner answering in time.
State PressedElsewhere(std::string by) {
  State st;
  st.Stopped = true;
  st.Since = base::Time::FromUnix(1797462000).UTC();
  st.By = std::move(by);
  return st;
}

// A stop that another program writes into the file while the runner runs
// engages as a press does: the agents' trees frozen, the work beside them
// ended, the screen agents held, by the file's word.
TEST_F(Halt, AStopAnotherProgramWritesEngagesAsAPress) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> write;
    std::string by;
  };
  const std::vector<Case> cases = {
      {"by the hotkey",
       [](const std::string& p) { ASSERT_TRUE(Save(p, PressedElsewhere("hotkey"), kStopperTemp)); }, "hotkey"},
      {"naming nobody", [](const std::string& p) { ASSERT_TRUE(Save(p, PressedElsewhere(""), kStopperTemp)); },
       "api"},
      // A damaged file reads as a stop, as it does at the start.
      {"damaged",
       [](const std::string& p) {
         ASSERT_TRUE(base::MkdirAll(base::Dir(p), 0700));
         ASSERT_TRUE(base::WriteFileAtomic(p, "{\"stopped\":", 0600, kStopperTemp));
       },
       "unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::RemoveAll(base::Dir(path_)));
    auto a = Tree::Start(0);
    terms_->live.clear();
    terms_->Add({.SID = "ta", .Scope = "ws", .Cmd = "claude", .Pid = a->root});
    screen_->held = -1;
    auto h = Make();
    std::atomic<int> ended{0};
    h->AddWork([&] { ++ended; });
    h->started();
    ASSERT_FALSE(h->haltView().first);
    EXPECT_FALSE(h->takeFileStop());  // nothing was written meanwhile

    ASSERT_NO_FATAL_FAILURE(c.write(path_));
    EXPECT_TRUE(h->takeFileStop());
    EXPECT_TRUE(h->haltView().first);
    EXPECT_EQ(h->snapshot().By, c.by);
    EXPECT_TRUE(WaitStopped(a->root, true));
    EXPECT_EQ(h->snapshot().Frozen.size(), 1u);
    EXPECT_GE(ended, 1);
    EXPECT_EQ(screen_->held, 1);
    // The runner's own copy replaced the file, and that write is its own.
    EXPECT_EQ(OnDisk().By, c.by);
    EXPECT_EQ(OnDisk().Frozen.size(), 1u);
    EXPECT_FALSE(h->takeFileStop());
    h->resume();
    EXPECT_TRUE(WaitStopped(a->root, false));
  }
}

// The runner's own writes are never taken for another program's: after
// each of them the file holds nothing new, so a person's kept shell stays
// theirs and a resume stays a resume. A stop the runner found at its start
// is not taken again either.
TEST_F(Halt, TheRunnersOwnWritesAreNotTakenAgain) {
  auto a = Tree::Start(0);
  terms_->Add({.SID = "mine", .Scope = "ws", .Cmd = "zsh", .Pid = a->root});
  ASSERT_TRUE(Save(path_, PressedElsewhere("hotkey"), kStopperTemp));
  auto h = Make();
  h->started();
  ASSERT_TRUE(h->haltView().first);
  EXPECT_FALSE(h->takeFileStop());

  h->engage("tray");
  EXPECT_FALSE(h->takeFileStop());
  h->markHand("mine", a->root);
  EXPECT_FALSE(h->takeFileStop());
  EXPECT_EQ(h->snapshot().Hand, std::vector<std::string>{"mine"});
  h->hold();
  EXPECT_FALSE(h->takeFileStop());
  h->finish();
  EXPECT_FALSE(h->takeFileStop());
  EXPECT_TRUE(h->snapshot().Finished);  // not begun anew
  h->resume();
  EXPECT_FALSE(h->takeFileStop());
  EXPECT_FALSE(h->haltView().first);
}

// Another program's write that says not stopped never lifts a stop, and a
// write is taken once. A press written back unchanged over the runner's
// own file (as `qvl-stop` does while a stop stands) is a new write all the
// same, and takes back the person's shell as a press does.
TEST_F(Halt, AFileNeverResumesAndEachWriteIsTakenOnce) {
  auto a = Tree::Start(0);
  terms_->Add({.SID = "mine", .Scope = "ws", .Cmd = "zsh", .Pid = a->root});
  auto h = Make();
  h->started();
  h->engage("app");
  ASSERT_TRUE(WaitStopped(a->root, true));

  State lifted;
  lifted.By = "hotkey";
  ASSERT_TRUE(Save(path_, lifted, kStopperTemp));
  EXPECT_FALSE(h->takeFileStop());
  EXPECT_TRUE(h->haltView().first);
  EXPECT_EQ(h->snapshot().By, "app");
  EXPECT_EQ(ProcState(a->root), 'T');

  h->markHand("mine", a->root);
  ASSERT_TRUE(WaitStopped(a->root, false));
  const std::string own = *base::ReadFile(path_);
  State again;
  ASSERT_TRUE(Load(path_, again));
  ASSERT_TRUE(Save(path_, again, kStopperTemp));
  ASSERT_EQ(*base::ReadFile(path_), own);
  EXPECT_TRUE(h->takeFileStop());
  EXPECT_FALSE(h->takeFileStop());
  EXPECT_TRUE(h->snapshot().Hand.empty());
  EXPECT_EQ(h->snapshot().By, "app");  // the stop that stands keeps who engaged it
  EXPECT_TRUE(WaitStopped(a->root, true));
  h->resume();
  EXPECT_TRUE(WaitStopped(a->root, false));
}

TEST_F(Halt, ReadViewShape) {
  auto h = Make();
  {
    std::lock_guard lock(terms_->mu);
    terms_->rows = {
        {.SID = "t1", .Name = "claude", .Cwd = "/work/proj", .Preview = "  thinking \n about it ", .State = "working", .Guests = 2},
        {.SID = "t2", .Cmd = "npm test", .State = "quiet"},
        {.SID = "t3", .State = "waiting", .Guests = 1},
        {.SID = "t4", .Name = "gone", .State = "ended", .Guests = 5},
    };
  }
  auto queue = std::make_shared<TestQueue>();
  queue->pending = {{.ID = "r1", .Lane = "main", .Subject = std::string(200, 'x')}};
  h->SetApprovals({{"main", queue}});
  base::Json off = h->view();
  EXPECT_EQ(base::Marshal(off),
            R"({"by":"","finished":false,"frozen":0,"held":false,"hotkey":"⌃⌥⌘Esc","stopped":false,"story":{"approvals":[{"lane":"main","subject":")" +
                std::string(159, 'x') +
                R"(…"}],"guests":3,"screen":[{"session":"s","agent":"claude","project":"p","tool":"click","doing":"d","at":"2026-12-16T23:00:00Z"}],"sessions":[{"sid":"t1","who":"claude","where":"proj","preview":"thinking about it","state":"working","guests":2,"frozen":false},{"sid":"t2","who":"npm test","state":"quiet","frozen":false},{"sid":"t3","who":"shell","state":"waiting","guests":1,"frozen":false}]},"watch":{"expected":false,"alive":false,"last":"0001-01-01T00:00:00Z","red":false}})");
  h->SetClock([] { return base::Time::FromUnix(1797462000, 900000000); });
  h->engage("island");
  base::Json on = h->view();
  EXPECT_EQ(on["since"], "2026-12-16T23:00:00Z");
  EXPECT_EQ(on["by"], "island");
  EXPECT_TRUE(h->watch(Beat{.Hotkey = "ok", .Platform = "windows-11"}));
  EXPECT_EQ(h->view()["hotkey"], "Ctrl+Alt+Shift+Esc");
}

// The text the route writes is the document's encoding, byte for byte, in
// every shape the view takes: stopped or not, frozen sessions, the watch
// red with a reason, fields left out when empty, and text that JSON must
// escape (quotes, control characters, HTML, line separators, invalid UTF-8).
TEST_F(Halt, ViewTextIsTheViewsEncoding) {
  const std::string odd = "a\"b\\c\n\x01<&>\u2028\xff\xfe ü";
  struct Case {
    std::string name;
    State disk;  // the stop file the view reads
    std::vector<TermRow> rows;
    std::vector<ApprovalRequest> pending;
    std::optional<Beat> beat;
    bool screen = true;
  };
  std::vector<Case> cases(5);
  cases[0].name = "empty";
  cases[0].screen = false;
  cases[1].name = "rows and approvals";
  cases[1].rows = {{.SID = "t1", .Name = "claude", .Cwd = "/work/proj", .Preview = "  thinking \n about it ",
                    .State = "working", .Guests = 2},
                   {.SID = "t2", .Cmd = "npm test", .State = "quiet"},
                   {.SID = "t3", .Cwd = "/", .State = "", .Guests = 1},
                   {.SID = "t4", .Name = "gone", .State = "ended", .Guests = 5}};
  cases[1].pending = {{.ID = "r1", .Lane = "main", .Subject = std::string(200, 'x')},
                      {.ID = "r2", .Lane = "side", .Who = "codex", .Subject = ""}};
  cases[2].name = "stopped with frozen sessions";
  cases[2].disk.Stopped = true;
  cases[2].disk.Since = base::Time::FromUnix(1797462000, 123456789);
  cases[2].disk.By = "hotkey";
  cases[2].disk.Held = true;
  cases[2].disk.Frozen = {{.SID = "t2", .Cmd = "zsh"}, {.SID = "gone"}};
  cases[2].rows = {{.SID = "t1", .Cmd = "claude", .State = "waiting"}, {.SID = "t2", .State = "quiet"}};
  cases[3].name = "finished, watch red";
  cases[3].disk.Stopped = true;
  cases[3].disk.By = "app";
  cases[3].disk.Finished = true;
  cases[3].disk.WatchSeen = base::Time::FromUnix(1797462000);
  cases[3].beat = Beat{.Hotkey = "failed", .Detail = "no display", .Platform = "windows-11"};
  cases[4].name = "text to escape";
  cases[4].rows = {{.SID = odd, .Name = odd, .Cwd = "/x/" + odd, .Preview = odd, .State = odd, .Guests = -3}};
  cases[4].pending = {{.ID = odd, .Lane = odd, .Who = odd, .Subject = odd}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Save(path_, c.disk));
    auto h = Make();
    if (!c.screen) h->SetScreen(nullptr);
    {
      std::lock_guard lock(terms_->mu);
      terms_->rows = c.rows;
    }
    auto queue = std::make_shared<TestQueue>();
    queue->pending = c.pending;
    h->SetApprovals({{"main", queue}, {"none", nullptr}});
    if (c.beat) (void)h->watch(*c.beat);
    EXPECT_EQ(h->viewText(), base::Marshal(h->view()));
  }
  // Without terminals the sessions are an empty list.
  auto bare = std::make_unique<HaltState>();
  bare->SetPath(path_);
  EXPECT_EQ(bare->viewText(), base::Marshal(bare->view()));
}

// Terminals whose looks are numbered: `current` is the look a look now
// would repeat (0: none), as the runner's own terminals tell it.
struct StampedTerminals : TestTerminals {
  uint64_t next = 0;
  uint64_t current = 0;
  int stamped_looks = 0;
  Result<std::vector<TermRow>> LookStamped(uint64_t& stamp) override {
    std::lock_guard lock(mu);
    ++stamped_looks;
    stamp = ++next;
    current = stamp;
    return rows;
  }
  uint64_t LookStamp() override {
    std::lock_guard lock(mu);
    return current;
  }
  void Change(std::vector<TermRow> r) {
    std::lock_guard lock(mu);
    rows = std::move(r);
    current = 0;
  }
};

// The sessions' text is kept while the terminals say a look would give
// the same rows, and written again when they change or other sessions are
// frozen; kept or not, the text is the document's encoding.
TEST_F(Halt, ViewTextKeepsTheSessionsWhileTheLookWouldRepeat) {
  State disk;
  disk.Stopped = true;
  disk.By = "hotkey";
  disk.Frozen = {{.SID = "t1"}, {.SID = "t2"}};
  ASSERT_TRUE(Save(path_, disk));
  auto terms = std::make_shared<StampedTerminals>();
  terms->rows = {{.SID = "t1", .Cmd = "claude", .State = "working", .Guests = 1},
                 {.SID = "t2", .Cwd = "/w/p", .Preview = "ok", .State = "quiet"}};
  auto h = Make();
  h->SetTerminals(terms);
  const auto same = [&] {
    std::string text = h->viewText();
    EXPECT_EQ(text, base::Marshal(h->view()));
    return text;
  };
  const std::string first = same();
  EXPECT_EQ(terms->stamped_looks, 1);
  EXPECT_EQ(same(), first);
  EXPECT_EQ(terms->stamped_looks, 1);  // kept

  terms->Change({{.SID = "t2", .Name = "vim", .State = "waiting", .Guests = 2}});
  const std::string changed = same();
  EXPECT_NE(changed, first);
  EXPECT_NE(changed.find("\"who\":\"vim\""), std::string::npos);
  EXPECT_EQ(terms->stamped_looks, 2);
  EXPECT_EQ(same(), changed);
  EXPECT_EQ(terms->stamped_looks, 2);

  // Another frozen set with the same rows: written again.
  h->markHand("t2", 0);
  const std::string thawed = same();
  EXPECT_NE(thawed.find("\"sid\":\"t2\",\"who\":\"vim\",\"state\":\"waiting\",\"guests\":2,\"frozen\":false"),
            std::string::npos);
  EXPECT_EQ(terms->stamped_looks, 3);

  // A look that cannot be numbered is never kept.
  {
    std::lock_guard lock(terms->mu);
    terms->current = 0;
  }
  struct Unnumbered : StampedTerminals {
    Result<std::vector<TermRow>> LookStamped(uint64_t& stamp) override {
      auto rows = StampedTerminals::LookStamped(stamp);
      stamp = 0;
      return rows;
    }
  };
  auto plain = std::make_shared<Unnumbered>();
  plain->rows = {{.SID = "t9", .State = "quiet"}};
  h->SetTerminals(plain);
  (void)same();
  (void)same();
  EXPECT_EQ(plain->stamped_looks, 2);
  // A failed look shows no sessions and keeps nothing.
  struct Failing : StampedTerminals {
    Result<std::vector<TermRow>> LookStamped(uint64_t& stamp) override {
      (void)StampedTerminals::LookStamped(stamp);
      return Failf("no terminals");
    }
  };
  auto failing = std::make_shared<Failing>();
  h->SetTerminals(failing);
  EXPECT_NE(h->viewText().find("\"sessions\":[]"), std::string::npos);
  EXPECT_NE(h->viewText().find("\"sessions\":[]"), std::string::npos);
  EXPECT_EQ(failing->stamped_looks, 2);
}

// The approvals' text is kept while every queue numbers its changes and
// none has changed; a queue that cannot tell is asked for every view.
TEST_F(Halt, ViewTextKeepsTheApprovalsWhileTheQueuesSayNoChange) {
  auto terms = std::make_shared<StampedTerminals>();
  auto h = Make();
  h->SetScreen(nullptr);  // screen agents without numbers would keep nothing
  h->SetTerminals(terms);
  auto queue = std::make_shared<TestQueue>();
  queue->pending = {{.ID = "1", .Lane = "main", .Who = "you", .Subject = "push the branch"}};
  queue->stamp = 7;
  h->SetApprovals({{"main", queue}});
  const std::string first = h->viewText();
  EXPECT_NE(first.find("push the branch"), std::string::npos);
  EXPECT_EQ(first, base::Marshal(h->view()));
  int looks = queue->looks;
  EXPECT_EQ(h->viewText(), first);
  EXPECT_EQ(queue->looks, looks);  // kept

  queue->pending.push_back({.ID = "2", .Lane = "main", .Who = "you", .Subject = "merge it"});
  queue->stamp = 8;
  const std::string more = h->viewText();
  EXPECT_NE(more.find("merge it"), std::string::npos);
  EXPECT_EQ(more, base::Marshal(h->view()));

  queue->stamp = 0;
  looks = queue->looks;
  EXPECT_EQ(h->viewText(), more);
  EXPECT_EQ(h->viewText(), more);
  EXPECT_EQ(queue->looks, looks + 2);
}

// Screen agents that number their changes, on the wall clock.
struct StampedScreen : ScreenAgents {
  std::mutex mu;
  std::vector<ScreenAgent> agents;
  uint64_t stamp = 1;
  int looks = 0;
  void hold(bool) override {}
  std::vector<ScreenAgent> recent(base::Duration window) override {
    std::lock_guard lock(mu);
    ++looks;
    std::vector<ScreenAgent> out;
    const base::Time now = base::Time::Now();
    for (const auto& a : agents) {
      if (now.Sub(a.at) <= window) out.push_back(a);
    }
    return out;
  }
  uint64_t Stamp() override {
    std::lock_guard lock(mu);
    return stamp;
  }
  void Touch(ScreenAgent a) {
    std::lock_guard lock(mu);
    agents.push_back(std::move(a));
    ++stamp;
  }
};

// The line GET /stop writes is kept by the thread while nothing it shows
// changes, and every change shows in the very next line: each of the
// state's moves, a heartbeat, the watch going silent as time passes, the
// terminals' rows.
TEST_F(Halt, ViewLineFollowsEveryChangeAndIsKeptOtherwise) {
  auto terms = std::make_shared<StampedTerminals>();
  terms->rows = {{.SID = "t1", .Cmd = "claude", .State = "working"}};
  auto h = Make();
  h->SetScreen(nullptr);
  h->SetTerminals(terms);
  base::Time now = base::Time::FromUnix(1797462000);
  std::mutex clock_mu;
  h->SetClock([&] {
    std::lock_guard lock(clock_mu);
    return now;
  });
  const auto advance = [&](base::Duration d) {
    std::lock_guard lock(clock_mu);
    now = now.Add(d);
  };
  h->SetWatchLimits({.Fresh = 15s, .Grace = 20s});
  const auto line = [&] {
    std::string text(h->viewLine());
    EXPECT_EQ(text, base::Marshal(h->view()) + "\n");
    return text;
  };
  const std::string off = line();
  const int looks = terms->stamped_looks;
  EXPECT_EQ(line(), off);
  EXPECT_EQ(line(), off);
  EXPECT_EQ(terms->stamped_looks, looks);  // kept: no look, no state read

  std::vector<std::pair<std::string, std::function<void()>>> moves = {
      {"engage", [&] { h->engage("tray"); }},
      {"hold", [&] { h->hold(); }},
      {"heartbeat", [&] { (void)h->watch(Beat{.Hotkey = "ok", .Platform = "windows-11"}); }},
      {"failed hotkey", [&] { (void)h->watch(Beat{.Hotkey = "failed", .Detail = "taken"}); }},
      {"good beat", [&] { (void)h->watch(Beat{.Hotkey = "ok"}); }},
      {"finish", [&] { h->finish(); }},
      {"resume", [&] { h->resume(); }},
  };
  std::string before = line();
  for (auto& [name, move] : moves) {
    SCOPED_TRACE(name);
    move();
    const std::string after = line();
    EXPECT_NE(after, before);
    EXPECT_EQ(line(), after);
    before = after;
  }

  // Time alone: past the start's grace, a beat goes stale after 15 s, to
  // the nanosecond.
  advance(60s);
  (void)h->watch(Beat{.Hotkey = "ok"});
  before = line();
  EXPECT_NE(before.find("\"alive\":true"), std::string::npos);
  advance(15s);
  EXPECT_EQ(line(), before);
  advance(base::Duration(1));
  const std::string silent = line();
  EXPECT_NE(silent.find("\"alive\":false"), std::string::npos);
  EXPECT_NE(silent.find("\"red\":true"), std::string::npos);

  // The rows change.
  terms->Change({{.SID = "t2", .Name = "vim", .State = "waiting"}});
  EXPECT_NE(line().find("\"who\":\"vim\""), std::string::npos);

  // Approval queues cannot say when they change: asked every time.
  auto queue = std::make_shared<TestQueue>();
  h->SetApprovals({{"main", queue}});
  (void)line();
  queue->pending = {{.ID = "r1", .Lane = "main", .Subject = "deploy"}};
  EXPECT_NE(line().find("\"subject\":\"deploy\""), std::string::npos);
}

// The agents at the screen: a touch shows at once, and an agent leaves the
// list when its window ends though nothing was touched since.
TEST_F(Halt, ViewLineFollowsTheScreenAgents) {
  auto screen = std::make_shared<StampedScreen>();
  auto h = Make();
  h->SetTerminals(nullptr);
  h->SetScreen(screen);
  const std::string empty(h->viewLine());
  EXPECT_NE(empty.find("\"screen\":[]"), std::string::npos);
  EXPECT_EQ(std::string(h->viewLine()), empty);
  EXPECT_EQ(screen->looks, 1);

  screen->Touch({.session = "s1", .agent = "claude", .at = base::Time::Now()});
  const std::string one(h->viewLine());
  EXPECT_NE(one.find("\"session\":\"s1\""), std::string::npos);
  EXPECT_EQ(one, base::Marshal(h->view()) + "\n");
  EXPECT_EQ(std::string(h->viewLine()), one);

  // An agent whose 300 s end in a moment.
  screen->Touch({.session = "s2", .agent = "codex", .at = base::Time::Now().Add(-300s + 300ms)});
  EXPECT_NE(std::string(h->viewLine()).find("\"session\":\"s2\""), std::string::npos);
  std::this_thread::sleep_for(400ms);
  const std::string later(h->viewLine());
  EXPECT_EQ(later.find("\"session\":\"s2\""), std::string::npos);
  EXPECT_NE(later.find("\"session\":\"s1\""), std::string::npos);

  // Agents that cannot number their changes are asked every time.
  struct Counting : TestScreen {
    std::atomic<int> looks{0};
    std::vector<ScreenAgent> recent(base::Duration w) override {
      ++looks;
      return TestScreen::recent(w);
    }
  };
  auto counting = std::make_shared<Counting>();
  h->SetScreen(counting);
  (void)h->viewLine();
  (void)h->viewLine();
  EXPECT_EQ(counting->looks, 2);
}

// Each thread keeps its own line, and one state's line never stands for
// another's.
TEST_F(Halt, ViewLineIsPerThreadAndPerState) {
  auto a = Make();
  a->SetScreen(nullptr);
  auto terms = std::make_shared<StampedTerminals>();
  a->SetTerminals(terms);
  (void)a->viewLine();
  std::jthread([&] { a->engage("app"); }).join();
  EXPECT_NE(std::string(a->viewLine()).find("\"stopped\":true"), std::string::npos);
  std::string other;
  std::jthread([&] { other = std::string(a->viewLine()); }).join();
  EXPECT_EQ(other, std::string(a->viewLine()));

  HaltState b;
  b.SetTerminals(terms);
  EXPECT_NE(std::string(b.viewLine()).find("\"stopped\":false"), std::string::npos);
  EXPECT_NE(std::string(a->viewLine()).find("\"stopped\":true"), std::string::npos);
}

TEST(StopBy, KnownWordsOnly) {
  EXPECT_EQ(stopBy("hotkey"), "hotkey");
  EXPECT_EQ(stopBy("HOTKEY"), "api");
  EXPECT_EQ(stopBy(""), "api");
  EXPECT_EQ(stopBy("tray"), "tray");
}

TEST(EmptyPath, EverythingWorksInMemory) {
  HaltState h;
  h.engage("api");
  EXPECT_TRUE(h.haltView().first);
  h.resume();
  EXPECT_FALSE(h.haltView().first);
}

}  // namespace
}  // namespace qvl::stopswitch
