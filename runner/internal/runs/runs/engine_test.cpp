/*
 * Drives the run engine through its public calls over a temporary folder and checks the states,
 * run files and journal events that come out. A test builds a Fixture, submits a Spec, queues the
 * answers its steps should give and calls Pump, whose result tells how many runs were worked on in
 * that turn. Time moves only when a test moves the fake clock, except in the loop test, which runs
 * on the system clock. A restart is played by building a second engine over the same folder, so
 * that engine knows no more than what the first one saved.
 */
#include "runner/internal/runs/runs/engine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/foundation/journal/kept.hpp"
#include "runner/internal/runs/runs/steps.hpp"

namespace qvl::runs {
namespace {

using namespace std::chrono_literals;
using base::Time;

// A clock the test moves by hand.
struct FakeClock {
  // Guards the time because the engine reads it from whichever thread pumps, which in some tests
  // is not the test's own thread.
  std::mutex mu;
  // This is 2027-01-15T08:00:00Z; the retry notes and the later creation time written out in the
  // tests below are counted from it.
  Time t = Time::FromUnix(1'800'000'000);
  Time Now() {
    std::lock_guard l(mu);
    return t;
  }
  void Add(base::Duration d) {
    std::lock_guard l(mu);
    t = t.Add(d);
  }
};

// A handler that answers from a queue and remembers every call.
struct Scripted : Handler {
  std::mutex mu;
  std::deque<std::function<StepResult(const Call&)>> answers;
  std::vector<Call> calls;
  StepResult Step(const Context&, const Call& c) override {
    std::function<StepResult(const Call&)> next;
    {
      // The lock ends with this block, before the answer runs, so an answer that blocks or changes
      // test state does not keep the mutex meanwhile.
      std::lock_guard l(mu);
      calls.push_back(c);
      // With nothing queued a step succeeds at once, so a test queues answers only for the calls
      // whose result matters to it.
      if (answers.empty()) return StepResult{.Done = true, .Progress = 1};
      next = answers.front();
      answers.pop_front();
    }
    return next(c);
  }
};

// The default use is the key under which Fixture::cfg registers the scripted handler.
StepSpec step(std::string id, std::string use = "fake") {
  return StepSpec{.id = std::move(id), .use = std::move(use)};
}

// Engines built here call back into the clock through a captured `this`, so they must not outlive
// the fixture. Tests declare the fixture first, which makes it the last to be destroyed.
struct Fixture {
  testutil::TempDir dir{"runs-engine-"};
  FakeClock clock;
  std::shared_ptr<Scripted> fake = std::make_shared<Scripted>();
  std::shared_ptr<journal::testing::Kept> journal = std::make_shared<journal::testing::Kept>();
  // Two configs from one fixture share the folder, clock, journal and handler, but each gets a new
  // History without a path. Learned durations therefore do not carry over to a second engine,
  // while the run files do.
  Config cfg() {
    Config c;
    c.Dir = dir.path() + "/runs";
    c.Handlers["fake"] = fake;
    c.Journal = journal;
    c.History = std::make_shared<History>();
    c.Now = [this] { return clock.Now(); };
    return c;
  }
  // A failed start is recorded with EXPECT because the ASSERT macros need a function that returns
  // void; the caller then gets a null pointer.
  std::shared_ptr<Engine> engine(Config c) {
    auto e = Engine::New(std::move(c));
    EXPECT_TRUE(e) << (e ? "" : e.error().Message());
    return e ? *e : nullptr;
  }
};

TEST(Engine, SubmitSavesAnIndentedRunFileInAPrivateFolderAndRunsItToTheEnd) {
  Fixture f;
  auto e = f.engine(f.cfg());
  auto run = e->Submit(Spec{.kind = "k", .title = "Two", .steps = {step("a"), step("b")}});
  ASSERT_TRUE(run) << run.error().Message();
  // Submit only saves the run: it is active, yet no handler has been called until the first Pump.
  EXPECT_EQ(run->status, "active");
  struct stat st {};
  ASSERT_EQ(::stat((f.dir.path() + "/runs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto text = base::ReadFile(f.dir.path() + "/runs/" + run->id + ".json");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"id\": \"" + run->id + "\",")) << *text;
  EXPECT_NE(text->find("\"retry\": {}"), std::string::npos) << "an all-zero retry is an empty object";

  // Only the first step's answer is queued. The second step falls back to the handler's default
  // success, which has no outputs.
  f.fake->answers.push_back([](const Call&) { return StepResult{.Done = true, .Out = Json{{"n", 3}}, .Progress = 1}; });
  // One Pump moves a run by one step at most, so two steps take two turns even though the second
  // is due as soon as the first is done.
  EXPECT_EQ(e->Pump(Context::Background()), 1);
  EXPECT_EQ(e->Pump(Context::Background()), 1);
  auto done = e->Get(run->id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "ok");
  // The cursor counts from zero, so after two finished steps it stands at 2, one past the last
  // step.
  EXPECT_EQ(done->cursor, 2);
  EXPECT_EQ(e->View(*done).headline, "Two: done");
  // The second step saw the first one's outputs.
  ASSERT_EQ(f.fake->calls.size(), 2u);
  EXPECT_EQ(f.fake->calls[1].Prev.at("a"), (Json{{"n", 3}}));
  // A step's folder is named by its id inside a folder named by the run's id, next to the run's
  // own .json file.
  EXPECT_EQ(f.fake->calls[1].Dir, f.dir.path() + "/runs/" + run->id + "/b");
  ASSERT_FALSE(f.journal->Events().empty());
  EXPECT_EQ(f.journal->Events().back().ID, "run:" + run->id);
  EXPECT_EQ(f.journal->Events().back().Source, "runs");
  EXPECT_EQ(f.journal->Events().back().Title, "Two: done");
  EXPECT_EQ(f.journal->Events().back().Body, "1. «a» [ok]\n2. «b» [ok]");
}

// While the person's stop holds the engine no step is called, a due one
// included; lifted, the run goes on from where it stood.
TEST(Engine, AHeldEngineAdvancesNothingUntilReleased) {
  Fixture f;
  auto e = f.engine(f.cfg());
  std::atomic<bool> stopped{true};
  // The engine is given a question to ask, not a value, so a later change of `stopped` counts
  // without another SetHeld.
  e->SetHeld([&] { return stopped.load(); });
  auto run = e->Submit(Spec{.kind = "k", .title = "Two", .steps = {step("a"), step("b")}});
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(e->Pump(Context::Background()), 0);
  EXPECT_TRUE(f.fake->calls.empty());
  EXPECT_EQ(e->Get(run->id)->cursor, 0);
  stopped = false;
  EXPECT_EQ(e->Pump(Context::Background()), 1);
  // The hold now falls between two steps: the first is done and the second is due, yet the next
  // Pump must leave it alone.
  stopped = true;
  EXPECT_EQ(e->Pump(Context::Background()), 0);
  EXPECT_EQ(f.fake->calls.size(), 1u);
  stopped = false;
  EXPECT_EQ(e->Pump(Context::Background()), 1);
  EXPECT_EQ(e->Get(run->id)->status, "ok");
}

// A stop pressed while one run's step is under way holds the runs due
// after it in the same turn, not only those of the next turn.
TEST(Engine, AStopPressedDuringATurnHoldsTheRunsStillDueInIt) {
  Fixture f;
  auto e = f.engine(f.cfg());
  std::atomic<bool> stopped{false};
  e->SetHeld([&] { return stopped.load(); });
  auto first = e->Submit(Spec{.kind = "k", .title = "First", .steps = {step("a")}});
  ASSERT_TRUE(first) << first.error().Message();
  // Makes the first run the older one; the checks below rely on its being called before the second
  // within the turn.
  f.clock.Add(1s);
  auto second = e->Submit(Spec{.kind = "k", .title = "Second", .steps = {step("a")}});
  ASSERT_TRUE(second) << second.error().Message();
  // Runs in the middle of the turn, when both runs were due at its start. The count of 1 from Pump
  // shows that the hold is asked about again before the second run.
  f.fake->answers.push_back([&](const Call&) {
    stopped = true;
    return StepResult{.Done = true, .Progress = 1};
  });
  EXPECT_EQ(e->Pump(Context::Background()), 1);
  {
    std::lock_guard l(f.fake->mu);
    ASSERT_EQ(f.fake->calls.size(), 1u);
    EXPECT_EQ(f.fake->calls[0].Run, first->id);
  }
  EXPECT_EQ(e->Get(second->id)->steps[0].status, kPending);
  stopped = false;
  EXPECT_EQ(e->Pump(Context::Background()), 1);
  EXPECT_EQ(e->Get(second->id)->status, kOK);
}

TEST(Engine, RetriesCountAfterTheFirstAttemptAndTheLastFailureEndsTheRun) {
  Fixture f;
  auto e = f.engine(f.cfg());
  StepSpec s = step("build");
  // Two retries after the first attempt make three calls. The waits are 30 s and then 30 * 2 = 60
  // s: the failure at 08:00:00 is retried at 08:00:30, and the failure there at 08:01:30.
  s.retry = Retry{.max = 2, .backoffSec = 30, .factor = 2};
  auto run = e->Submit(Spec{.title = "R", .steps = {s}});
  ASSERT_TRUE(run);
  for (int i = 0; i < 3; ++i) {
    // The attempt number goes into the message, so the final reason \"boom 3\" proves that the
    // last failure is reported and not the first.
    f.fake->answers.push_back([](const Call& c) { return Failure(Errorf("boom {}", c.Attempt)); });
  }
  ASSERT_EQ(e->Pump(Context::Background()), 1);
  auto r = e->Get(run->id);
  EXPECT_EQ(r->steps[0].status, "retrying");
  EXPECT_EQ(r->steps[0].note, "retry 1 of 2 at 2027-01-15T08:00:30Z");
  EXPECT_EQ(e->View(*r).headline, "R: step 1 of 1 «build» retrying");
  // The clock has not moved, so the run is still 30 s short of its retry time.
  EXPECT_EQ(e->Pump(Context::Background()), 0) << "not due before its wait";
  f.clock.Add(30s);
  ASSERT_EQ(e->Pump(Context::Background()), 1);
  EXPECT_EQ(e->Get(run->id)->steps[0].note, "retry 2 of 2 at 2027-01-15T08:01:30Z");
  f.clock.Add(60s);
  ASSERT_EQ(e->Pump(Context::Background()), 1);
  r = e->Get(run->id);
  EXPECT_EQ(r->status, "failed");
  EXPECT_EQ(r->reason, "step \"build\" failed after 3 attempt(s): boom 3");
  EXPECT_EQ(f.fake->calls.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(f.fake->calls[i].Attempt, static_cast<int64_t>(i + 1));
}

TEST(Engine, PermanentMissingAndPanickingHandlers) {
  struct Case {
    std::string use;
    std::function<StepResult(const Call&)> answer;
    std::string status;  // after one pump
    std::string reason;
  };
  // The first row fails for good because its failure is marked permanent, and the second because
  // no handler is there to call. The third throws, which the engine catches and treats as an
  // ordinary failure that may be retried.
  const Case cases[] = {
      {"fake", [](const Call&) { return Failure(Error("nope"), true); }, "failed", "nope"},
      {"missing", nullptr, "failed", "no handler for this step on this runner"},
      {"fake", [](const Call&) -> StepResult { throw std::runtime_error("kaput"); }, "retrying",
       "handler panicked: kaput"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto e = f.engine(f.cfg());
    // The step names the scripted handler in all rows, the \"missing\" one included: there the run
    // is submitted while the handler exists, and the table is emptied afterwards.
    StepSpec s = step("s", "fake");
    // Leaves retries to spare, so a step that is \"failed\" after one turn got there without using
    // them.
    s.retry.max = 5;
    auto run = e->Submit(Spec{.title = "P", .steps = {s}});
    ASSERT_TRUE(run);
    if (c.use == "missing") {
      // A handler table of an older build: the use is gone after a restart.
      Config cfg = f.cfg();
      cfg.Handlers.clear();
      // The second engine finds the run through its file in the shared folder; the first is let go
      // by this assignment and not pumped again.
      e = f.engine(cfg);
    } else {
      f.fake->answers.push_back(c.answer);
    }
    ASSERT_EQ(e->Pump(Context::Background()), 1);
    auto r = e->Get(run->id);
    EXPECT_EQ(r->steps[0].status, c.status) << c.reason;
    EXPECT_EQ(r->steps[0].reason, c.reason);
  }
}

TEST(Engine, WaitingStepsComeBackWithTheirTokenAtTheirTime) {
  Fixture f;
  auto e = f.engine(f.cfg());
  auto run = e->Submit(Spec{.title = "W", .steps = {step("w")}});
  ASSERT_TRUE(run);
  // Taken before the pump and compared with wakeAt afterwards, which works because the clock
  // stands still in between.
  const Time wake = f.clock.Now().Add(1h);
  f.fake->answers.push_back([wake](const Call&) {
    return StepResult{.WaitUntil = wake, .Token = "t1", .Progress = 0.25, .Left = 90s, .Note = "half"};
  });
  f.fake->answers.push_back([](const Call&) {
    return StepResult{.WaitUntil = Time::FromUnix(1), .Token = "t2", .Progress = 0.5};
  });
  ASSERT_EQ(e->Pump(Context::Background()), 1);
  auto r = e->Get(run->id);
  EXPECT_EQ(r->steps[0].status, "waiting");
  EXPECT_EQ(r->steps[0].leftSec, 90);
  EXPECT_EQ(r->steps[0].wakeAt, wake);
  f.clock.Add(59min);
  EXPECT_EQ(e->Pump(Context::Background()), 0);
  // Reaches the wake-up time exactly: 59 min was too early, 60 min is due, so the bound is
  // inclusive.
  f.clock.Add(1min);
  ASSERT_EQ(e->Pump(Context::Background()), 1);
  EXPECT_EQ(f.fake->calls[1].Token, "t1");
  // Waiting is not a failure, so coming back from it does not use up an attempt.
  EXPECT_EQ(f.fake->calls[1].Attempt, 1);
  // A wake-up time in the past is due at once.
  ASSERT_EQ(e->Pump(Context::Background()), 1);
  EXPECT_EQ(f.fake->calls[2].Token, "t2");
}

TEST(Engine, ApproveAndCancelRules) {
  Fixture f;
  auto e = f.engine(f.cfg());
  StepSpec gated = step("push");
  gated.gate = "payment";
  auto run = e->Submit(Spec{.title = "G", .steps = {step("a"), gated}});
  ASSERT_TRUE(run);
  // The first step is current and has no gate, so there is nothing for Approve to act on.
  EXPECT_TRUE(Is(e->Approve(run->id, "").error(), ErrWrongState)) << "nothing is gated yet";
  ASSERT_EQ(e->Pump(Context::Background()), 1);
  // Without a gate to the control plane the step waits for Approve and is
  // never due meanwhile.
  EXPECT_EQ(e->Pump(Context::Background()), 0);
  auto r = e->Get(run->id);
  EXPECT_EQ(r->status, "gated");
  EXPECT_EQ(r->steps[1].status, "gated");
  // A zero wake-up time stands for no time at all: moving the clock cannot make this step due,
  // only Approve can.
  EXPECT_TRUE(r->steps[1].wakeAt.IsZero());
  EXPECT_EQ(Lines(*r), "1. «a» [ok]\n2. «push» [gated] waiting for a person: payment");
  EXPECT_EQ(e->Pump(Context::Background()), 0);
  EXPECT_EQ(f.fake->calls.size(), 1u) << "a gated step does not run";
  // Naming a step other than the gated one is refused, although the run does have a gate open.
  EXPECT_TRUE(Is(e->Approve(run->id, "a").error(), ErrWrongState));
  EXPECT_TRUE(Is(e->Approve("rnope", "").error(), ErrRunNotFound));
  // An empty step id means whichever step is gated now.
  auto ok = e->Approve(run->id, "");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, "active");
  EXPECT_TRUE(ok->steps[1].approved);
  // The approval is kept on the step, so this turn runs it and does not put it back behind its
  // gate.
  ASSERT_EQ(e->Pump(Context::Background()), 1);
  EXPECT_EQ(e->Get(run->id)->status, "ok");
  EXPECT_TRUE(Is(e->Cancel(run->id, "x").error(), ErrWrongState)) << "an ended run stays as it is";

  auto other = e->Submit(Spec{.title = "C", .steps = {step("a")}});
  // The blanks and the newline around the reason are there to be trimmed off before it is stored.
  auto cancelled = e->Cancel(other->id, "  changed my mind \n");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->reason, "changed my mind");
  EXPECT_EQ(cancelled->steps[0].status, "cancelled");
}

TEST(Engine, ALateResultOfACancelledRunChangesNothing) {
  Fixture f;
  auto e = f.engine(f.cfg());
  auto run = e->Submit(Spec{.title = "L", .steps = {step("a")}});
  // A handshake with the pumping thread: `in_call` tells that the handler has been entered, and
  // `release` lets it return.
  std::atomic<bool> in_call{false}, release{false};
  f.fake->answers.push_back([&](const Call&) {
    in_call = true;
    while (!release) std::this_thread::sleep_for(5ms);
    return StepResult{.Done = true};
  });
  std::jthread pump([&] { (void)e->Pump(Context::Background()); });
  ASSERT_TRUE(testutil::Eventually([&] { return in_call.load(); }));
  // Cancel has to return while the handler is still blocked. If it waited for the running step,
  // `release` would not be set and the test would hang.
  ASSERT_TRUE(e->Cancel(run->id, "stop"));
  release = true;
  // The late result has been handed to the engine once the thread is joined, so the checks below
  // see its effect, if it had one.
  pump.join();
  auto r = e->Get(run->id);
  EXPECT_EQ(r->status, "cancelled");
  EXPECT_EQ(r->steps[0].status, "cancelled");
}

TEST(Engine, RestartResumesARunningStepWithItsAttemptAndToken) {
  Fixture f;
  std::string id;
  {
    auto e = f.engine(f.cfg());
    auto run = e->Submit(Spec{.kind = "k", .title = "Resume", .steps = {step("a")}});
    id = run->id;
    // A result that is neither done nor a failure leaves the step waiting with its token, here
    // without a time to wait for.
    f.fake->answers.push_back([](const Call&) { return StepResult{.Token = "tok"}; });
    ASSERT_EQ(e->Pump(Context::Background()), 1);
  }
  // The file as a runner that stopped in the middle of a call leaves it.
  const std::string path = f.dir.path() + "/runs/" + id + ".json";
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  std::string running = base::ReplaceAll(*text, "\"status\": \"waiting\"", "\"status\": \"running\"");
  // Proves that the replacement found its text. Were the file written in another form, the test
  // would go on with an ordinary waiting step and show nothing about running ones.
  ASSERT_NE(running, *text);
  ASSERT_TRUE(base::WriteFileAtomic(path, running, 0600));
  auto e = f.engine(f.cfg());
  auto r = e->Get(id);
  ASSERT_TRUE(r);
  // Counts how often a start found the run in the middle of a step.
  EXPECT_EQ(r->resumed, 1);
  EXPECT_EQ(r->steps[0].status, "waiting");
  EXPECT_EQ(r->steps[0].note, "resumed after runner restart");
  ASSERT_EQ(e->Pump(Context::Background()), 1);
  EXPECT_EQ(f.fake->calls.back().Token, "tok");
  // The interrupted call is not taken for a failure: the step goes on as attempt 1 with the token
  // saved before the restart.
  EXPECT_EQ(f.fake->calls.back().Attempt, 1);
}

TEST(Engine, OfTwoFilesWithOneIdTheOlderIsKeptAndTheOtherReported) {
  Fixture f;
  std::string id;
  {
    auto e = f.engine(f.cfg());
    id = e->Submit(Spec{.title = "First", .steps = {step("a")}})->id;
  }
  auto text = base::ReadFile(f.dir.path() + "/runs/" + id + ".json");
  auto doc = base::Unmarshal(*text);
  ASSERT_TRUE(doc);
  (*doc)["title"] = "Second";
  (*doc)["created"] = "2027-01-15T09:00:00Z";
  // Named to list first: the older run keeps the id whatever the names.
  ASSERT_TRUE(base::WriteFileAtomic(f.dir.path() + "/runs/a-copy.json", base::MarshalIndent(*doc), 0600));
  // A .json file without an id cannot become a run, so it is reported as unreadable and does not
  // stop the engine from starting.
  ASSERT_TRUE(base::WriteFileAtomic(f.dir.path() + "/runs/noid.json", "{\"title\":\"x\"}", 0600));
  // This file and the next are neither listed nor reported: the two entries in Broken come from
  // .json files alone.
  ASSERT_TRUE(base::WriteFileAtomic(f.dir.path() + "/runs/.r1.x.tmp", "junk", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(f.dir.path() + "/runs/notes.txt", "junk", 0600));
  auto e = f.engine(f.cfg());
  ASSERT_EQ(e->List().size(), 1u);
  EXPECT_EQ(e->List()[0].title, "First");
  ASSERT_EQ(e->Broken().size(), 2u);
  EXPECT_EQ(e->Broken()[0], "noid.json: unreadable run file");
  EXPECT_EQ(e->Broken()[1], id + ".json: another run file holds the id " + id);
}

TEST(Engine, AFailedSaveAfterACallLeavesTheStepWaitingWithItsToken) {
  Fixture f;
  Config cfg = f.cfg();
  // After a failed save the engine leaves the step alone for this long, so the test can step over
  // the wait exactly.
  cfg.SaveRetry = 5s;
  auto e = f.engine(cfg);
  auto run = e->Submit(Spec{.title = "S", .steps = {step("a")}});
  const std::string file = f.dir.path() + "/runs/" + run->id + ".json";
  f.fake->answers.push_back([&](const Call&) {
    // A folder in the run file's place while the handler works: no rename
    // can replace it, not even root's.
    EXPECT_TRUE(base::Remove(file));
    // The inner folder keeps the one at the file's path from being empty, since a rename can
    // replace neither a file by a folder nor a folder that has something in it.
    EXPECT_TRUE(base::MkdirAll(file + "/in-the-way", 0700));
    return StepResult{.Done = true};
  });
  // Counts 1 although the save failed, because the handler was called.
  ASSERT_EQ(e->Pump(Context::Background()), 1);
  ASSERT_TRUE(base::RemoveAll(file));
  auto r = e->Get(run->id);
  // The handler said it was done, but a result that could not be saved does not count: the step
  // waits and will be called again.
  EXPECT_EQ(r->steps[0].status, "waiting");
  EXPECT_EQ(r->steps[0].attempt, 1);
  EXPECT_EQ(e->Pump(Context::Background()), 0);
  f.clock.Add(5s);
  ASSERT_EQ(e->Pump(Context::Background()), 1);
  EXPECT_EQ(f.fake->calls.back().Attempt, 1) << "the same attempt continues";
  EXPECT_EQ(e->Get(run->id)->status, "ok");
}

// A shell step whose start was not saved comes back in the same attempt
// without its token: the command it started runs once all the same.
TEST(Engine, AShellCommandWhoseStartWasNotSavedRunsOnce) {
  Fixture f;
  Config cfg = f.cfg();
  cfg.SaveRetry = 5s;
  // Wraps the real shell handler to break the run file at one precise point: after the command has
  // been started and before the engine saves that it was.
  struct Breaking : Handler {
    explicit Breaking(Clock now) : shell(std::move(now)) {}
    Shell shell;
    std::function<void()> once;
    StepResult Step(const Context& ctx, const Call& c) override {
      StepResult r = shell.Step(ctx, c);
      // Takes the function out before calling it, so the breakage happens on one call and later
      // calls go through undisturbed.
      if (auto broke = std::exchange(once, nullptr)) broke();
      return r;
    }
  };
  auto shell = std::make_shared<Breaking>([&f] { return f.clock.Now(); });
  cfg.Handlers["shell"] = shell;
  auto e = f.engine(cfg);
  const std::string count = f.dir.sub("count");
  StepSpec once{.id = "a", .use = "shell"};
  // Each start of the command adds a line to the count file, so its content tells how often it
  // ran. The sleep keeps the command alive beyond the failed save.
  once.args = Json{{"cmd", "echo ran >> " + base::ShellQuote(count) + "; sleep 1"}, {"every", 0.05}};
  auto run = e->Submit(Spec{.title = "S", .steps = {once}});
  ASSERT_TRUE(run);
  (void)e->Pump(Context::Background());  // a shell step asks first
  ASSERT_TRUE(e->Approve(run->id, ""));
  const std::string file = f.dir.path() + "/runs/" + run->id + ".json";
  // Set after the approval, so that it is spent on the call that starts the command.
  shell->once = [&] {
    EXPECT_TRUE(base::Remove(file));
    EXPECT_TRUE(base::MkdirAll(file + "/in-the-way", 0700));
  };
  ASSERT_EQ(e->Pump(Context::Background()), 1);
  ASSERT_TRUE(base::RemoveAll(file));
  auto r = e->Get(run->id);
  ASSERT_EQ(r->steps[0].status, "waiting");
  // The token came with the result that was not saved, so the next call has to find the running
  // command without it.
  EXPECT_EQ(r->steps[0].token, "");
  EXPECT_TRUE(testutil::Eventually([&] {
    // Moves past SaveRetry on each try, while real time passes for the command itself.
    f.clock.Add(5s);
    (void)e->Pump(Context::Background());
    return e->Get(run->id)->Over();
  }, 30s));
  EXPECT_EQ(e->Get(run->id)->status, "ok") << e->Get(run->id)->reason;
  EXPECT_EQ(base::ReadFile(count).value_or(""), "ran\n");
}

TEST(Engine, EndNoticesGoOnceAndOnlyForRecentOkOrFailedRuns) {
  Fixture f;
  std::vector<std::string> told;
  std::deque<Result<>> answers;
  Config cfg = f.cfg();
  // Answers from a queue like the scripted handler does: with none left, the notice counts as
  // delivered.
  cfg.Notify = [&](const Context&, const runs::Run& r) -> Result<> {
    told.push_back(r.title);
    if (answers.empty()) return Ok();
    auto a = answers.front();
    answers.pop_front();
    return a;
  };
  auto e = f.engine(cfg);
  auto a = e->Submit(Spec{.title = "A", .steps = {step("a")}});
  auto c = e->Submit(Spec{.title = "C", .steps = {step("a")}});
  // A cancelled run ends too, but its title must never show up in `told`.
  ASSERT_TRUE(e->Cancel(c->id, ""));
  answers.push_back(Fail(Error("busy")));  // retried at the next pump
  answers.push_back(Fail(Permanent(Error("gone"))));  // refused for good: marked anyway
  (void)e->Pump(Context::Background());
  EXPECT_EQ(told, (std::vector<std::string>{"A"}));
  // The refusal \"busy\" was not permanent, so the mark is withheld and the next Pump tries again.
  // That try gets \"gone\", which is permanent and sets the mark.
  EXPECT_FALSE(e->Get(a->id)->notified);
  (void)e->Pump(Context::Background());
  EXPECT_TRUE(e->Get(a->id)->notified);
  (void)e->Pump(Context::Background());
  // Both entries are for run A, one from each of its two tries; the third Pump added none.
  EXPECT_EQ(told.size(), 2u) << "never sent again once marked";

  // A run that ended a day ago is not told about.
  auto old = e->Submit(Spec{.title = "Old", .steps = {step("a")}});
  ASSERT_EQ(e->Pump(Context::Background()), 1);
  told.clear();
  f.clock.Add(25h);
  auto e2 = f.engine(cfg);
  (void)e2->Pump(Context::Background());
  EXPECT_TRUE(told.empty());
  (void)old;
}

TEST(Engine, AnUnchangedRunIsNotedAtMostOncePerInterval) {
  Fixture f;
  auto e = f.engine(f.cfg());
  auto run = e->Submit(Spec{.title = "N", .steps = {step("a")}});
  // Four answers for the four pumps below, so the run does not reach the handler's default
  // success. With a token and no wake-up time the step is due again in the next turn.
  for (int i = 0; i < 4; ++i) f.fake->answers.push_back([](const Call&) { return StepResult{.Token = "x"}; });
  const size_t before = f.journal->Events().size();
  ASSERT_EQ(e->Pump(Context::Background()), 1);  // new attempt noted, then waiting noted
  const size_t after_first = f.journal->Events().size();
  EXPECT_GT(after_first, before);
  ASSERT_EQ(e->Pump(Context::Background()), 1);
  ASSERT_EQ(e->Pump(Context::Background()), 1);
  EXPECT_EQ(f.journal->Events().size(), after_first) << "active/0/waiting again within a minute";
  // Just over the minute, after which an unchanged state may be noted again, and then once.
  f.clock.Add(61s);
  ASSERT_EQ(e->Pump(Context::Background()), 1);
  EXPECT_EQ(f.journal->Events().size(), after_first + 1);
  (void)run;
}

TEST(Engine, TheLoopStartsASubmittedRunAtOnceAndEndsWithItsContext) {
  Fixture f;
  Config cfg = f.cfg();
  cfg.Now = nullptr;  // the system clock, so that the loop's sleep is real
  auto e = f.engine(cfg);
  auto [ctx, stop] = WithCancel(Context::Background());
  std::jthread loop([&, c = ctx] { e->Start(c); });
  std::this_thread::sleep_for(100ms);  // the loop is asleep for up to 30 s
  auto run = e->Submit(Spec{.title = "Now", .steps = {step("a")}});
  // The loop has no reason of its own to wake this early, so the run ends in time only if Submit
  // wakes it.
  EXPECT_TRUE(testutil::Eventually([&] { return e->Get(run->id)->status == "ok"; }));
  stop();
  // Start must have returned for this to come back, so getting past the join is the check that a
  // cancelled context ends the loop.
  loop.join();
}

// Args nested as deep as the JSON reader allows make a run file that the
// next start cannot read back (its indentation alone runs to hundreds of
// megabytes): such a run is refused at the door, while one nested to the
// limit runs, has its templates filled in, and is there after a restart.
TEST(Engine, DeeplyNestedArgsAreRefusedRatherThanLostOnRestart) {
  Fixture f;
  // The object is the first level and the arrays add `depth - 1` more, so nested(3) gives \"deep\"
  // two arrays around the text. One template sits at the top and one at the very bottom.
  const auto nested = [](size_t depth) {
    std::string doc = R"({"top": "{{a.b}}", "deep": )";
    for (size_t i = 1; i < depth; ++i) doc += "[";
    doc += R"("at the bottom {{a.b}}")";
    for (size_t i = 1; i < depth; ++i) doc += "]";
    return base::Unmarshal(doc + "}");
  };
  auto e = f.engine(f.cfg());
  const auto spec = [](Json args) {
    Spec s{.kind = "k", .title = "deep", .steps = {step("a"), step("b")}};
    // The args go to the second step because their templates name output `b` of step `a`, which
    // must have run first.
    s.steps[1].args = std::move(args);
    return s;
  };
  // Deep enough to be refused by Submit, yet still parsed by the JSON reader, as the next line
  // checks.
  auto too_deep = nested(9990);
  ASSERT_TRUE(too_deep) << too_deep.error().Message();
  auto refused = e->Submit(spec(*too_deep));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrInvalidSpec)) << refused.error().Message();
  EXPECT_TRUE(e->List().empty());

  auto at_limit = nested(kMaxArgsDepth);
  ASSERT_TRUE(at_limit) << at_limit.error().Message();
  f.fake->answers.push_back([](const Call&) { return StepResult{.Done = true, .Out = Json{{"b", "v"}}, .Progress = 1}; });
  auto run = e->Submit(spec(*at_limit));
  ASSERT_TRUE(run) << run.error().Message();
  (void)e->Pump(Context::Background());
  (void)e->Pump(Context::Background());
  {
    std::lock_guard l(f.fake->mu);
    ASSERT_EQ(f.fake->calls.size(), 2u);
    const Json& got = f.fake->calls[1].Args;
    EXPECT_EQ(got["top"], "v");
    // Walks down through the first elements until something is no longer a filled array, which
    // shows that filling in reaches the innermost value.
    const Json* at = &got["deep"];
    while (at->is_array() && !at->as_array().empty()) at = &at->as_array()[0];
    EXPECT_EQ(*at, "at the bottom v");
  }
  auto again = f.engine(f.cfg());
  auto back = again->Get(run->id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, kOK);
}

// A request within the door's size can still make a run file past what
// the store reads back (each level of nesting indents every line below it):
// such a run is refused, not written to be lost on the next start.
TEST(Engine, ARunWhoseFileCouldNotBeReadBackIsNotKept) {
  Fixture f;
  auto e = f.engine(f.cfg());
  std::string doc = R"({"wide": )";
  // The object and `kMaxArgsDepth - 2` arrays stay one level below the limit, so the refusal
  // cannot come from the depth.
  for (size_t i = 2; i < kMaxArgsDepth; ++i) doc += "[";
  // One \"0\" and 149,999 times \",0\" take 299,999 bytes here; in the indented file each number
  // costs a line with its full indent.
  for (int i = 0; i < 150000; ++i) doc += i == 0 ? "0" : ",0";
  for (size_t i = 2; i < kMaxArgsDepth; ++i) doc += "]";
  auto wide = base::Unmarshal(doc + "}");
  ASSERT_TRUE(wide) << wide.error().Message();
  ASSERT_LT(doc.size(), size_t{1} << 20) << "the request fits the runs door";
  Spec s{.kind = "k", .title = "wide", .steps = {step("a")}};
  s.steps[0].args = *wide;
  auto refused = e->Submit(s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrInvalidSpec)) << refused.error().Message();
  EXPECT_TRUE(e->List().empty());
  auto files = base::ReadDir(f.cfg().Dir);
  ASSERT_TRUE(files);
  // Not even a temporary file may stay behind from the refused run.
  EXPECT_TRUE(files->empty());
}

// A step's outputs can make the run file larger than the store reads
// back: the step fails with the reason, and the run is still there, and
// still failed, after a restart, rather than written whole and then lost.
TEST(Engine, OutputsPastWhatARunFileHoldsFailTheStepInsteadOfLosingTheRun) {
  Fixture f;
  auto e = f.engine(f.cfg());
  f.fake->answers.push_back([](const Call&) {
    // The text alone is as long as a whole run file may be, so with the JSON around it the file
    // must be too large.
    return StepResult{.Done = true, .Out = Json{{"text", std::string(kMaxRunFile, 'x')}}, .Progress = 1};
  });
  auto run = e->Submit(Spec{.kind = "k", .title = "big", .steps = {step("a"), step("b")}});
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(e->Pump(Context::Background()), 1);
  auto now = e->Get(run->id);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->status, kFailed);
  EXPECT_EQ(now->steps[0].status, kFailed);
  // The outputs are dropped with the failure; kept, they would make the failed run as impossible
  // to save as the finished one.
  EXPECT_TRUE(now->steps[0].out.is_null() || now->steps[0].out.empty());
  EXPECT_NE(now->reason.find("past the"), std::string::npos) << now->reason;
  {
    std::lock_guard l(f.fake->mu);
    EXPECT_EQ(f.fake->calls.size(), 1u);
  }
  auto again = f.engine(f.cfg());
  // The call to front() is safe to write here because gtest evaluates the message only if the
  // check fails, and then the list has an entry.
  EXPECT_TRUE(again->Broken().empty()) << again->Broken().front();
  auto back = again->Get(run->id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, kFailed);
  EXPECT_EQ(back->reason, now->reason);
}

}  // namespace
}  // namespace qvl::runs
