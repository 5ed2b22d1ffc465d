/*
 * Runs whole night shifts against a live Redis test server, with scripted brains in the seats and
 * a worktree double that only takes notes. A test queues seeds through the state, calls
 * Shift::Run, and then reads back the result, the worktree calls, the ledger and the night's hash.
 * Trouble such as a pause, a stolen lock or a stopped server is mostly injected from a script's
 * on_ask hook, so that it falls at a known point of the table. NightRun gets its server from its
 * base class, while NightOutage owns one that it can stop and restart. The last test checks the
 * naming and ledger helpers and needs no server.
 */
#include "runner/internal/night/nightshift/run.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/redis/redis.hpp"
#include "platform/redis/test_support.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/night/nightshift/test_support.hpp"

namespace qvl::nightshift {
namespace {

using namespace std::chrono_literals;

// Worktrees that record what the run did with them.
struct FakeTrees : Worktrees {
  // Filled in call order. Tests mostly compare the whole vector, so an extra push or a changed
  // order fails them.
  std::vector<std::string> calls;
  // Returned by Push after the call is noted, so a push set to fail would still appear in calls.
  Result<> push_result = Ok();
  Result<> Close(const Context&, const std::string& path) override {
    calls.push_back("close " + path);
    return Ok();
  }
  Result<std::string> Open(const Context&, const std::string& branch) override {
    calls.push_back("open " + branch);
    return folder;
  }
  // Handed out by Open for any branch, so two seeds of one night share it. The fixtures set it to
  // a fresh git repository before a run.
  std::string folder;
  Result<> Push(const Context&, const std::string& path, const std::string& branch) override {
    calls.push_back("push " + path + " " + branch);
    return push_result;
  }
};

// A brain that answers by its own script; every prompt is kept.
struct Scripted {
  std::vector<std::string> replies;
  std::vector<std::string> prompts;
  // Index of the next reply. It stops at replies.size(), after which Make's fallback answers.
  size_t next = 0;
  // Runs after the prompt is stored and before a reply is picked, so during the first ask
  // prompts.size() is already 1. The hooks below count on that.
  std::function<void()> on_ask;
};

// The closure shares ownership of the script, so a test can go on reading the prompts after the
// run. The name doubles as the kind, which gives brains with different names the different kinds a
// shift asks for.
Brain Make(std::string name, std::shared_ptr<Scripted> s) {
  Brain b;
  b.Name = name;
  b.Kind = name;
  b.Ask = [s](const Context&, const std::string& prompt) -> Result<std::string> {
    s->prompts.push_back(prompt);
    if (s->on_ask) s->on_ask();
    if (s->next < s->replies.size()) return s->replies[s->next++];
    // The answer once the script has run out. A script without replies therefore makes a seat that
    // has nothing to say all night.
    return std::string("NOTHING NEW");
  };
  return b;
}

// One fenced claim with evidence. Raised first for seed s1 it gets the id s1-c1, which the reviews
// below refer to.
const std::string kClaim =
    "```claim\n{\"text\": \"the cache leaks\", \"evidence\": [{\"kind\": \"file\", \"ref\": \"cache.cpp:4\"}]}\n```\n";
// The doubled braces are fmt's escape for single ones: for s1-c1 the body is {"claim": "s1-c1",
// "verdict": "agree"}.
std::string AgreeWith(std::string_view id) {
  return fmt::format("```review\n{{\"claim\": \"{}\", \"verdict\": \"agree\"}}\n```\n", id);
}

class NightRun : public testing::RedisStateTest {
 protected:
  void SetUp() override {
    RedisStateTest::SetUp();
    // A failed ASSERT in the base's SetUp returns only from that function, so it has to be looked
    // for here before the state is used.
    if (HasFatalFailure()) return;
    proc::Command git;
    git.argv = {"git", "init", "-q", tree_.path()};
    auto r = proc::Run(ctx_, git);
    // The first half covers a git that could not be run, the second one that ran and failed.
    ASSERT_TRUE(r && r->exit_code == 0);
    trees_.folder = tree_.path();
  }
  // The source set here shows up in the prompts, as in "Origin: manual (test)".
  Seed Queue(const std::string& id, const std::string& goal) {
    Seed s = testing::ManualSeed(id, goal);
    s.Source = "test";
    EXPECT_TRUE(st_->PushSeed(ctx_, s));
    return s;
  }
  // Seats go by position: a explores, b is the skeptic and c the scribe. A null script is accepted
  // here because it is dereferenced only when its brain is asked, so such a brain must be removed
  // before the run.
  Shift Make3(std::shared_ptr<Scripted> a, std::shared_ptr<Scripted> b, std::shared_ptr<Scripted> c) {
    Shift sh;
    sh.State = st_.get();
    sh.Brains = {Make("claude", a), Make("codex", b), Make("local", c)};
    sh.Trees = &trees_;
    sh.Owner = "me+1";
    sh.Log = [this](std::string_view l) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(l);
    };
    return sh;
  }
  // Who spoke on that date, in ledger order. A failed read is reported and gives an empty list, so
  // the failed result is not dereferenced.
  std::vector<std::string> Speakers(const std::string& date) {
    std::vector<std::string> out;
    auto l = st_->Ledger(ctx_, date, "");
    EXPECT_TRUE(l);
    if (l) {
      for (const auto& line : *l) out.push_back(line.From);
    }
    return out;
  }
  testutil::TempDir tree_{"night-tree-"};
  FakeTrees trees_;
  Context ctx_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

// The full path of one good seed: the explorer claims, the skeptic agrees, the claim is confirmed,
// and the branch is pushed before the worktree is closed.
TEST_F(NightRun, ConfirmedClaimTheSkepticAgreedToIsPushed) {
  Queue("s1", "Fix login!");
  auto ex = std::make_shared<Scripted>(), sk = std::make_shared<Scripted>(), sc = std::make_shared<Scripted>();
  ex->replies = {kClaim};
  sk->replies = {AgreeWith("s1-c1")};
  sc->replies = {"NOTHING NEW", "NOTHING NEW", "DECISION: keep the fix\nREJECTED:\n- revert"};
  Shift sh = Make3(ex, sk, sc);
  auto r = sh.Run(ctx_, "2026-03-09");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Stop, "");
  ASSERT_EQ(r->Seeds.size(), 1u);
  const SeedResult& s = r->Seeds[0];
  // The slug comes from the goal: "Fix login!" is lowercased, its space becomes a dash, and the
  // dash that the "!" would leave at the end is dropped.
  EXPECT_EQ(s.Branch, "night/2026-03-09/fix-login");
  EXPECT_TRUE(s.Pushed) << s.Stop;
  ASSERT_EQ(s.Claims.size(), 1u);
  EXPECT_EQ(s.Claims[0].Status, "confirmed");
  EXPECT_EQ(trees_.calls, (std::vector<std::string>{"open night/2026-03-09/fix-login",
                                                    "push " + trees_.folder + " night/2026-03-09/fix-login",
                                                    "close " + trees_.folder}));
  // Every line reaches the ledger under its speaker, between the seed's start and done lines.
  EXPECT_EQ(Speakers("2026-03-09"),
            (std::vector<std::string>{"shift", "human", "explorer", "skeptic", "roundtable", "shift"}));
  auto ledger = st_->Ledger(ctx_, "2026-03-09", "");
  ASSERT_TRUE(ledger);
  EXPECT_EQ(ledger->back().Text, "seed s1 done: pushed night/2026-03-09/fix-login");
  // Each ask carries the role's prefix with the claims table as it stands.
  ASSERT_GE(sk->prompts.size(), 1u);
  EXPECT_TRUE(sk->prompts[0].starts_with("You are the skeptic of a night shift.")) << sk->prompts[0];
  // The claim was made earlier in the same round and is still "proposed", so the table in the
  // prompt has to be built anew for each ask and not once per round.
  EXPECT_NE(sk->prompts[0].find("- s1-c1 [proposed] by explorer/claude: the cache leaks\n"), std::string::npos);
  EXPECT_NE(sk->prompts[0].find("Seed s1\nGoal: Fix login!\nOrigin: manual (test)\n"), std::string::npos);
  auto hash = st_->Shift(ctx_, "2026-03-09");
  ASSERT_TRUE(hash);
  EXPECT_EQ((*hash)["status"], "done");
  EXPECT_EQ((*hash)["round"], "1");
  auto brief = st_->Brief(ctx_, "2026-03-09");
  ASSERT_TRUE(brief);
  // The stored brief and the returned one must be the same text, byte for byte.
  EXPECT_EQ(*brief, r->Brief);
  EXPECT_NE(brief->find("Overnight: 1 confirmed, 0 contested, 1 branch for review."), std::string::npos) << *brief;
  auto workers = st_->Workers(ctx_);
  ASSERT_TRUE(workers);
  // Seats leave a heartbeat. "human" has a line in the ledger but holds no seat, so it must not be
  // listed as a worker.
  EXPECT_TRUE(workers->contains("explorer"));
  EXPECT_FALSE(workers->contains("human"));
}

// What the seats are told leaves for their programs and providers: a
// credential in the seed reaches no seat.
TEST_F(NightRun, SeatsAreToldTheSeedWithItsSecretsMasked) {
  const std::string token = "ghp_0123456789abcdefABCDEFGH";
  Queue("s1", "Fix login, the ci uses " + token);
  auto ex = std::make_shared<Scripted>(), sk = std::make_shared<Scripted>(), sc = std::make_shared<Scripted>();
  Shift sh = Make3(ex, sk, sc);
  auto r = sh.Run(ctx_, "2026-03-09");
  ASSERT_TRUE(r) << r.error().Message();
  // Without this check the loop below would pass for seats that were never asked.
  ASSERT_FALSE(ex->prompts.empty());
  // Looks for the marker in its place in the goal, so a prompt that merely left the goal out would
  // fail.
  EXPECT_NE(ex->prompts[0].find("Fix login, the ci uses " + std::string(secretmask::kMarker)), std::string::npos)
      << ex->prompts[0];
  for (const auto* s : {ex.get(), sk.get(), sc.get()}) {
    for (const auto& p : s->prompts) EXPECT_EQ(p.find(token), std::string::npos) << p;
  }
}

TEST_F(NightRun, SeatingProblemsEndTheNightAtOnce) {
  struct Case {
    std::vector<std::string> kinds;
    std::string stop;
  };
  const std::vector<Case> cases = {
      {{}, "no brains"},
      {{"claude"}, "one brain only"},
      {{"claude", "claude"}, "night shift needs different brains: b0 and b1 are both claude"},
  };
  for (const auto& c : cases) {
    Shift sh;
    sh.State = st_.get();
    sh.Trees = &trees_;
    // The names differ in each case and Ask is empty. Calling an empty std::function throws, so
    // the night has to end before it asks a brain. The third case shows that the kind counts and
    // not the name.
    for (size_t i = 0; i < c.kinds.size(); ++i) sh.Brains.push_back({fmt::format("b{}", i), c.kinds[i], nullptr});
    auto r = sh.Run(ctx_, "d");
    // A seating problem is a normal result with Stop set, not an error.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Stop, c.stop);
    EXPECT_TRUE(r->Seeds.empty());
  }
  EXPECT_TRUE(trees_.calls.empty());
}

TEST_F(NightRun, TwoBrainsAndNoSkepticAgreementIsNotPushed) {
  Queue("s1", "x");
  auto ex = std::make_shared<Scripted>(), sk = std::make_shared<Scripted>();
  // The explorer also sits as the scribe; its own agreement never counts.
  ex->replies = {kClaim, AgreeWith("s1-c1")};
  Shift sh = Make3(ex, sk, nullptr);
  // Takes away the third brain, whose script is null. Two brains now share three seats.
  sh.Brains.pop_back();
  auto r = sh.Run(ctx_, "d");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Seeds.size(), 1u);
  EXPECT_FALSE(r->Seeds[0].Pushed);
  // The skeptic's empty script gives no review, so the lone agreement is the one from the claim's
  // own brain.
  EXPECT_EQ(r->Seeds[0].Stop, "the skeptic agreed to no claim");
  EXPECT_TRUE(r->Brief.starts_with("# Night shift d\n\nscribe without its own brain, agreement counted over two\n\n"))
      << r->Brief;
}

TEST_F(NightRun, PauseStopsTheTableAndTheNextRunResumesFromTheLedger) {
  Queue("s1", "one");
  Queue("s2", "two");
  auto ex = std::make_shared<Scripted>(), sk = std::make_shared<Scripted>(), sc = std::make_shared<Scripted>();
  ex->replies = {kClaim, "more", "more", "more"};
  sk->replies = {AgreeWith("s1-c1"), "still here", "still here", "still here"};
  // The owner pauses while the scribe thinks; the scribe's ask waits for
  // the table to be stopped.
  sc->on_ask = [&] {
    // Pauses on the scribe's first ask only. Without the guard a later ask would set the pause
    // again.
    if (sc->prompts.size() != 1) return;
    ASSERT_TRUE(st_->Pause(ctx_, true));
  };
  Shift sh = Make3(ex, sk, sc);
  // Short, so that the pause is noticed long before the scribe's 60s wait below runs out.
  sh.PausePoll = 20ms;
  // The scribe's first reply waits on the table's context.
  sh.Brains[2].Ask = [sc, inner = sh.Brains[2].Ask](const Context& c, const std::string& p) -> Result<std::string> {
    auto r = inner(c, p);
    if (sc->prompts.size() == 1) {
      (void)c.WaitFor(60s);
      // Gives up the reply once the table's context is cancelled, as a brain cut off in the middle
      // of an answer would.
      if (auto e = c.Err()) return Fail(*e);
    }
    return r;
  };
  auto r = sh.Run(ctx_, "d");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Stop, "paused");
  ASSERT_EQ(r->Seeds.size(), 1u);
  EXPECT_EQ(r->Seeds[0].Stop, "paused");
  EXPECT_EQ(trees_.calls, std::vector<std::string>{"open night/d/one"});  // left open, not pushed
  auto hash = st_->Shift(ctx_, "d");
  ASSERT_TRUE(hash);
  EXPECT_EQ((*hash)["status"], "stopped");
  // The later seed went back to the queue.
  auto queued = st_->PopSeeds(ctx_, 5);
  ASSERT_TRUE(queued);
  std::vector<std::string> ids;
  for (const auto& q : *queued) ids.push_back(q.ID);
  EXPECT_EQ(ids, std::vector<std::string>{"s2"});

  // Next run: s1 is judged from its ledger lines without asking a brain.
  ASSERT_TRUE(st_->Pause(ctx_, false));
  // The night's hash still lists s2, so this run works it too; no brain
  // is asked while s1's worktree is open.
  trees_.calls.clear();
  std::vector<std::string> asked_during;
  for (auto& b : sh.Brains) {
    b.Ask = [this, &asked_during](const Context&, const std::string&) -> Result<std::string> {
      // Notes the worktree call that came last before each ask. back() needs a non-empty vector,
      // so this also relies on a worktree being opened before a brain is asked. An ask during s1
      // would note "open night/d/one" and fail the check below.
      asked_during.push_back(trees_.calls.back());
      return std::string("NOTHING NEW");
    };
  }
  auto again = sh.Run(ctx_, "d");
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_EQ(again->Seeds.size(), 2u);
  EXPECT_TRUE(again->Seeds[0].Resumed);
  // The claim and the skeptic's agreement were in the ledger before the pause, and that is enough
  // to confirm and push.
  EXPECT_TRUE(again->Seeds[0].Pushed) << again->Seeds[0].Stop;
  EXPECT_EQ(again->Seeds[1].Seed.ID, "s2");
  for (const auto& a : asked_during) EXPECT_EQ(a, "open night/d/two");
  EXPECT_EQ((*st_->Shift(ctx_, "d"))["resumed"], "1");
  // A third run skips the finished seeds.
  auto third = sh.Run(ctx_, "d");
  ASSERT_TRUE(third);
  ASSERT_EQ(third->Seeds.size(), 2u);
  EXPECT_EQ(third->Seeds[0].Stop, "done in an earlier run");
  // A seed skipped as finished still carries its claims, which are read back and not worked out
  // again.
  ASSERT_EQ(third->Seeds[0].Claims.size(), 1u);
  EXPECT_EQ(third->Seeds[0].Claims[0].Status, "confirmed");
}

TEST_F(NightRun, LosingTheLockStopsBeforeAnyWorktreeStep) {
  Queue("s1", "one");
  Queue("s2", "two");
  auto ex = std::make_shared<Scripted>(), sk = std::make_shared<Scripted>(), sc = std::make_shared<Scripted>();
  ex->replies = {kClaim};
  sk->replies = {AgreeWith("s1-c1")};
  // A plain client, to write the lock key directly, past the state's own lock handling.
  auto raw = redis::Client::Open(srv_.url());
  ASSERT_TRUE(raw);
  // Another runner takes the night while the explorer is being asked.
  ex->on_ask = [&] { ASSERT_TRUE((*raw)->Do(ctx_, {"SET", "night:lock", "other+2"})); };
  Shift sh = Make3(ex, sk, sc);
  auto r = sh.Run(ctx_, "d");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Stop, "lock held by another runner");
  // The explorer's ask was already under way, but the lock is checked again before the next seat
  // is asked.
  EXPECT_TRUE(sk->prompts.empty());
  // Just the open: a run without the lock neither pushes nor closes.
  EXPECT_EQ(trees_.calls, std::vector<std::string>{"open night/d/one"});
  auto hash = st_->Shift(ctx_, "d");
  ASSERT_TRUE(hash);
  EXPECT_EQ((*hash)["status"], "stopped");
  auto queued = st_->PopSeeds(ctx_, 5);
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->size(), 1u);
  // The seed that was not begun goes back to the queue although the lock is gone. s1 does not.
  EXPECT_EQ((*queued)[0].ID, "s2");
}

// The shift against a Redis that goes away in the middle of a table and
// comes back when the test sees the shift say it is waiting (or giving
// up): with its data kept on disk, or started afresh.
class NightOutage : public ::testing::Test {
 protected:
  // With these arguments Redis syncs each write to disk before it replies, so what was
  // acknowledged is there after a restart. Without them the server comes back empty.
  static redis::TestServer::Config Persistent(bool keep) {
    redis::TestServer::Config c;
    if (keep) c.args = {"--appendonly", "yes", "--appendfsync", "always"};
    return c;
  }
  // Not a SetUp, because the tests choose keep and one of them calls this twice. emplace then
  // drops the old server and its data, and git init on an existing repository leaves it as it was.
  void Start(bool keep) {
    srv_.emplace(Persistent(keep));
    ASSERT_TRUE(srv_->ok()) << srv_->error();
    auto st = NewRedisState(srv_->url());
    ASSERT_TRUE(st);
    st_ = *st;
    proc::Command git;
    git.argv = {"git", "init", "-q", tree_.path()};
    auto r = proc::Run(ctx_, git);
    ASSERT_TRUE(r && r->exit_code == 0);
    trees_.folder = tree_.path();
  }
  // The thread uses srv_, mu_ and cv_, so it has to end before they are destroyed. A test that has
  // joined it already leaves nothing to do here.
  ~NightOutage() override {
    if (restarter_.joinable()) restarter_.join();
  }
  // Brings Redis back once a log line holds `cue`.
  void RestartOn(std::string cue) {
    cue_ = std::move(cue);
    restarter_ = std::jthread([this] {
      std::unique_lock lock(mu_);
      // The predicate also covers a cue logged before this wait began. After 120s Redis is brought
      // back anyway, so a missing cue ends in failed checks and not in a hang.
      cv_.wait_for(lock, 120s, [&] { return seen_; });
      // Released first, so that the shift can go on logging while the server starts.
      lock.unlock();
      EXPECT_TRUE(srv_->restart()) << srv_->error();
    });
  }
  Shift MakeShift(std::shared_ptr<Scripted> ex, std::shared_ptr<Scripted> sk, std::shared_ptr<Scripted> sc) {
    Shift sh;
    sh.State = st_.get();
    sh.Brains = {Make("claude", std::move(ex)), Make("codex", std::move(sk)), Make("local", std::move(sc))};
    sh.Trees = &trees_;
    sh.Owner = "me+1";
    // Keeps the pauses between attempts short, so the return of Redis is noticed soon.
    sh.RedisBackoffMax = 100ms;
    sh.Log = [this](std::string_view l) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(l);
      // An empty cue means that no restart was asked for. Without that check find("") would match
      // the first line logged.
      if (!cue_.empty() && l.find(cue_) != std::string_view::npos) {
        seen_ = true;
        cv_.notify_all();
      }
    };
    // Records true when Redis is lost and false when it is back.
    sh.OnRedis = [this](bool lost, const std::string&) {
      std::lock_guard lock(mu_);
      redis_events_.push_back(lost);
    };
    return sh;
  }
  void Queue(const std::string& id) { ASSERT_TRUE(st_->PushSeed(ctx_, testing::ManualSeed(id, "goal " + id))); }
  bool Logged(std::string_view what) {
    std::lock_guard lock(mu_);
    for (const auto& l : logs_) {
      if (l.find(what) != std::string::npos) return true;
    }
    return false;
  }
  std::string AllLogs() {
    std::lock_guard lock(mu_);
    return base::Join(logs_, "\n");
  }

  std::optional<redis::TestServer> srv_;
  std::shared_ptr<State> st_;
  testutil::TempDir tree_{"night-outage-"};
  FakeTrees trees_;
  Context ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string cue_;
  // Guarded by mu_. It latches once the cue is logged and must be cleared before RestartOn is used
  // again.
  bool seen_ = false;
  std::vector<std::string> logs_;
  std::vector<bool> redis_events_;
  // Declared last, so it is destroyed, and thereby joined, before the members its thread uses.
  std::jthread restarter_;
};

TEST_F(NightOutage, AnOutageInTheMiddleOfATableIsWaitedOutAndTheNightGoesOn) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "data kept" : "started afresh");
    Start(keep);
    Queue("s1");
    Queue("s2");
    auto ex = std::make_shared<Scripted>(), sk = std::make_shared<Scripted>(), sc = std::make_shared<Scripted>();
    ex->replies = {kClaim};
    sk->replies = {AgreeWith("s1-c1")};
    // Redis goes while the explorer thinks about the first seed.
    ex->on_ask = [&] {
      // Stops the server during the first ask of a pass, so the explorer's claim can be recorded
      // only after the restart. Each pass makes a new script, so the count starts again.
      if (ex->prompts.size() == 1) srv_->stop();
    };
    RestartOn("redis unreachable, the shift of d waits for it");
    Shift sh = MakeShift(ex, sk, sc);
    auto r = sh.Run(ctx_, "d");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Stop, "") << AllLogs();
    ASSERT_EQ(r->Seeds.size(), 2u);
    // This holds for the server that came back empty too, so what the run needs to finish its
    // seeds cannot come from Redis alone.
    EXPECT_TRUE(r->Seeds[0].Pushed) << r->Seeds[0].Stop;
    EXPECT_TRUE(Logged("night shift: redis is back, the shift of d goes on after ")) << AllLogs();
    // One loss and one return. Failed attempts in between must not be reported as further losses.
    EXPECT_EQ(redis_events_, (std::vector<bool>{true, false}));
    // The record and the lock say what happened.
    auto hash = st_->Shift(ctx_, "d");
    ASSERT_TRUE(hash) << hash.error().Message();
    EXPECT_EQ((*hash)["status"], "done");
    // Another owner can take the lock only if the shift has let go of it.
    auto took = st_->Lock(ctx_, "someone+2", 1s);
    ASSERT_TRUE(took);
    EXPECT_TRUE(*took) << "the lock outlived the shift";
    if (!keep) EXPECT_TRUE(Logged("night shift: the lock of d was gone when redis came back; taken again")) << AllLogs();
    auto ledger = st_->Ledger(ctx_, "d", "");
    ASSERT_TRUE(ledger);
    // rfind with position 0 is a prefix test: it looks for a match at the start and nowhere else.
    EXPECT_EQ(ledger->back().Text.rfind("seed s2 done: ", 0), 0u) << ledger->back().Text;
    // The next pass replaces srv_, which must not happen while the thread is still inside
    // restart().
    restarter_.join();
    logs_.clear();
    redis_events_.clear();
    // Left true, it would let the next pass restart Redis before the explorer's ask has stopped
    // it.
    seen_ = false;
    trees_.calls.clear();
  }
}

TEST_F(NightOutage, RedisThatStaysAwayStopsTheShiftAndItsRecordIsRightWhenRedisReturns) {
  Start(true);
  Queue("s1");
  Queue("s2");
  Queue("s3");
  auto ex = std::make_shared<Scripted>(), sk = std::make_shared<Scripted>(), sc = std::make_shared<Scripted>();
  ex->replies = {kClaim};
  ex->on_ask = [&] {
    if (ex->prompts.size() == 1) srv_->stop();
  };
  // Back only after the shift gave up on it.
  RestartOn("night shift: redis stayed unreachable for 1s, the shift of d stops: ");
  Shift sh = MakeShift(ex, sk, sc);
  // How long the shift waits before it gives up. The cue above holds the same 1s, so change both
  // together.
  sh.RedisPatience = 1s;
  auto r = sh.Run(ctx_, "d");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Stop.rfind("redis unreachable: ", 0), 0u) << r->Stop;
  // One seed was given up; the others were not burnt.
  ASSERT_EQ(r->Seeds.size(), 1u);
  EXPECT_EQ(r->Seeds[0].Stop.rfind("roundtable: ", 0), 0u) << r->Seeds[0].Stop;
  EXPECT_TRUE(sk->prompts.empty());
  // Redis returns only after the shift gave up, yet the record is complete as soon as Run returns.
  // Run must therefore keep trying to write the outcome after its patience has ended.
  auto hash = st_->Shift(ctx_, "d");
  ASSERT_TRUE(hash) << hash.error().Message();
  EXPECT_EQ((*hash)["status"], "stopped");
  EXPECT_EQ((*hash)["stop"], r->Stop);
  EXPECT_FALSE((*hash)["endedAt"].empty());
  auto took = st_->Lock(ctx_, "someone+2", 1s);
  ASSERT_TRUE(took);
  EXPECT_TRUE(*took) << "the lock outlived the shift";
  auto queued = st_->PopSeeds(ctx_, 5);
  ASSERT_TRUE(queued);
  std::vector<std::string> ids;
  for (const auto& q : *queued) ids.push_back(q.ID);
  // The seeds not begun return in their old order. s1, which was begun, is not queued again.
  EXPECT_EQ(ids, (std::vector<std::string>{"s2", "s3"}));
}

TEST_F(NightOutage, AShutdownEndsTheWaitAtOnce) {
  Start(false);
  Queue("s1");
  auto ex = std::make_shared<Scripted>(), sk = std::make_shared<Scripted>(), sc = std::make_shared<Scripted>();
  auto [run, stop] = WithCancel(ctx_);
  ex->replies = {kClaim};
  // No restart is arranged here, so Redis stays away and the cancel has to end the wait.
  ex->on_ask = [&] { srv_->stop(); };
  Shift sh = MakeShift(ex, sk, sc);
  // Replaces the fixture's Log, so lines are not collected in this test and no cue is looked for.
  sh.Log = [&, stop = stop](std::string_view l) {
    if (l.find("waits for it") != std::string_view::npos) stop();
  };
  const auto start = std::chrono::steady_clock::now();
  auto r = sh.Run(run, "d");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  // Run still returns a result and not an error, even though Redis cannot be reached to record it.
  EXPECT_EQ(r->Stop, "cancelled");
}

TEST(NightRunNames, SlugsBranchesAndSegments) {
  // Nothing usable is left of the goal, so a fixed word stands in and the branch name is not
  // empty.
  EXPECT_EQ(Slug("?!..."), "seed");
  EXPECT_EQ(Slug(std::string(60, 'a')), std::string(40, 'a'));
  // The bytes of a letter outside ASCII count as one run and become a single dash, as the space
  // and the dot do.
  EXPECT_EQ(Slug("Straße 2.0"), "stra-e-2-0");
  // The full slug would be 39 letters, a dash and "b", 41 in all. The cut at 40 leaves a dash at
  // the end, which is dropped too, so 39 remain.
  EXPECT_EQ(Slug(std::string(39, 'a') + " b"), std::string(39, 'a'));
  Seed s;
  s.Goal = "Fix login!";
  std::vector<SeedResult> earlier;
  // Each pass adds its branch to the earlier ones, so the same goal gets -2 and then -3.
  for (const char* want : {"night/2026-03-09/fix-login", "night/2026-03-09/fix-login-2", "night/2026-03-09/fix-login-3"}) {
    const std::string b = BranchFor("2026-03-09", earlier, s);
    EXPECT_EQ(b, want);
    SeedResult r;
    r.Branch = b;
    earlier.push_back(r);
  }
  // s1 is a prefix of s10 and their lines follow one another, so the seed id must be matched as a
  // whole word.
  const std::vector<Line> ledger = {{"1", "shift", "seed s10 night/x", 0}, {"2", "explorer", "ten", 0},
                                    {"3", "shift", "seed s1 night/y", 0},  {"4", "explorer", "one", 0},
                                    {"5", "shift", "seed s10 done: pushed", 0}};
  auto seg = SeedSegment(ledger, "s1");
  EXPECT_TRUE(seg.Started);
  // The last line ends s10, not s1. A match by prefix would take s1 for finished and skip it on a
  // resume.
  EXPECT_FALSE(seg.Done);
  // The line that starts the seed is not part of its lines; what was said after it is.
  ASSERT_EQ(seg.Lines.size(), 1u);
  EXPECT_EQ(seg.Lines[0].Text, "one");
  EXPECT_TRUE(SeedSegment(ledger, "s10").Done);
}

}  // namespace
}  // namespace qvl::nightshift
