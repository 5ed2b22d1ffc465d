// The guard over real repositories: passes, the report and its file, hold
// rules, the backup machine behind a fake ssh, the push request, the
// terminal-close pass and the loop's last pass.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "platform/testutil/testutil.hpp"
#include "runner/internal/service/wipguard/fixture_test.hpp"
#include "runner/internal/service/wipguard/wipguard.hpp"

namespace qvl::wipguard {
namespace {

using namespace std::chrono_literals;
using testing::Clone;
using testing::FakeSSH;
using testing::Git;
using testing::Write;

using testing::bg;

// Holds the threads that reach it until the test opens it.
struct Gate {
  // Guards both `entered` and `open`. The one condition variable carries news both ways: Hold
  // tells the test that a thread came, and Open wakes the threads that wait.
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;
  // Waits here until Open; with `first_only`, only the first to come does.
  void Hold(bool first_only = false) {
    std::unique_lock lock(mu);
    // The count is read under the lock, so two threads cannot both be the first. Later ones pass
    // straight through even while the gate is shut.
    if (first_only && entered > 0) return;
    ++entered;
    cv.notify_all();
    // A thread that comes after Open finds the predicate true and does not sleep, though it has
    // still been counted in `entered`.
    cv.wait(lock, [&] { return open; });
  }
  // Whether exactly one came within a minute.
  bool AwaitEntered() {
    std::unique_lock lock(mu);
    // Tests for exactly one, so a second arrival before this check makes the wait run out and
    // fail. Callers must let a single thread through to the gate.
    return cv.wait_for(lock, 60s, [&] { return entered == 1; });
  }
  void Open() {
    {
      // Setting the flag under the lock closes the gap between a waiter's check and its sleep;
      // otherwise the notification could fall into it and be lost.
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

// The log lines a guard wrote.
struct Lines {
  // A guard also logs from threads other than the test's, so appending and reading both take this
  // lock.
  std::mutex mu;
  std::vector<std::string> all;
  std::function<void(std::string_view)> sink() {
    // The sink keeps a pointer to this object. The tests declare Lines before the Guard, so that
    // the guard is destroyed first.
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      all.emplace_back(l);
    };
  }
  // Counts lines, not occurrences: a line that holds `part` twice adds one.
  int Count(std::string_view part) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    }));
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return base::Join(all, "\n");
  }
};

// The pointer leads into `r.Copies`, so it is good only while that report lives. A null result is
// itself checked by tests: the folder was not listed.
const Copy* find(const Report& r, const std::string& path) {
  for (const auto& c : r.Copies) {
    if (c.Path == path) return &c;
  }
  return nullptr;
}

// Waits up to a minute for `cond`.
bool eventually(const std::function<bool()>& cond) { return testutil::Eventually(cond, std::chrono::minutes(1)); }

// `refs_pattern` is a shell `case` pattern: "*" refuses every ref, "refs/heads/feature" just that
// branch. A failing pre-receive hook rejects the whole push, including other refs sent with it.
void refuse(const std::string& bare, const std::string& refs_pattern) {
  Write(bare + "/hooks/pre-receive",
        "#!/bin/sh\nwhile read old new ref; do case \"$ref\" in " + refs_pattern +
            ") echo \"refused $ref\" >&2; exit 1;; esac; done\nexit 0\n");
  // Git skips a hook that is not executable, so without this mode the pushes would be accepted.
  ASSERT_EQ(::chmod((bare + "/hooks/pre-receive").c_str(), 0755), 0);
}

TEST(Guard, PassSnapshotsOnceAndWritesTheReport) {
  // The lookup is set through a free function and not on the guard, so it would stay in force for
  // later tests if it were not cleared with nullptr below.
  SetGitleaksLookup([] { return std::string(); });
  Clone a;
  Clone b;
  testutil::TempDir home;
  testutil::TempDir plain;
  Write(a.work + "/a.txt", "changed\n");
  Lines log;
  Guard g;
  // One folder is given twice and `plain` is no repository. The two copies expected below show
  // that duplicates are merged and other folders dropped.
  g.Roots = [&](const Context&) { return std::vector<std::string>{a.work, b.work, a.work, plain.path()}; };
  g.StatePath = DefaultStatePath(home.path());
  g.Logf = log.sink();
  Report r = g.Pass(bg());
  ASSERT_EQ(r.Copies.size(), 2u) << base::Marshal(ToJSON(r));
  // The clean copy `b` is listed but not counted here; only `a` has work of its own.
  EXPECT_EQ(r.AtRisk, 1);
  EXPECT_EQ(r.Unprotected, 0);
  EXPECT_EQ(r.Worst, "ok");
  const Copy* ca = find(r, a.work);
  ASSERT_NE(ca, nullptr);
  const std::string ref = WipBranch("main", a.Head());
  EXPECT_EQ(ca->WipSHA, a.RemoteRef(ref));
  EXPECT_FALSE(ca->WipSHA.empty());
  EXPECT_TRUE(ca->Covered);
  // The log line carries the first 12 characters of the snapshot's id, and it must appear once
  // although the folder was given twice.
  EXPECT_EQ(log.Count(a.work + " -> origin/" + ref + " " + ca->WipSHA.substr(0, 12)), 1) << log.Text();
  // A copy without work gets no snapshot branch on its remote.
  EXPECT_EQ(b.RemoteRef(WipBranch("main", b.Head())), "");

  // The file: the report indented, owner-only, in an owner-only folder.
  struct stat st {};
  ASSERT_EQ(::stat(g.StatePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(base::Dir(g.StatePath).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto text = base::ReadFile(g.StatePath);
  ASSERT_TRUE(text);
  EXPECT_TRUE(base::HasPrefix(*text, "{\n  \"at\": ")) << *text;
  EXPECT_FALSE(text->ends_with("\n"));
  // Checks key order through text positions. A missing key gives npos, the largest value, so the
  // chain below fails for any key but the last, which is why `at_unprot` gets its own check.
  const size_t at_every = text->find("\"everyMinutes\": 15"), at_copies = text->find("\"copies\""),
               at_worst = text->find("\"worst\""), at_risk = text->find("\"atRisk\": 1"),
               at_unprot = text->find("\"unprotected\": 0");
  EXPECT_LT(at_every, at_copies);
  EXPECT_LT(at_copies, at_worst);
  EXPECT_LT(at_worst, at_risk);
  EXPECT_LT(at_risk, at_unprot);
  EXPECT_NE(at_unprot, std::string::npos);

  // Unchanged work: nothing pushed, the same snapshot reported.
  Git(a.remote, {"update-ref", "refs/heads/" + ref, a.Head()});
  // The remote branch was just moved off the snapshot behind the guard's back. A second push would
  // move it again, so finding it still at HEAD proves that nothing was sent.
  Report again = g.Pass(bg());
  EXPECT_EQ(a.RemoteRef(ref), a.Head());
  EXPECT_EQ(log.Count(" -> origin/"), 1) << log.Text();
  ASSERT_NE(find(again, a.work), nullptr);
  EXPECT_EQ(find(again, a.work)->WipSHA, ca->WipSHA);
  // The time must also be the old one: reporting unchanged work again does not make its snapshot
  // look newer.
  EXPECT_EQ(base::FormatRFC3339Nano(find(again, a.work)->WipAt), base::FormatRFC3339Nano(ca->WipAt));
  SetGitleaksLookup(nullptr);

  // No copies at all.
  Guard empty;
  empty.StatePath = home.sub("other/unpushed.json");
  Report none = empty.Pass(bg());
  // The long text begins with the key that the short one looks for. When the key is there, equal
  // positions mean an empty array followed directly by the three totals.
  EXPECT_EQ(base::Marshal(ToJSON(none)).find("\"copies\":[],\"worst\":\"ok\",\"atRisk\":0,\"unprotected\":0"),
            base::Marshal(ToJSON(none)).find("\"copies\""));
  // A pass with nothing to report still writes its file, so readers see a fresh empty report and
  // not an old one.
  EXPECT_TRUE(base::Exists(empty.StatePath));
}

TEST(Guard, AFailedPushIsTriedAgain) {
  Clone a;
  // The pattern takes in every ref, so the snapshot branch is refused too, not just ordinary
  // branches.
  refuse(a.remote, "*");
  Write(a.work + "/a.txt", "changed\n");
  Lines log;
  Guard g;
  g.Roots = [&](const Context&) { return std::vector<std::string>{a.work}; };
  g.Logf = log.sink();
  Report r = g.Pass(bg());
  ASSERT_EQ(r.Copies.size(), 1u);
  EXPECT_FALSE(r.Copies[0].Protected);
  // Only the start is compared, because the rest is the text of the failed push.
  EXPECT_TRUE(base::HasPrefix(r.Copies[0].Reason, "push на origin не прошёл: ")) << r.Copies[0].Reason;
  EXPECT_EQ(r.Unprotected, 1);
  EXPECT_EQ(log.Count("wipguard: " + a.work + ": push: "), 1) << log.Text();
  ASSERT_TRUE(base::Remove(a.remote + "/hooks/pre-receive"));
  // The work has not changed since the refusal. A failed push must therefore not be remembered as
  // done, or the skip for unchanged work would leave this copy unsaved.
  Report ok = g.Pass(bg());
  EXPECT_TRUE(ok.Copies[0].Protected);
  EXPECT_EQ(a.RemoteRef(WipBranch("main", a.Head())), ok.Copies[0].WipSHA);
}

TEST(Guard, HoldRulesForRegisteredAndSessionFolders) {
  Clone held;      // registered, its remote in holdRemotes
  Clone heldIdle;  // the same, without work
  Clone session;   // found through a session, remote not in pushRemotes
  Clone allowed;   // found through a session, remote in pushRemotes
  testutil::TempDir loneDir;
  const std::string lone = loneDir.path();  // found through a session, no remote
  Git(lone, {"init", "-q", "-b", "main"});
  Write(lone + "/x.txt", "x\n");
  // `heldIdle` is left clean on purpose: it shows that a held copy without work stays out of the
  // report.
  for (const Clone* c : {&held, &session, &allowed}) Write(c->work + "/a.txt", "changed\n");
  Config cfg;
  cfg.HoldRemotes = {held.remote, heldIdle.remote};
  cfg.PushRemotes = {allowed.remote};
  Guard g;
  g.Roots = [&](const Context&) { return std::vector<std::string>{held.work, heldIdle.work}; };
  // `held.work` comes from both lists. Its remote is in no pushRemotes either, so the reason
  // checked below tells which rule won: the one for registered copies.
  g.Extra = [&](const Context&) { return std::vector<std::string>{session.work, allowed.work, lone, held.work}; };
  g.Config = [&] { return cfg; };
  // Discover splits the folders in two: those to be guarded, and a map from each held folder to
  // the reason it is held.
  auto [copies, holds] = g.Discover(bg());
  EXPECT_EQ(copies, std::vector<std::string>{allowed.work});
  EXPECT_EQ(holds[held.work], "remote " + NormRemote(held.remote) +
                                  " is in holdRemotes of ~/.quorvel/guard.json: kept on this machine");
  EXPECT_EQ(holds[session.work], "remote " + NormRemote(session.remote) +
                                     " is not in pushRemotes of ~/.quorvel/guard.json: not pushed");
  EXPECT_EQ(holds[lone], "no remote: this work lives only on this machine");

  Report r = g.Pass(bg());
  EXPECT_EQ(held.RemoteRef(WipBranch("main", held.Head())), "");
  EXPECT_EQ(session.RemoteRef(WipBranch("main", session.Head())), "");
  EXPECT_NE(allowed.RemoteRef(WipBranch("main", allowed.Head())), "");
  EXPECT_EQ(find(r, heldIdle.work), nullptr);  // held without work: not listed
  const Copy* h = find(r, held.work);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->Held);
  EXPECT_FALSE(h->Protected);
  EXPECT_EQ(h->Reason, holds[held.work]);
  // At risk are held, session, allowed and lone. Only allowed was pushed, which leaves three
  // unprotected.
  EXPECT_EQ(r.AtRisk, 4);
  EXPECT_EQ(r.Unprotected, 3);

  // The same registered copy without a policy is guarded.
  EXPECT_EQ(Config{}.HoldReason(bg(), held.work, false), "");
  // With `false`, the case of a registered folder, a missing remote is no reason to hold. The same
  // folder found through a session was held above.
  EXPECT_EQ(Config{}.HoldReason(bg(), lone, false), "");
}

TEST(Guard, TheBackupMachineTakesCopiesWithoutAPlace) {
  SetGitleaksLookup([] { return std::string(); });
  FakeSSH ssh;
  // The fake comes first on PATH, so the ssh that git starts is the fake one, while git itself is
  // still found further along.
  testutil::ScopedEnv path("PATH", ssh.bin + ":" + proc::Getenv("PATH"));
  testutil::TempDir loneDir;
  // The space is deliberate: the name must turn into "my-shop" in the address checked below.
  const std::string lone = loneDir.sub("my shop");
  ASSERT_TRUE(base::MkdirAll(lone, 0755));
  Git(lone, {"init", "-q", "-b", "main"});
  testutil::TempDir idleDir;
  Git(idleDir.path(), {"init", "-q", "-b", "main"});
  Clone refusing;
  refuse(refusing.remote, "*");
  Write(refusing.work + "/a.txt", "changed\n");
  Write(lone + "/x.txt", "x\n");

  Config cfg;
  // The trailing slash must not be doubled: the address is expected to start with "backup:keep/"
  // and then the device name.
  cfg.Backup = Backup{.Host = "backup", .Dir = "keep/"};
  Lines log;
  Guard g;
  g.Roots = [&](const Context&) { return std::vector<std::string>{lone, idleDir.path(), refusing.work}; };
  g.Config = [&] { return cfg; };
  g.Logf = log.sink();
  (void)g.Discover(bg());
  // Discover alone has already made the repository and set the remote; no pass has run yet.
  const std::string address = Git(lone, {"config", "--get", "remote.qvl-backup.url"});
  EXPECT_TRUE(base::HasPrefix(address, "backup:keep/" + DeviceName() + "/my-shop-")) << address;
  // The fake keeps each host as a folder under its root, so "backup:keep/..." is found at
  // root/backup/keep/...
  const std::string bare = ssh.root + "/backup/" + address.substr(std::string("backup:").size());
  EXPECT_TRUE(base::Exists(bare + "/HEAD")) << bare;
  EXPECT_EQ(Git(idleDir.path(), {"remote"}), "");  // no work, no backup remote
  EXPECT_EQ(log.Count("wipguard: " + lone + " has no remote, backup remote " + address), 1) << log.Text();
  // Taken after the first Discover, so that the second one can be shown to start no ssh at all.
  const int calls = ssh.Calls();
  (void)g.Discover(bg());
  EXPECT_EQ(ssh.Calls(), calls);  // it has a remote now: nothing to do

  Report r = g.Pass(bg());
  const Copy* l = find(r, lone);
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(l->Protected) << l->Reason;
  EXPECT_EQ(l->Remote, "qvl-backup");
  // `lone` has no commit, so this also shows that work in a repository without a HEAD commit can
  // be saved.
  EXPECT_EQ(Git(bare, {"rev-parse", "refs/heads/" + WipBranch("main", "")}), l->WipSHA);
  // A refused push lands on the backup machine with its note.
  const Copy* f = find(r, refusing.work);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->Protected) << f->Reason;
  EXPECT_TRUE(base::HasPrefix(f->WipNote, std::string(kNoGitleaksNote) + " origin refused (push на origin не прошёл: "))
      << f->WipNote;
  EXPECT_TRUE(f->WipNote.ends_with("), saved to qvl-backup")) << f->WipNote;

  // An unreachable machine: logged, and the copy stays unprotected.
  testutil::TempDir otherDir;
  Git(otherDir.path(), {"init", "-q", "-b", "main"});
  Write(otherDir.sub("y.txt"), "y\n");
  // The guard's Config callback reads `cfg` by reference, so the change holds from the next pass.
  // With no Dir given, the address logged below falls under "qvl-backup/".
  cfg.Backup = Backup{.Host = "unreachable"};
  g.Roots = [&](const Context&) { return std::vector<std::string>{otherDir.path()}; };
  Report u = g.Pass(bg());
  ASSERT_EQ(u.Copies.size(), 1u);
  EXPECT_FALSE(u.Copies[0].Protected);
  EXPECT_EQ(u.Copies[0].Reason, "у копии нет удалённого репозитория: работу некуда положить");
  EXPECT_GE(log.Count("wipguard: backup for " + otherDir.path() + ": create unreachable:qvl-backup/"), 1)
      << log.Text();
  // The text of ssh itself must reach the log, since the report's reason says only that there is
  // no remote.
  EXPECT_GE(log.Count("Connection refused"), 1) << log.Text();
  SetGitleaksLookup(nullptr);
}

TEST(Guard, PushNowSendsTheBranchUnlessProtected) {
  Clone a;
  Git(a.work, {"checkout", "-q", "-b", "feature"});
  Write(a.work + "/f.txt", "f\n");
  a.Commit("one");
  a.Commit("two");
  Guard g;
  // PushNow is given the folder directly; this guard has no Roots set.
  auto [c, err] = g.PushNow(bg(), a.work);
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(c.Reason, "");
  // The branch itself has arrived, not just a snapshot of it.
  EXPECT_EQ(a.RemoteRef("feature"), a.Head());
  // The two commits count as pushed at once, because git moves the remote-tracking ref when a push
  // succeeds.
  EXPECT_EQ(c.Ahead, 0);
  // The head is left empty here, while other tests pass it: for a copy on a branch the snapshot's
  // name does not depend on it.
  EXPECT_FALSE(a.RemoteRef(WipBranch("feature", "")).empty());

  // main is never pushed by the guard; a refused branch is told by the reason.
  Clone m;
  Write(m.work + "/x.txt", "x\n");
  m.Commit("local one");
  m.Commit("local two");
  auto [mc, merr] = g.PushNow(bg(), m.work);
  ASSERT_FALSE(merr);
  EXPECT_EQ(mc.Reason, "");
  // Both commits still count as ahead although a snapshot holds them, and the reason stays empty,
  // since leaving main alone is not a failure.
  EXPECT_EQ(mc.Ahead, 2);
  EXPECT_NE(m.RemoteRef("main"), m.Head());
  EXPECT_EQ(m.RemoteRef(WipBranch("main", "")), mc.WipSHA);

  Clone r;
  // Only the branch is refused. As the hook rejects whole pushes, the snapshot can land only
  // because it is sent in a push of its own.
  refuse(r.remote, "refs/heads/feature");
  Git(r.work, {"checkout", "-q", "-b", "feature"});
  r.Commit("mine");
  auto [rc, rerr] = g.PushNow(bg(), r.work);
  ASSERT_FALSE(rerr);
  EXPECT_TRUE(base::HasPrefix(rc.Reason, "the backup is saved in " + WipBranch("feature", "") +
                                             ", but the branch itself was not sent: "))
      << rc.Reason;
  // Protection rests on the snapshot, not on the branch having been sent.
  EXPECT_TRUE(rc.Protected);
}

TEST(Guard, PushNowWhileAPassHoldsTheLockIsBusy) {
  Clone a;
  Write(a.work + "/a.txt", "changed\n");
  Gate gate;
  std::atomic<bool> block{true};
  Guard g;
  g.Roots = [&](const Context&) { return std::vector<std::string>{a.work}; };
  // The pass's snapshot reads the clock: it waits there until released.
  g.Now = [&] {
    // While `block` is set, every reading of the clock waits at the gate, which keeps the pass
    // inside its lock.
    if (block.load()) gate.Hold();
    return base::Time::Now();
  };
  std::jthread pass([&] { (void)g.PassDirs(bg(), {a.work}); });
  ASSERT_TRUE(gate.AwaitEntered());
  // PushNow waits for the pass's lock only as long as its context lasts; the short limit makes it
  // give up while the gate is shut.
  auto [ctx, cancel] = WithTimeout(bg(), 300ms);
  auto [c, err] = g.PushNow(ctx, a.work);
  cancel();
  EXPECT_TRUE(err);
  // The error comes with a filled copy, so a caller can show the folder and the reason.
  EXPECT_EQ(c.Path, a.work);
  EXPECT_EQ(c.Reason, "the runner is busy saving every copy of this machine; try again in a minute");
  // Cleared before the gate opens, so that later readings of the clock do not go to the gate at
  // all.
  block = false;
  gate.Open();
}

TEST(Guard, AReportDuringAPassDoesNotWaitForIt) {
  Clone a;
  Write(a.work + "/a.txt", "changed\n");
  Gate gate;
  Guard g;
  g.Roots = [&](const Context&) { return std::vector<std::string>{a.work}; };
  // Only the pass's first reading of the clock waits.
  g.Now = [&] {
    // Report reads the clock as well. If its reading waited here too, the test would hang before
    // it could open the gate.
    gate.Hold(true);
    return base::Time::Now();
  };
  std::jthread pass([&] { (void)g.PassDirs(bg(), {a.work}); });
  ASSERT_TRUE(gate.AwaitEntered());
  Report r = g.Report(bg());  // returns while the pass still holds its lock
  ASSERT_EQ(r.Copies.size(), 1u);
  // The pass is stopped before its push, so there is no snapshot id yet, but the report already
  // names the branch it will go to.
  EXPECT_EQ(r.Copies[0].WipSHA, "");
  EXPECT_EQ(r.Copies[0].WipRef, WipBranch("main", a.Head()));
  gate.Open();
}

TEST(Guard, KickSavesTheClosedTerminalsWorkspace) {
  Clone a;
  Clone held;
  Write(a.work + "/a.txt", "changed\n");
  Write(held.work + "/a.txt", "changed\n");
  Config cfg;
  cfg.HoldRemotes = {held.remote};
  // No Roots are set: a kick saves the folder it is given, yet still obeys the hold rules of the
  // policy.
  Guard g;
  g.Config = [&] { return cfg; };
  g.Kick(held.work);
  g.Kick(a.work);
  // Kick returns before the work is saved, so the remote is polled.
  EXPECT_TRUE(eventually([&] { return !a.RemoteRef(WipBranch("main", "")).empty(); }));
  // The held copy's kick was asked first and left it out.
  EXPECT_EQ(held.RemoteRef(WipBranch("main", "")), "");
}

TEST(Guard, OneTranscriptMirrorAtATimeAfterAPass) {
  Gate gate;
  std::string host;
  Lines log;
  Config cfg;
  cfg.Backup = Backup{.Host = "bk", .Dir = "d"};
  Guard g;
  g.Config = [&] { return cfg; };
  g.Logf = log.sink();
  g.Transcripts = [&](const Context&, const Backup& b) {
    // Written on the mirror's thread before it takes the gate's lock. The test reads it after
    // AwaitEntered has taken the same lock, which orders the two.
    host = b.Host;
    gate.Hold();
  };
  (void)g.Pass(bg());
  // Pass has returned although the mirror is still held at the gate, so the mirror runs apart from
  // the pass.
  ASSERT_TRUE(gate.AwaitEntered());
  EXPECT_EQ(host, "bk");
  (void)g.Pass(bg());  // the first mirror still runs
  EXPECT_EQ(log.Count("transcripts: previous mirror still running, skipping this pass"), 1) << log.Text();
  // Opened before Close, so that closing the guard does not meet a mirror that cannot finish.
  gate.Open();
  // Switched off in the policy: no mirror.
  g.Close();
  Guard off;
  int calls = 0;
  // Both guards read this `cfg` by reference; it is changed only after the first one was closed.
  cfg.Transcripts = false;
  off.Config = [&] { return cfg; };
  off.Transcripts = [&](const Context&, const Backup&) { ++calls; };
  (void)off.Pass(bg());
  off.Close();
  EXPECT_EQ(calls, 0);
  // The gate counts arrivals even when open, so this also shows that the skipped mirror was not
  // run later.
  EXPECT_EQ(gate.entered, 1);
}

TEST(Guard, TheLoopPassesFirstAndOnceMoreAtTheEnd) {
  Clone a;
  Write(a.work + "/a.txt", "first\n");
  Guard g;
  g.Roots = [&](const Context&) { return std::vector<std::string>{a.work}; };
  // With a first wait of 10ms and an hour between passes, the second snapshot can come only from
  // the pass at the end.
  g.First = 10ms;
  auto [ctx, cancel] = WithCancel(bg());
  std::jthread loop([&, c = ctx] { g.Run(c, std::chrono::hours(1)); });
  const std::string ref = WipBranch("main", "");
  ASSERT_TRUE(eventually([&] { return !a.RemoteRef(ref).empty(); }));
  const std::string first = a.RemoteRef(ref);
  // New work, then the end: the last pass takes it, on its own context.
  Write(a.work + "/a.txt", "last\n");
  cancel();
  // Run returns only after its last pass, so once the thread is joined the remote can be read
  // without polling.
  loop.join();
  EXPECT_NE(a.RemoteRef(ref), first);
  // Reads the file out of the snapshot commit, which proves that the new content was saved and not
  // just that the branch moved.
  EXPECT_EQ(Git(a.remote, {"show", a.RemoteRef(ref) + ":a.txt"}), "last");
}

// A first wait as long as a duration holds (QVL_WIPGUARD_FIRST=2562047h) is
// the longest wait, not a wrap into the past; the loop still ends with its
// last pass.
TEST(Guard, AFirstWaitAsLongAsADurationHoldsWaitsForTheEnd) {
  Clone a;
  Write(a.work + "/a.txt", "first\n");
  Guard g;
  g.Roots = [&](const Context&) { return std::vector<std::string>{a.work}; };
  g.First = base::Duration::max();
  auto [ctx, cancel] = WithCancel(bg());
  // Cancelled before Run starts, so Run can be called on the test's own thread and the long wait
  // ends at once.
  cancel();
  // The interval is the longest duration too, so adding it to the present time must not overflow
  // either.
  g.Run(ctx, base::Duration::max());
  EXPECT_EQ(Git(a.remote, {"show", a.RemoteRef(WipBranch("main", "")) + ":a.txt"}), "first");
}

}  // namespace
}  // namespace qvl::wipguard
