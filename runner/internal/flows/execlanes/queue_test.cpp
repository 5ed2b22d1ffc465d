/*
 * Checks the queue with real threads, a clock moved by hand and files in temporary folders. Each
 * Decide call blocks, so it runs inside an Asker on its own thread, while the test body polls
 * until the request is listed and then answers, renews or cancels it. A restart is played by
 * building a second queue on the file that the first one left. The remaining tests cover the
 * store's size limits, the cleaning of names and the replay of a fuzz corpus.
 */
#include "runner/internal/flows/execlanes/queue.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"

// Declared outside the namespace with C linkage, which is how libFuzzer's entry point is defined,
// so the corpus test can call it directly.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::execlanes {
namespace {

using testutil::Eventually;

// A clock the test moves by hand.
struct FakeClock {
  // Shared, because the queue holds a copy of the function from fn() and must see each Advance;
  // atomic, because the Asker's thread reads it while stamping.
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(1'800'000'000);
  Clock fn() const {
    return [n = now] { return base::Time::FromUnix(n->load()); };
  }
  void Advance(std::chrono::seconds d) { *now += d.count(); }
};

// Runs Decide on its own thread; the result comes back through `done`.
struct Asker {
  std::pair<Context, std::function<void()>> ctx = WithCancel(Context::Background());
  // Empty until Decide returns, so a test may look inside only after `done` is true.
  std::optional<Result<Decision>> result;
  std::atomic<bool> done{false};
  std::jthread thread;
  // The queue is held by reference and must outlive the Asker, so tests declare it first.
  Asker(Decider& q, Request r) {
    thread = std::jthread([this, &q, r] {
      result = q.Decide(ctx.first, r);
      // Set after `result`, so a thread that reads true here also sees the finished result.
      done = true;
    });
  }
  ~Asker() {
    // Cancelling comes before the join: a Decide call nobody answered would otherwise wait forever
    // and the join with it.
    ctx.second();
    if (thread.joinable()) thread.join();
  }
};

size_t Count(const Queue& q) { return q.Pending().size(); }

TEST(Queue, AnswerReachesTheWaitingDecider) {
  Queue q;
  std::vector<std::pair<std::string, bool>> seen;
  std::mutex seen_mu;
  q.Observe([&](const Request& r, const Decision* d) {
    std::lock_guard l(seen_mu);
    seen.emplace_back(r.id, d != nullptr && d->approved);
  });
  const uint64_t empty = q.Changes();
  EXPECT_NE(empty, 0u);
  Asker a(q, Request{.lane = "you", .who = "me", .block = "b1", .subject = "ship it", .level = 3});
  // The request is raised on another thread, so the test has to wait until it is listed before
  // using its id.
  ASSERT_TRUE(Eventually([&] { return Count(q) == 1; }));
  const uint64_t raised = q.Changes();
  EXPECT_NE(raised, empty);
  auto p = q.Pending();
  EXPECT_EQ(p[0].id, "1");
  EXPECT_EQ(p[0].state, "pending");
  EXPECT_EQ(p[0].level, 3);
  EXPECT_FALSE(p[0].at.empty());
  EXPECT_EQ(q.Answer("7", true, "").error().Message(), "no approval is waiting under id \"7\"");
  EXPECT_EQ(q.Changes(), raised) << "a refused answer changes nothing";
  ASSERT_TRUE(q.Answer("1", false, "smaller please"));
  EXPECT_NE(q.Changes(), raised);
  ASSERT_TRUE(Eventually([&] { return a.done.load(); }));
  ASSERT_TRUE(*a.result);
  // The first star opens the optional, the second the Result. The parentheses keep the macro from
  // splitting its arguments at the comma inside the braces.
  EXPECT_EQ(**a.result, (Decision{.approved = false, .changes = "smaller please"}));
  EXPECT_TRUE(q.Pending().empty());
  std::lock_guard l(seen_mu);
  // Both calls are over by now: the raising one ran before Decide began to wait, the answering one
  // before Answer returned. The first false stands for no decision, the second for a refusal.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"1", false}, {"1", false}}));
}

TEST(Queue, ExpiresAfterTenMinutesAndRenewReopens) {
  FakeClock clock;
  Queue q(clock.fn());
  Asker a(q, Request{.lane = "you", .block = "b1"});
  ASSERT_TRUE(Eventually([&] { return Count(q) == 1; }));
  // 599 of the 600 seconds leave the request open. One more brings the clock exactly to expiresAt,
  // which already counts as expired.
  clock.Advance(std::chrono::seconds(599));
  EXPECT_EQ(q.Pending()[0].state, "pending");
  clock.Advance(std::chrono::seconds(1));
  const Request lapsed = q.Pending()[0];
  EXPECT_EQ(lapsed.state, "expired");
  auto late = q.Answer("1", true, "");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(),
            "approval \"1\" expired at " + lapsed.expiresAt + ": press \"Ask again\" to reopen it, then answer");
  EXPECT_EQ(Count(q), 1u) << "an expired request stays waiting";
  const uint64_t before_renew = q.Changes();
  ASSERT_TRUE(q.Renew("1"));
  EXPECT_NE(q.Changes(), before_renew);
  const Request renewed = q.Pending()[0];
  EXPECT_EQ(renewed.state, "pending");
  // The clock now stands 600 seconds past the first stamp. Timestamps hold whole seconds, so a
  // renewal without moving the clock would give the same text.
  EXPECT_NE(renewed.at, lapsed.at);
  EXPECT_EQ(q.Renew("2").error().Message(), "no approval is waiting under id \"2\"");
  ASSERT_TRUE(q.Answer("1", true, ""));
  ASSERT_TRUE(Eventually([&] { return a.done.load(); }));
  EXPECT_TRUE((*a.result)->approved);
}

TEST(Queue, ADeciderThatGivesUpLeavesTheQueue) {
  Queue q;
  Asker a(q, Request{.lane = "you", .block = "b1"});
  ASSERT_TRUE(Eventually([&] { return Count(q) == 1; }));
  const uint64_t waiting = q.Changes();
  a.ctx.second();
  ASSERT_TRUE(Eventually([&] { return a.done.load(); }));
  EXPECT_TRUE(Is(a.result->error(), ErrCanceled));
  EXPECT_NE(q.Changes(), waiting);
  EXPECT_TRUE(q.Pending().empty());
  EXPECT_EQ(q.Answer("1", true, "").error().Message(), "no approval is waiting under id \"1\"");
}

TEST(Queue, OpenRequestsComeBackOrphanedAfterARestart) {
  testutil::TempDir dir;
  const std::string path = dir.sub("approvals-you.json");
  std::vector<std::string> failures;
  auto hook = [&](const Error& e) { failures.push_back(e.Message()); };
  {
    auto q = NewPersistentQueue(std::make_shared<FileQueueStore>(path), hook);
    Asker first(*q, Request{.lane = "you", .block = "b1", .subject = "one"});
    ASSERT_TRUE(Eventually([&] { return Count(*q) == 1; }));
    // Started only after the first request is listed, so "one" surely gets id 1 and "two" id 2.
    Asker second(*q, Request{.lane = "you", .block = "b2", .subject = "two"});
    ASSERT_TRUE(Eventually([&] { return Count(*q) == 2; }));
    // The file follows the queue right after each request is raised.
    ASSERT_TRUE(Eventually([&] {
      // Listing comes before saving in Decide, so two listed requests do not yet mean two in the
      // file; hence the polling of the file itself.
      auto on_disk = FileQueueStore(path).Load();
      return on_disk && on_disk->next == 2 && on_disk->open.size() == 2;
    }));
    // The process dies with both open: simulate by keeping the file as it is
    // now, before the deciders give up and rewrite it.
    auto kept = base::ReadFile(path);
    ASSERT_TRUE(kept);
    first.ctx.second();
    second.ctx.second();
    // Joined here and not left to the destructors: each decider saves once more as it gives up,
    // and a late save would overwrite the file put back below.
    first.thread.join();
    second.thread.join();
    ASSERT_TRUE(base::WriteFileAtomic(path, *kept, 0600));
  }
  auto q = NewPersistentQueue(std::make_shared<FileQueueStore>(path), hook);
  auto listed = q->Pending();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].state, "orphaned");
  EXPECT_TRUE(listed[0].orphaned);
  EXPECT_EQ(listed[1].subject, "two");
  const std::string gone = "the run behind approval \"1\" did not survive a runner restart — start it again";
  EXPECT_EQ(q->Renew("1").error().Message(), gone);
  {
    Asker third(*q, Request{.lane = "you", .block = "b3"});
    ASSERT_TRUE(Eventually([&] { return Count(*q) == 3; }));
    // The file said next 2, so numbering goes on with 3. The new request is at index 2, behind the
    // two orphans.
    EXPECT_EQ(q->Pending()[2].id, "3");
    EXPECT_EQ(q->Pending()[2].state, "pending");
  }
  EXPECT_EQ(q->Answer("1", true, "").error().Message(), gone);
  auto after = FileQueueStore(path).Load();
  ASSERT_TRUE(after);
  // The third request left when its Asker was destroyed and orphan 1 was cleared by the answer,
  // which leaves orphan 2.
  ASSERT_EQ(after->open.size(), 1u) << "answering an orphan clears it from the file";
  EXPECT_EQ(after->open[0].id, "2");
  // A number is not handed back when its request leaves the queue.
  EXPECT_EQ(after->next, 3);
  EXPECT_TRUE(failures.empty());
}

TEST(Queue, AnUnreadableFileStartsEmptyThroughTheHook) {
  testutil::TempDir dir;
  const std::string path = dir.sub("approvals-you.json");
  ASSERT_TRUE(base::WriteFileAtomic(path, "not json", 0600));
  std::vector<std::string> failures;
  auto q = NewPersistentQueue(std::make_shared<FileQueueStore>(path),
                              [&](const Error& e) { failures.push_back(e.Message()); });
  EXPECT_TRUE(q->Pending().empty());
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].starts_with("approvals state at " + path + " is unreadable: ")) << failures[0];
  // A null list of open requests reads as empty; ids sort as numbers.
  ASSERT_TRUE(base::WriteFileAtomic(path, R"({"next":10,"open":null})", 0600));
  EXPECT_TRUE(FileQueueStore(path).Load()->open.empty());
  // The map of orphans alone would list these as "10", "9", "x"; the order expected below needs
  // the numeric comparison.
  ASSERT_TRUE(base::WriteFileAtomic(
      path, R"({"next":10,"open":[{"id":"10","lane":"a"},{"id":"x","lane":"a"},{"id":"9","lane":"a"}]})", 0600));
  auto ordered = NewPersistentQueue(std::make_shared<FileQueueStore>(path), nullptr)->Pending();
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0].id, "9");
  EXPECT_EQ(ordered[1].id, "10");
  EXPECT_EQ(ordered[2].id, "x");
}

// Saves race each other after their snapshots were taken; whatever order
// they reach the file in, the last state of the queue is what it holds.
TEST(Queue, ConcurrentSnapshotsLeaveTheLatestOnDisk) {
  testutil::TempDir dir;
  const std::string path = dir.sub("approvals-you.json");
  auto q = NewPersistentQueue(std::make_shared<FileQueueStore>(path), nullptr);
  constexpr int kAskers = 16;
  {
    std::vector<std::unique_ptr<Asker>> askers;
    // Held by pointer because the running thread keeps the address of its Asker, which must not
    // move when the vector grows.
    for (int i = 0; i < kAskers; ++i) askers.push_back(std::make_unique<Asker>(*q, Request{.lane = "you"}));
    // With all 16 raised, ids 1 to 16 exist, whichever thread got which, and each answer below
    // finds its request.
    ASSERT_TRUE(Eventually([&] { return Count(*q) == kAskers; }));
    std::vector<std::jthread> answerers;
    for (int i = 1; i <= kAskers; ++i) {
      // Declared after the askers, so these threads are joined first: every answer is in before an
      // asker's destructor cancels its context.
      answerers.emplace_back([&q, i] { (void)q->Answer(std::to_string(i), i % 2 == 0, ""); });
    }
  }
  auto on_disk = FileQueueStore(path).Load();
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->next, kAskers);
  // Each decider saves after its request has left the map, so the newest snapshot is an empty one,
  // and no older snapshot may replace it.
  EXPECT_TRUE(on_disk->open.empty());
}

TEST(QueueStore, WhatItWritesItCanReadBack) {
  testutil::TempDir dir;
  const std::string path = dir.sub("approvals-you.json");
  FileQueueStore store(path);
  // A subject far past what the file is read back at: a whole document put
  // to a person.
  const std::string huge = "review: " + std::string(size_t{17} << 20, 'x');
  // The second subject alone is 17 MiB, over the 16 MiB limit, so this save succeeds only because
  // the subject is cut.
  QueueState state{.next = 2, .open = {Request{.id = "1", .lane = "you", .block = "b1", .subject = "small"},
                                       Request{.id = "2", .lane = "you", .block = "b2", .subject = huge}}};
  ASSERT_TRUE(store.Save(state));
  auto back = store.Load();
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->open.size(), 2u);
  EXPECT_EQ(back->next, 2);
  EXPECT_EQ(back->open[0].subject, "small");
  const std::string& kept = back->open[1].subject;
  // About 64 KiB plus the note is expected; 1 MiB is a loose upper bound.
  EXPECT_LT(kept.size(), size_t{1} << 20);
  EXPECT_TRUE(kept.starts_with("review: xxx"));
  EXPECT_TRUE(kept.ends_with(fmt::format(" [cut: {} bytes in all]", huge.size()))) << kept.substr(kept.size() - 80);

  // A state that cannot be kept under the limit even so is refused, and the
  // file already there stays as it was.
  QueueState many{.next = 400, .open = {}};
  for (int i = 1; i <= 400; ++i) {
    // Only subjects are cut, not blocks, so 400 blocks of 64 KiB make 25 MiB and the save is
    // refused.
    many.open.push_back(Request{.id = std::to_string(i), .lane = "you", .block = std::string(size_t{64} << 10, 'b')});
  }
  auto refused = store.Save(many);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("approvals state at " + path + " would be ")) << refused.error().Message();
  auto still = store.Load();
  ASSERT_TRUE(still) << still.error().Message();
  // Still 2 and not 400, so the refused save did not touch the file.
  EXPECT_EQ(still->next, 2);
}

TEST(QueuePath, CleansTheName) {
  struct Case {
    std::string name, want;
  };
  for (const Case& c : std::vector<Case>{{"you", "approvals-you.json"},
                                         {"ops team/α", "approvals-ops-team--.json"},
                                         {"", "approvals-lane.json"},
                                         {"a_b-C9", "approvals-a_b-C9.json"}}) {
    // In the second row the space, the slash and the α each become one dash. The α takes two bytes
    // in UTF-8, so replacing byte by byte would end the name in three dashes.
    EXPECT_EQ(QueuePathIn("/h", c.name), "/h/.quorvel/" + c.want) << c.name;
  }
  testutil::TempHome home;
  EXPECT_EQ(*DefaultQueuePath("you"), home.sub(".quorvel/approvals-you.json"));
}

TEST(ExeclanesFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/execlanes", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::execlanes
