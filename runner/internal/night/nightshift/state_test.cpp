/*
 * Runs the Redis-backed state against a test server and checks both what its calls return and what
 * they leave stored. A second, plain client on the same server reads keys directly and plants
 * values the state itself would not write, such as broken JSON or a ledger entry with missing
 * fields. The tests cover the seed queue, the lock, races between clients, a night's records with
 * their expiries, heartbeats, the pause flag, and errors from a stopped server or a closed state.
 */
#include "runner/internal/night/nightshift/state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/base/text.hpp"
#include "platform/redis/redis.hpp"
#include "platform/redis/test_support.hpp"
#include "runner/internal/night/nightshift/test_support.hpp"

namespace qvl::nightshift {
namespace {

using namespace std::chrono_literals;

// The base fixture supplies the server `srv_` and the state under test `st_`; this one adds the
// direct client.
class NightState : public testing::RedisStateTest {
 protected:
  void SetUp() override {
    RedisStateTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the code below would go on with a server that may not be there.
    if (HasFatalFailure()) return;
    auto raw = redis::Client::Open(srv_.url());
    ASSERT_TRUE(raw);
    raw_ = std::move(*raw);
  }
  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. A failed
  // command is reported with its text, and the test goes on with an empty reply.
  redis::Reply raw(const std::vector<std::string>& args) {
    auto r = raw_->Do(ctx_, args);
    EXPECT_TRUE(r) << base::Join(args, " ") << ": " << (r ? "" : r.error().Message());
    return r ? *r : redis::Reply{};
  }
  // In seconds; Redis gives -1 for a key without an expiry and -2 for a missing key.
  int64_t ttl(const std::string& key) { return raw({"TTL", key}).integer; }

  std::unique_ptr<redis::Client> raw_;
  Context ctx_;
};

// Sets a list and a fixed time so that the stored JSON can be compared byte for byte.
Seed seed(const std::string& id) {
  Seed s = testing::ManualSeed(id, "goal " + id);
  s.LossLimit = {"worktree only"};
  s.At = 1700000000123;
  return s;
}

TEST_F(NightState, SeedQueueInOrderAndABadElementLeavesTheRestQueued) {
  // A count of 0 succeeds with an empty list.
  auto none = st_->PopSeeds(ctx_, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(st_->PushSeed(ctx_, seed("a")));
  ASSERT_TRUE(st_->PushSeed(ctx_, seed("b")));
  // The stored form is the shared one.
  EXPECT_EQ(raw({"LINDEX", "night:seeds", "0"}).str,
            R"({"id":"a","goal":"goal a","origin":"manual","source":"","benefit":"","lossLimit":["worktree only"],"check":"","at":1700000000123})");
  // Asking for 5 with two queued returns the two, in the order they were pushed.
  auto got = st_->PopSeeds(ctx_, 5);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ID, "a");
  EXPECT_EQ((*got)[1].ID, "b");
  EXPECT_EQ((*got)[1].LossLimit, std::vector<std::string>{"worktree only"});
  // Redis removes a list once its last element is popped, so the next pop runs against a missing
  // key and must still succeed.
  EXPECT_EQ(raw({"EXISTS", "night:seeds"}).integer, 0);
  auto empty = st_->PopSeeds(ctx_, 3);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(st_->PushSeed(ctx_, seed("c")));
  // The queue becomes c, broken JSON, d, "raw e", f. The second broken element shows that those
  // after the first failure go back undecoded.
  raw({"RPUSH", "night:seeds", "{not json", R"({"id":"d","goal":"g"})", "raw e"});
  ASSERT_TRUE(st_->PushSeed(ctx_, seed("f")));
  std::vector<Seed> before;
  // Four elements are popped, so f never leaves the queue. Decoding stops at the second: c comes
  // back through `before`, while d and "raw e" are returned to the head.
  auto bad = st_->PopSeeds(ctx_, 4, &before);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::HasPrefix(bad.error().Message(), "nightshift: seed json: ")) << bad.error().Message();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].ID, "c");
  // What came after the bad element is back at the head, raw, in order;
  // what was not popped stays behind it.
  auto rest = raw({"LRANGE", "night:seeds", "0", "-1"});
  ASSERT_EQ(rest.elements.size(), 3u);
  EXPECT_EQ(rest.elements[0].str, R"({"id":"d","goal":"g"})");
  EXPECT_EQ(rest.elements[1].str, "raw e");
  EXPECT_TRUE(base::HasPrefix(rest.elements[2].str, R"({"id":"f")"));
}

TEST_F(NightState, LockScriptsRefuseAnotherOwner) {
  auto took = st_->Lock(ctx_, "host+1", 1h);
  ASSERT_TRUE(took);
  EXPECT_TRUE(*took);
  // The holder itself is refused too, since NX asks whether the key exists and not whose it is.
  for (const char* who : {"host+1", "host+2"}) {
    auto again = st_->Lock(ctx_, who, 1h);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again) << who;
  }
  // Cutting the expiry to 5 seconds makes the next two results distinguishable: a refused Extend
  // must leave at most 5, and a granted one must bring it back near 3600.
  raw({"PEXPIRE", "night:lock", "5000"});
  auto ext = st_->Extend(ctx_, "host+2", 1h);
  ASSERT_FALSE(ext);
  EXPECT_EQ(ext.error().Message(), "nightshift: lock held by another owner");
  EXPECT_TRUE(Is(ext.error(), ErrLockHeld));
  EXPECT_LE(ttl("night:lock"), 5);
  ASSERT_TRUE(st_->Extend(ctx_, "host+1", 1h));
  EXPECT_GT(ttl("night:lock"), 3500);
  auto un = st_->Unlock(ctx_, "host+2");
  ASSERT_FALSE(un);
  EXPECT_EQ(un.error().Message(), "nightshift: lock held by another owner");
  // The refused Unlock must have left the holder's value in place.
  EXPECT_EQ(raw({"GET", "night:lock"}).str, "host+1");
  ASSERT_TRUE(st_->Unlock(ctx_, "host+1"));
  EXPECT_EQ(raw({"EXISTS", "night:lock"}).integer, 0);
  // A lock that expired is nobody's to extend or release.
  EXPECT_FALSE(st_->Extend(ctx_, "host+1", 1h));
  EXPECT_FALSE(st_->Unlock(ctx_, "host+1"));
}

// Eight threads, each with its own client, compete for a free lock and a flag that is already set.
TEST_F(NightState, RacingClientsGetOneLockAndOneSleepFlag) {
  ASSERT_TRUE(st_->SleepNow(ctx_));
  EXPECT_GT(ttl("night:sleep-now"), 3500);
  // The threads only count, and the assertions run on the main thread afterwards.
  std::atomic<int> locks{0};
  std::atomic<int> flags{0};
  std::atomic<int> errors{0};
  {
    // The jthreads join when this block closes, so the counters are final before they are read.
    std::vector<std::jthread> racers;
    for (int i = 0; i < 8; ++i) {
      racers.emplace_back([&, i] {
        auto st = NewRedisState(srv_.url());
        if (!st) {
          errors++;
          return;
        }
        auto l = (*st)->Lock(Context(), "racer+" + std::to_string(i), 1h);
        auto f = (*st)->TakeSleepNow(Context());
        if (!l || !f) errors++;
        if (l && *l) locks++;
        if (f && *f) flags++;
      });
    }
  }
  // With no errors, the other racers are known to have been refused rather than to have failed.
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(locks.load(), 1);
  EXPECT_EQ(flags.load(), 1);
  auto again = st_->TakeSleepNow(ctx_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// Expiries are compared with 1,209,000, which is 600 seconds below the full 1,209,600 and leaves
// room for a slow run.
TEST_F(NightState, NightRecordsWithTheirExpiries) {
  const std::string date = "2026-03-09";
  // An empty write renews only the expiry (harmless on a missing key).
  ASSERT_TRUE(st_->SetShift(ctx_, date, {}));
  EXPECT_EQ(raw({"EXISTS", "night:shift:" + date}).integer, 0);
  ASSERT_TRUE(st_->SetShift(ctx_, date, {{"status", "running"}, {"seed", "s1"}}));
  // Writes another field; the map below shows that status and seed from the earlier write are
  // kept.
  ASSERT_TRUE(st_->SetShift(ctx_, date, {{"round", "2"}}));
  auto shift = st_->Shift(ctx_, date);
  ASSERT_TRUE(shift);
  EXPECT_EQ(*shift, (std::map<std::string, std::string>{{"round", "2"}, {"seed", "s1"}, {"status", "running"}}));
  EXPECT_GT(ttl("night:shift:" + date), 1209000);
  auto missing = st_->Shift(ctx_, "2000-01-01");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  // The id given here is not stored: the entry read back carries the one the server returned.
  auto id1 = st_->AppendLedger(ctx_, date, Line{"ignored", "shift", "seed s1 night/x", 11});
  auto id2 = st_->AppendLedger(ctx_, date, Line{"", "explorer", "found it", 12});
  ASSERT_TRUE(id1 && id2);
  // An entry with no text and a time that is not a number must read back as "" and 0 instead of
  // failing the ledger.
  raw({"XADD", "night:shift:" + date + ":ledger", "*", "from", "skeptic", "at", "soon"});
  EXPECT_GT(ttl("night:shift:" + date + ":ledger"), 1209000);
  auto all = st_->Ledger(ctx_, date, "");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].ID, *id1);
  EXPECT_EQ((*all)[0].From, "shift");
  EXPECT_EQ((*all)[0].At, 11);
  EXPECT_EQ((*all)[2].Text, "");
  EXPECT_EQ((*all)[2].At, 0);
  // Reading after the second id leaves out that entry itself and returns just the third.
  auto after = st_->Ledger(ctx_, date, *id2);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].From, "skeptic");
  auto none = st_->Ledger(ctx_, date, (*all)[2].ID);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto no_brief = st_->Brief(ctx_, date);
  ASSERT_TRUE(no_brief);
  EXPECT_EQ(*no_brief, "");
  ASSERT_TRUE(st_->SetBrief(ctx_, date, "# Morning\n"));
  EXPECT_EQ(*st_->Brief(ctx_, date), "# Morning\n");
  EXPECT_GT(ttl("night:shift:" + date + ":brief"), 1209000);

  // Written out of order on purpose. The expected result is c1, c10, c2, because at the first
  // differing byte '1' sorts before '2'.
  for (const char* id : {"s1-c2", "s1-c10", "s1-c1"}) {
    Claim c;
    c.ID = id;
    c.SeedID = "s1";
    c.Status = "proposed";
    c.Evidence = {Evidence{"file", "a.go", "x", 5}};
    ASSERT_TRUE(st_->PutClaim(ctx_, date, c));
  }
  EXPECT_GT(ttl("night:shift:" + date + ":claims"), 1209000);
  auto claims = st_->Claims(ctx_, date);
  ASSERT_TRUE(claims) << claims.error().Message();
  ASSERT_EQ(claims->size(), 3u);
  EXPECT_EQ((*claims)[0].ID, "s1-c1");
  EXPECT_EQ((*claims)[1].ID, "s1-c10");
  EXPECT_EQ((*claims)[2].ID, "s1-c2");
  EXPECT_EQ((*claims)[0].Evidence.at(0).Ref, "a.go");
  // Uses another date, so the missing key afterwards proves that nothing was written before the
  // refusal.
  auto no_id = st_->PutClaim(ctx_, "2026-03-10", Claim{});
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().Message(), "nightshift: claim without id");
  EXPECT_EQ(raw({"EXISTS", "night:shift:2026-03-10:claims"}).integer, 0);
  // One broken value among good claims fails the whole read, with its id in the message.
  raw({"HSET", "night:shift:" + date + ":claims", "s1-c3", "[oops"});
  auto bad = st_->Claims(ctx_, date);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::HasPrefix(bad.error().Message(), "nightshift: claim s1-c3 json: ")) << bad.error().Message();

  // Only the nights' hashes count as nights.
  raw({"HSET", "night:shift:2026-01-02", "status", "done"});
  // These three keys match the scan pattern but must not count: two have a suffix after the date,
  // and the last has no date at all. 2026-01-03 has just a brief, so it is not listed.
  raw({"XADD", "night:shift:2026-01-02:ledger", "*", "from", "shift"});
  raw({"SET", "night:shift:2026-01-03:brief", "b"});
  raw({"SET", "night:shift:", "x"});
  auto dates = st_->Dates(ctx_);
  ASSERT_TRUE(dates);
  EXPECT_EQ(*dates, (std::vector<std::string>{"2026-03-09", "2026-01-02"}));
}

TEST_F(NightState, HeartbeatsPauseAndErrors) {
  ASSERT_TRUE(st_->Heartbeat(ctx_, "explorer", Heartbeat{42, "1-0", "explorer", 7}, 90s));
  ASSERT_TRUE(st_->Heartbeat(ctx_, "skeptic", Heartbeat{43, "2-0", "skeptic", 8}, 90s));
  EXPECT_EQ(raw({"GET", "night:worker:explorer"}).str, R"({"pid":42,"turn":"1-0","role":"explorer","at":7})");
  // Measured in milliseconds: 90 seconds is the upper bound, with 10 seconds allowed for a slow
  // run.
  int64_t pttl = raw({"PTTL", "night:worker:explorer"}).integer;
  EXPECT_GT(pttl, 80000);
  EXPECT_LE(pttl, 90000);
  auto w = st_->Workers(ctx_);
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_EQ(w->size(), 2u);
  EXPECT_EQ(w->at("skeptic").PID, 43);
  // A heartbeat that does not decode fails the listing, and the message carries the full key, not
  // just the seat.
  raw({"SET", "night:worker:scribe", "{bad"});
  auto bad = st_->Workers(ctx_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("nightshift: heartbeat night:worker:scribe json: ", 0), 0u)
      << bad.error().Message();

  auto p = st_->Paused(ctx_);
  ASSERT_TRUE(p);
  EXPECT_FALSE(*p);
  ASSERT_TRUE(st_->Pause(ctx_, true));
  EXPECT_TRUE(*st_->Paused(ctx_));
  EXPECT_EQ(raw({"GET", "night:pause"}).str, "1");
  // -1 means that the key exists without an expiry, so a pause does not run out by itself.
  EXPECT_EQ(ttl("night:pause"), -1);
  ASSERT_TRUE(st_->Pause(ctx_, false));
  EXPECT_FALSE(*st_->Paused(ctx_));

  // A wrong type and a lost server are returned as they are.
  raw({"SET", "night:seeds", "not a list"});
  // The server did answer, so its refusal keeps its own text and does not count as unreachable.
  auto wrong = st_->PopSeeds(ctx_, 1);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(base::HasPrefix(wrong.error().Message(), "WRONGTYPE")) << wrong.error().Message();
  EXPECT_FALSE(Unreachable(wrong.error()));
  // From here on the server is gone, so checks that need it must come before this. The URL check
  // below fails at parsing and needs no server.
  srv_.stop();
  auto lost = st_->Paused(ctx_);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(Unreachable(lost.error())) << lost.error().Message();

  auto url = NewRedisState("http://nope");
  ASSERT_FALSE(url);
  EXPECT_TRUE(base::HasPrefix(url.error().Message(), "nightshift: redis url: ")) << url.error().Message();
}

// A closed state reports ErrClosed, which is kept apart from a lost connection because waiting
// will not bring it back.
TEST_F(NightState, CloseLetsGoAndLaterCallsFail) {
  ASSERT_TRUE(st_->PushSeed(ctx_, seed("a")));
  ASSERT_TRUE(st_->Close());
  auto after = st_->Paused(ctx_);
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), ErrClosed)) << after.error().Message();
  EXPECT_FALSE(Unreachable(after.error()));
  EXPECT_FALSE(st_->PushSeed(ctx_, seed("b")));
  // What was written before stays.
  EXPECT_EQ(raw({"LLEN", "night:seeds"}).integer, 1);
}

}  // namespace
}  // namespace qvl::nightshift
