/*
 * Exercises the approvals book through its public calls, mostly on a clock the test moves by hand
 * and with observer events recorded as short strings. Threaded cases first poll until the expected
 * number of waiters has registered, so that an answer or a cancel meets a wait already in
 * progress. Other cases reopen or handcraft the book file to check saving, the version-0 rule and
 * extreme times. The last ones send events into a real journal store and replay a fuzz corpus.
 */
#include "runner/internal/flows/effects/effects.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/foundation/journal/store.hpp"

// Declared outside the namespaces and with C linkage, so that the name matches the fuzz entry
// point it has to link to.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::effects {
namespace {

using namespace std::chrono_literals;

// A fixed start time makes expiries exact: an ask raised here runs out at 1'800'000'600'000.
constexpr Millis kT0 = 1'800'000'000'000;
constexpr Millis kMinute = 60'000;

// Equal arguments build equal requests, which is what makes a second Raise() join the first ask.
// Changing the session or the risk alone is enough to make a different request.
approve::Request request(std::string target, std::string session = "s1", std::string risk = "send") {
  approve::Request r;
  r.who = {.kind = "agent", .id = "claude", .session = std::move(session)};
  r.what = {.action = "command", .target = std::move(target)};
  r.where = {.machine = "lab", .project = "mono"};
  r.risk = std::move(risk);
  return r;
}

// The zero time is harmless because Raise() puts the book's own clock reading in its place.
const approve::Context kCheck{.mode = "check", .readingOff = false, .offline = false, .now = 0};

// A book on a clock the test moves, with its observer lines kept.
struct Fixture {
  explicit Fixture(const std::string& path = "") {
    auto b = Book::Open(path);
    EXPECT_TRUE(b) << (b ? "" : b.error().Message());
    book = *b;
    // Both callbacks capture this fixture, so it must stay where it was built. The clock is atomic
    // because threads inside Wait() read it while the test may move it.
    book->SetClock([this] { return clock.load(); });
    book->Observe([this](const Line& l) {
      std::lock_guard lock(mu);
      // Lines read kind:askId:rule. A decision by a grant has no ask, which leaves the middle
      // empty, as in "decided::grant.session".
      lines.push_back(l.kind + ":" + l.askId + ":" + l.verdict.rule);
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::shared_ptr<Book> book;
  std::atomic<Millis> clock{kT0};
  std::mutex mu;
  std::vector<std::string> lines;
};

// Polls every 10 ms for up to a minute. The check then wants exactly n, so surplus waiters fail it
// as well.
void waitForWaiters(Book& book, std::string_view id, size_t n) {
  for (int i = 0; i < 6000 && book.Waiters(id) < n; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(book.Waiters(id), n) << "the waiters never registered";
}

TEST(Book, RaiseAsksJoinsAndDecidesUnderGrants) {
  Fixture fx;
  auto first = fx.book->Raise(request("git push"), kCheck);
  ASSERT_TRUE(first.ask);
  EXPECT_EQ(first.verdict.outcome, approve::kAsk);
  EXPECT_EQ(first.ask->id, "e1");
  EXPECT_EQ(first.ask->expiresAt, kT0 + 600'000);
  auto again = fx.book->Raise(request("git push"), kCheck);
  ASSERT_TRUE(again.ask);
  EXPECT_EQ(again.ask->id, "e1");
  // The session is part of the request, so the same command from s2 opens its own ask instead of
  // joining e1.
  auto other = fx.book->Raise(request("git push", "s2"), kCheck);
  ASSERT_TRUE(other.ask);
  EXPECT_EQ(other.ask->id, "e2");
  auto answered = fx.book->Answer("e1", "session");
  EXPECT_FALSE(answered.error);
  EXPECT_EQ(answered.verdict.outcome, approve::kAllow);
  // The ladder sees the new session grant before the asks are searched, so the request is decided
  // outright and its line names no ask.
  auto covered = fx.book->Raise(request("git push"), kCheck);
  EXPECT_FALSE(covered.ask);
  EXPECT_EQ(covered.verdict.outcome, approve::kAllow);
  EXPECT_EQ(covered.verdict.rule, "grant.session");
  const auto lines = fx.Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].substr(0, 9), "asked:e1:");
  EXPECT_EQ(lines[1].substr(0, 10), "joined:e1:");
  EXPECT_EQ(lines[2].substr(0, 9), "asked:e2:");
  EXPECT_EQ(lines[3].substr(0, 12), "answered:e1:");
  EXPECT_EQ(lines[4], "decided::grant.session");
  // The other session's ask is still open.
  auto asks = fx.book->Asks();
  // Both asks were raised at the same clock time, and the stable sort keeps them in book order:
  // index 1 is e2.
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_FALSE(asks[1].verdict);
  EXPECT_EQ(asks[1].words, "expires in 10 minutes");
}

TEST(Book, OnceGoesToTheFirstWaiterOnly) {
  Fixture fx;
  auto raised = fx.book->Raise(request("make deploy"), kCheck);
  ASSERT_TRUE(raised.ask);
  std::vector<std::string> got(3);
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i) {
    // Each thread starts only after the ones before it have registered. That fixes the order of
    // the slots, and with it which thread receives the one-time answer.
    waitForWaiters(*fx.book, "e1", static_cast<size_t>(i));
    waiters.emplace_back([&, i] {
      auto v = fx.book->Wait(Context::Background(), "e1");
      got[static_cast<size_t>(i)] = v ? v->outcome + " " + v->rule : v.error().Message();
    });
  }
  waitForWaiters(*fx.book, "e1", 3);
  auto answered = fx.book->Answer("e1", "once");
  EXPECT_FALSE(answered.error);
  // Clearing the vector joins the threads, so the results are complete before they are read.
  waiters.clear();
  EXPECT_EQ(got[0], "allow " + answered.verdict.rule);
  EXPECT_EQ(got[1], "deny answer.once.used");
  EXPECT_EQ(got[2], "deny answer.once.used");
  // This wait starts after the answer was given out. It finds the ask settled and delivered, and
  // returns a refusal at once instead of blocking.
  auto later = fx.book->Wait(Context::Background(), "e1");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->rule, "answer.once.used");
}

TEST(Book, OnceWithNobodyWaitingServesTheNextRaiseOnce) {
  Fixture fx;
  ASSERT_TRUE(fx.book->Raise(request("make deploy"), kCheck).ask);
  auto answered = fx.book->Answer("e1", "once");
  ASSERT_FALSE(answered.error);
  // Nobody was waiting, so the answer is still undelivered and this Raise() spends it. The next
  // identical one finds it used and opens e2.
  auto taken = fx.book->Raise(request("make deploy"), kCheck);
  EXPECT_FALSE(taken.ask);
  EXPECT_EQ(taken.verdict, answered.verdict);
  // A spent one-time answer names its ask in the line, unlike a decision made by a grant.
  EXPECT_EQ(fx.Lines().back(), "decided:e1:" + answered.verdict.rule);
  auto fresh = fx.book->Raise(request("make deploy"), kCheck);
  ASSERT_TRUE(fresh.ask);
  EXPECT_EQ(fresh.ask->id, "e2");
}

// Answering e1 must also settle e2, which has the same session and a lower risk, and wake its
// waiter, while e3 from another session stays open. It runs for an allowing and a refusing answer,
// since both leave a grant.
TEST(Book, LastingAnswersSettleTheAsksTheyCover) {
  for (const std::string answer : {"session", "deny"}) {
    Fixture fx;
    ASSERT_TRUE(fx.book->Raise(request("git push"), kCheck).ask);                   // e1
    ASSERT_TRUE(fx.book->Raise(request("git push", "s1", "write"), {.mode = "approve"}).ask);  // e2, lower risk
    ASSERT_TRUE(fx.book->Raise(request("git push", "s2"), kCheck).ask);             // e3, other session
    std::string woken;
    std::jthread waiter([&] {
      auto v = fx.book->Wait(Context::Background(), "e2");
      woken = v ? v->rule : v.error().Message();
    });
    waitForWaiters(*fx.book, "e2", 1);
    auto r = fx.book->Answer("e1", answer);
    ASSERT_FALSE(r.error) << answer;
    // Joining first makes the string written by the other thread ready to read.
    waiter.join();
    const std::string rule = answer == "session" ? "grant.session" : "grant.deny";
    EXPECT_EQ(woken, rule) << answer;
    auto asks = fx.book->Asks();
    ASSERT_EQ(asks.size(), 3u);
    ASSERT_TRUE(asks[1].verdict) << answer;
    EXPECT_EQ(asks[1].verdict->rule, rule);
    // The covered ask records the word given to e1, but its verdict names the grant rule that
    // settled it.
    EXPECT_EQ(asks[1].answer, answer);
    EXPECT_FALSE(asks[2].verdict) << answer;
    const auto lines = fx.Lines();
    // Lines come out with the answered ask first and the covered ones after it.
    EXPECT_EQ(lines[lines.size() - 1], "answered:e2:" + rule);
    EXPECT_EQ(lines[lines.size() - 2].substr(0, 12), "answered:e1:");
  }
}

TEST(Book, AskOwnerLapsingRenewalAndPruning) {
  Fixture fx;
  ASSERT_TRUE(fx.book->Raise(request("rm -rf build"), kCheck).ask);
  // Passing the question on leaves the ask open, which is why the same id can be answered again
  // below.
  auto owner = fx.book->Answer("e1", "ask_owner");
  EXPECT_FALSE(owner.error);
  EXPECT_EQ(owner.verdict.outcome, approve::kAsk);
  auto asks = fx.book->Asks();
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_TRUE(asks[0].passedToOwner);
  EXPECT_FALSE(asks[0].verdict);

  // A refused word does not settle the ask either, and the error text is the verdict's reason.
  auto bad = fx.book->Answer("e1", "maybe");
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.verdict.rule, "unlawful");
  EXPECT_EQ(bad.error->Message(), bad.verdict.reason);

  // One minute past the expiry the ask is still listed, so the error says lapsed and not unknown.
  // Renew() then gives it until minute 21, and the same answer is accepted.
  fx.clock = kT0 + 11 * kMinute;
  auto late = fx.book->Answer("e1", "session");
  ASSERT_TRUE(late.error);
  EXPECT_TRUE(Is(*late.error, ErrLapsedAsk));
  ASSERT_TRUE(fx.book->Renew("e1"));
  EXPECT_FALSE(fx.book->Answer("e1", "session").error);

  ASSERT_TRUE(fx.book->Raise(request("other"), kCheck).ask);  // e2, lapses unanswered
  // Both asks expire at minute 21 and are kept an hour longer, until minute 81. The clock now
  // stands at minute 83, so the listing is empty and every call on e2 fails as unknown.
  fx.clock = kT0 + 11 * kMinute + 72 * kMinute;
  EXPECT_TRUE(fx.book->Asks().empty());
  auto gone = fx.book->Answer("e2", "once");
  ASSERT_TRUE(gone.error);
  EXPECT_TRUE(Is(*gone.error, ErrUnknownAsk));
  EXPECT_EQ(gone.error->Message(), "no such question: it was answered, expired long ago, or never asked here");
  EXPECT_FALSE(fx.book->Renew("e2"));
  EXPECT_FALSE(fx.book->Wait(Context::Background(), "e2"));
}

TEST(Book, WaitEndsAtTheExpiryOrWithTheContext) {
  Fixture fx;
  ASSERT_TRUE(fx.book->Raise(request("x"), kCheck).ask);
  // The wait works out its remaining 20 ms from the book's clock but sleeps on the steady clock,
  // so it ends although the test's clock stands still.
  fx.clock = kT0 + 600'000 - 20;  // 20 ms left
  auto expired = fx.book->Wait(Context::Background(), "e1");
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->rule, "ask.expired");
  EXPECT_EQ(fx.book->Waiters("e1"), 0u);
  // The timed-out wait stored no verdict. Setting the clock back gives the same ask its full ten
  // minutes, so only the cancel can end the next wait quickly.
  fx.clock = kT0;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Result<approve::Verdict>> got;
  std::jthread waiter([&] { got = fx.book->Wait(ctx, "e1"); });
  waitForWaiters(*fx.book, "e1", 1);
  cancel();
  waiter.join();
  ASSERT_TRUE(got && !*got);
  EXPECT_TRUE(Is(got->error(), ErrCanceled));
  // A cancelled wait has to take its slot out of the list, or the count would stay at one.
  EXPECT_EQ(fx.book->Waiters("e1"), 0u);
}

TEST(Book, HoldsAcrossAReopenOfItsFile) {
  testutil::TempDir home;
  const std::string path = home.sub(".quorvel/approvals-effects.json");
  {
    Fixture fx(path);
    ASSERT_TRUE(fx.book->Raise(request("git push"), kCheck).ask);
    ASSERT_TRUE(fx.book->Raise(request("npm publish"), kCheck).ask);
    // This answer leaves a grant that is not tied to a session, which the reopened book is tested
    // on with session s9.
    ASSERT_FALSE(fx.book->Answer("e1", "always").error);
    auto info = base::Stat(path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mode & 0777, 0600u);
    auto dir = base::Stat(home.sub(".quorvel"));
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->mode & 0777, 0700u);
    auto text = base::ReadFile(path);
    ASSERT_TRUE(text);
    // The start of the file pins the key order and the two-space indent, and "next" is 2 after two
    // asks.
    EXPECT_TRUE(text->starts_with("{\n  \"version\": 1,\n  \"next\": 2,\n  \"grants\": [")) << *text;
  }
  Fixture back(path);
  auto grants = back.book->Grants();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].answer, "always");
  auto asks = back.book->Asks();
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_TRUE(asks[0].verdict);
  EXPECT_FALSE(asks[1].verdict);
  // The open ask came back from the file, so the request joins e2 instead of opening a third ask.
  EXPECT_EQ(back.book->Raise(request("npm publish"), kCheck).ask->id, "e2");
  EXPECT_EQ(back.book->Raise(request("git push", "s9"), kCheck).verdict.rule, "grant.always");
  auto [removed, err] = back.book->Forget(grants[0].scope);
  EXPECT_EQ(removed, 1);
  EXPECT_FALSE(err);
  Fixture again(path);
  EXPECT_TRUE(again.book->Grants().empty());
  // The id counter was read from the file too: it stood at 2, so the new ask is e3.
  EXPECT_EQ(again.book->Raise(request("later"), kCheck).ask->id, "e3");

  // A number where the list of asks belongs must make Open() fail with the path in its message,
  // not yield an empty book.
  ASSERT_TRUE(base::WriteFileAtomic(path, "{\"version\": 1, \"asks\": 3}"));
  auto broken = Book::Open(path);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("approvals book " + path + " does not parse: "))
      << broken.error().Message();
}

TEST(Book, VersionZeroOnceAnswersAreNotHandedOutAgain) {
  testutil::TempDir home;
  const std::string path = home.sub("book.json");
  // This book runs on the real clock, so the ask needs a current time; with an old one, Asks()
  // would prune it before the check.
  const Millis at = base::Time::Now().UnixNano() / 1'000'000;
  auto req = approve::ToJSON(request("make deploy"));
  base::Json ask = {{"id", "e1"}, {"request", req}, {"scope", "s"}, {"question", "q"}, {"at", at},
                    {"expiresAt", at + 600'000}, {"answer", "once"},
                    {"verdict", base::Json{{"outcome", "allow"}, {"rule", "answer.once"}, {"reason", "r"}}}};
  // There is no version key, so the file reads as version 0, and a null grants entry reads as an
  // empty list.
  base::Json doc = {{"next", 1}, {"grants", nullptr}, {"asks", base::Json::array({ask})}};
  ASSERT_TRUE(base::WriteFileAtomic(path, base::Marshal(doc)));
  auto book = Book::Open(path);
  ASSERT_TRUE(book) << book.error().Message();
  auto asks = (*book)->Asks();
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_TRUE(asks[0].delivered);
  auto raised = (*book)->Raise(request("make deploy"), kCheck);
  // The old answer counts as used, so the request opens a new ask instead of being allowed. That
  // save also brings the file to version 1.
  ASSERT_TRUE(raised.ask);
  EXPECT_EQ(raised.ask->id, "e2");
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"version\": 1"), std::string::npos);
}

// Times in the book come from its file: one at either end of the range
// is a time long past or far ahead, not an overflow. Asks that lapsed or
// were settled an age ago leave the list; one open until the end of time
// stays open.
TEST(Book, ExtremeTimesInTheFileAreFarPastOrFarAhead) {
  testutil::TempDir home;
  const std::string path = home.sub("book.json");
  const auto req = approve::ToJSON(request("make deploy"));
  const base::Json settled = {{"outcome", "allow"}, {"rule", "answer.session"}, {"reason", "r"}};
  auto ask = [&](std::string id, Millis at, Millis expires, bool decided) {
    base::Json a = {{"id", id}, {"request", req}, {"scope", "s"}, {"question", "q"}, {"at", at},
                    {"expiresAt", expires}};
    if (decided) a["verdict"] = settled;
    return a;
  };
  constexpr Millis kMin = std::numeric_limits<Millis>::min(), kMax = std::numeric_limits<Millis>::max();
  base::Json doc = {{"version", 1},
                    {"next", 5},
                    {"grants", nullptr},
                    {"asks", base::Json::array({ask("e1", kMin, kMin, false), ask("e2", kMin, kMin, true),
                                                ask("e3", kT0, kMax, false), ask("e4", kT0, kMax, true)})}};
  ASSERT_TRUE(base::WriteFileAtomic(path, base::Marshal(doc)));
  Fixture fx(path);
  // Subtracting the clock from the smallest time saturates and is then clamped to zero, so the
  // wait expires at once. Wait() does not prune, which is why e1 can still be found here.
  auto lapsed = fx.book->Wait(Context::Background(), "e1");
  ASSERT_TRUE(lapsed) << lapsed.error().Message();
  EXPECT_EQ(lapsed->rule, "ask.expired");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the wait begins, so the hook fires before the slot is registered. The context
  // check ahead of the first sleep is what ends this wait.
  cancel();
  auto ahead = fx.book->Wait(ctx, "e3");
  ASSERT_FALSE(ahead);
  EXPECT_TRUE(Is(ahead.error(), ErrCanceled));
  const auto asks = fx.book->Asks();
  std::vector<std::string> ids;
  for (const auto& a : asks) ids.push_back(a.id + ":" + a.words);
  // e1 and e2 count as infinitely old and are pruned. e3 is open with its distance to the end of
  // the range given in whole days, rounded down; e4 is settled and so has no words.
  EXPECT_EQ(ids, (std::vector<std::string>{"e3:expires in 106751970333 days", "e4:"}));
}

TEST(Book, WithoutAFileEverythingWorksInMemory) {
  testutil::TempDir home;
  Fixture fx("");
  ASSERT_TRUE(fx.book->Raise(request("git push"), kCheck).ask);
  EXPECT_FALSE(fx.book->Answer("e1", "session").error);
  EXPECT_EQ(fx.book->Grants().size(), 1u);
  auto entries = base::ReadDir(home.path());
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
  // Neither the folder nor the file exists, which Open() takes as an empty book and not as an
  // error.
  auto missing = Book::Open(home.sub("none/book.json"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE((*missing)->Asks().empty());
}

TEST(Book, ObserverLinesReachTheJournal) {
  testutil::TempDir home;
  auto store = journal::Open(home.sub("journal.jsonl"));
  ASSERT_TRUE(store) << store.error().Message();
  auto book = Book::Open("");
  ASSERT_TRUE(book);
  std::atomic<int> refused{0};
  (*book)->Observe([&](const Line& l) {
    if (!store->Append(JournalEvent(l))) refused++;
  });
  ASSERT_TRUE((*book)->Raise(request("git push"), kCheck).ask);
  ASSERT_FALSE((*book)->Answer("e1", "deny").error);
  (void)(*book)->Raise(request("git push"), kCheck);
  EXPECT_EQ(refused.load(), 0);
  auto lines = store->List({});
  ASSERT_TRUE(lines);
  // The two events of e1 share an id, yet the listing returns both, followed by the grant's
  // decision on the repeated request.
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_EQ((*lines)[0].ID, "effects-e1");
  EXPECT_EQ((*lines)[1].ID, "effects-e1");
  EXPECT_EQ((*lines)[0].Source, "effects");
  // The title is built from action, kind, outcome and rule, so the person's own answer and the
  // later grant decision can be told apart by rule.
  EXPECT_EQ((*lines)[1].Title, "command answered: deny (answer.deny)");
  EXPECT_EQ((*lines)[2].Title, "command decided: deny (grant.deny)");
  EXPECT_NE((*lines)[1].Body.find("\"answer\":\"deny\""), std::string::npos) << (*lines)[1].Body;
}

TEST(EffectsFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/effects", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::effects
