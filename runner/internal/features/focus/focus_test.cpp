/*
 * Checks the focus timer on two levels: the arithmetic of a Running record on plain values, then a
 * Store that keeps its state in a JSON file inside a temporary folder. The Store tests pass in
 * explicit millisecond times, so no result depends on the real clock. They judge the outcome by
 * the returned State, by a later Read or by the file itself. Some write the file by hand first, to
 * set up states that would take many calls to reach. The last test runs the fuzz entry point over
 * its saved inputs.
 */
#include "runner/internal/features/focus/focus.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"

// The definition is in fuzz/state_fuzz.cpp; the test binary has to link it, and the C linkage must
// be the same on both sides.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::focus {
namespace {

// A started of 0 means paused; before is the time gathered in earlier stretches.
Running R(int64_t planned, int64_t started, int64_t before) {
  Running r;
  r.plannedMs = planned;
  r.startedAt = started;
  r.spentBefore = before;
  return r;
}

// For cases where a plain sum or difference would overflow a signed 64-bit integer, which is
// undefined behaviour in C++.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();

// While running, Spent is spentBefore plus now minus startedAt; while paused it is spentBefore
// alone. Left is the plan minus Spent, not below 0, and empty without a positive plan. In "over
// the plan", 500 + (5'000 - 10) = 5'490 against a plan of 1'000, so nothing is left and Done
// holds.
TEST(Running, Values) {
  struct Case {
    const char* name;
    Running r;
    int64_t now;
    int64_t spent;
    std::optional<int64_t> left;
    bool done;
  } cases[] = {
      {"running", R(1'500'000, 1'000'000, 0), 1'600'000, 600'000, 900'000, false},
      {"paused and used up", R(1'500'000, 0, 1'500'000), 9'000'000, 1'500'000, 0, true},
      {"over the plan", R(1'000, 10, 500), 5'000, 5'490, 0, true},
      {"no plan", R(0, 1, 5), 99'999'999, 100'000'003, std::nullopt, false},
      {"negative plan", R(-5, 1, 0), 10, 9, std::nullopt, false},
      {"clock went back", R(100, 1'000, 30), 900, 30, 70, false},
      // A stored file may carry any 64-bit value: sums and differences are
      // held at the range's ends.
      {"started at the range's start", R(1'000, kMin, 0), 5, kMax, 0, true},
      {"spent up to the range's end", R(1'000, 1, kMax), 10, kMax, 0, true},
      {"spent down to the range's start", R(1'000, 0, kMin), 10, kMin, kMax, false},
  };
  for (const auto& c : cases) {
    const Running& ref = c.r;
    EXPECT_EQ(ref.Spent(c.now), c.spent) << c.name;
    EXPECT_EQ(ref.Left(c.now), c.left) << c.name;
    EXPECT_EQ(ref.Done(c.now), c.done) << c.name;
  }
}

// Members are built in the order they are declared: folder, path, store. Each needs the one before
// it, so the order must stay.
struct Fixture {
  testutil::TempDir dir;
  std::string path = base::Join(dir.path(), "home", "focus.json");
  std::shared_ptr<Store> store = *Store::Open(path);
};

// One store serves the whole loop, since a refused Start leaves no focus running that would block
// the next one.
TEST(Store, StartChecksComeBeforeTheFile) {
  Fixture f;
  struct Case {
    StartArgs args;
    std::string err;  // "" when accepted
  } cases[] = {
      {{.title = "   "}, "focus needs a title"},
      {{.title = std::string(241, 'a')}, "title is longer than 240 characters"},
      {{.title = "x", .minutes = 481}, "minutes must be between 0 and 480"},
      {{.title = "x", .minutes = -1}, "minutes must be between 0 and 480"},
      {{.title = "x", .visibility = "Self"}, "unknown visibility \"Self\": self or log"},
  };
  for (const auto& c : cases) {
    auto got = f.store->Start(c.args, 1000);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.err);
  }
  // The refusals above must leave no trace on disk.
  EXPECT_FALSE(base::Exists(f.path));
  // 240 characters of any script and 480 minutes are the edges that pass.
  std::string title;
  // This letter takes two bytes in UTF-8, so the title is 480 bytes long but 240 characters: a
  // limit counted in bytes would refuse it.
  for (int i = 0; i < 240; ++i) title += "я";
  auto ok = f.store->Start({.title = "  " + title + "\n", .minutes = 480}, 1000);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->running->title, title);
  // Minutes are stored as milliseconds, here 28'800'000. The visibility and the id were not given,
  // so they take their defaults; the id is built from the start time.
  EXPECT_EQ(ok->running->plannedMs, 480 * 60'000);
  EXPECT_EQ(ok->running->visibility, "log");
  EXPECT_EQ(ok->running->focusId, "focus:1000");
  struct stat st{};
  ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
  // The mask leaves just the permission bits: the file is for its owner to read and write, and its
  // folder below for its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(base::Dir(f.path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Store, EveryActiveStretchIsOneSlot) {
  Fixture f;
  // The spaces around the id are there to be trimmed: the closed slot must carry "id7".
  ASSERT_TRUE(f.store->Start({.title = "t", .ref = "r1", .focusId = " id7 "}, 1000));
  auto paused = f.store->Pause(4000);
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->running->spentBefore, 3000);
  // The 3000 ms of the finished stretch have moved to spentBefore, so they are not lost when
  // Resume sets a new start.
  EXPECT_EQ(paused->running->startedAt, 0);
  EXPECT_EQ(f.store->Pause(4500).error().Message(), "t is already paused");
  ASSERT_TRUE(f.store->Resume(10'000));
  EXPECT_EQ(f.store->Resume(10'001).error().Message(), "t is already running");
  EXPECT_EQ(f.store->Start({.title = "other"}, 10'002).error().Message(), "focus already running: t");
  // A clock that went back counts the stretch as nothing.
  auto stopped = f.store->Stop(9'000);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->running);
  ASSERT_EQ(stopped->closed.size(), 2u);
  EXPECT_EQ(stopped->closed[0].focusId, "id7");
  EXPECT_EQ(stopped->closed[0].ref, "r1");
  EXPECT_EQ(stopped->closed[0].at, 1000);
  EXPECT_EQ(stopped->closed[0].endedAt, 4000);
  EXPECT_EQ(stopped->closed[0].ms, 3000);
  EXPECT_EQ(stopped->closed[1].at, 10'000);
  // From 10'000 to 9'000 would be -1000 ms; the slot is still written, with 0.
  EXPECT_EQ(stopped->closed[1].ms, 0);
  EXPECT_EQ(stopped->updatedAt, 9'000);
  using Op = Result<State> (Store::*)(int64_t);
  for (Op op : {Op{&Store::Pause}, Op{&Store::Resume}, Op{&Store::Stop}}) {
    EXPECT_EQ(((*f.store).*op)(20'000).error().Message(), "no focus is running");
  }
  // A paused focus stops without a new slot.
  ASSERT_TRUE(f.store->Start({.title = "u"}, 30'000));
  ASSERT_TRUE(f.store->Pause(31'000));
  auto again = f.store->Stop(40'000);
  ASSERT_TRUE(again);
  // The two slots from before plus the one that the pause at 31'000 closed.
  EXPECT_EQ(again->closed.size(), 3u);
  // Ack removes what ends at or before upto, and only that.
  auto acked = f.store->Ack(4000, 50'000);
  ASSERT_TRUE(acked);
  // The three slots end at 4000, 9'000 and 31'000, so a bound of 4000 takes just the first.
  ASSERT_EQ(acked->closed.size(), 2u);
  EXPECT_EQ(acked->closed[0].endedAt, 9'000);
  auto read = f.store->Read();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->updatedAt, 50'000);
  EXPECT_EQ(read->closed.size(), 2u);
}

TEST(Store, APauseHoldsExtremeStoredTimesAtTheRangesEnds) {
  Fixture f;
  State stored;
  stored.running = Running{.focusId = "a", .title = "t", .startedAt = kMin, .spentBefore = kMax, .visibility = "log"};
  // The store is already open at this point, so the test passes only if Pause reads the file
  // again.
  ASSERT_TRUE(base::WriteFileAtomic(f.path, base::MarshalIndent(ToJSON(stored))));
  auto s = f.store->Pause(6000);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ(s->closed.size(), 1u);
  // From kMin to 6000 is longer than the range can hold, so the stretch is kMax. Added to a
  // spentBefore of kMax, it must stay there and not wrap to a negative number.
  EXPECT_EQ(s->closed.back().ms, kMax);
  ASSERT_TRUE(s->running);
  EXPECT_EQ(s->running->spentBefore, kMax);
}

TEST(Store, KeepsTheNewest200Slots) {
  Fixture f;
  // 200 closed slots on file and an active focus: its pause is the 201st.
  State full;
  full.running = Running{.focusId = "a", .title = "t", .startedAt = 5000, .visibility = "log"};
  // The ends run from 10 to 2000. The pause adds one at 6000 and pushes out the one at 10, so the
  // front becomes 20.
  for (int64_t i = 1; i <= 200; ++i) full.closed.push_back(Slot{.focusId = "a", .title = "t", .at = i, .endedAt = i * 10});
  ASSERT_TRUE(base::WriteFileAtomic(f.path, base::MarshalIndent(ToJSON(full))));
  auto s = f.store->Pause(6000);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ(s->closed.size(), 200u);
  EXPECT_EQ(s->closed.front().endedAt, 20);
  EXPECT_EQ(s->closed.back().endedAt, 6000);
  auto read = f.store->Read();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->closed.size(), 200u);
}

// The damage is text that is not JSON, then a title of the wrong type, then an object in place of
// a list. Read only reports it; the next Start moves the file away and begins afresh.
TEST(Store, ADamagedFileIsBrokenThenSetAside) {
  for (const char* damage : {"{not json", R"({"running":{"title":5},"closed":[]})", R"({"closed":{}})"}) {
    Fixture f;
    ASSERT_TRUE(base::WriteFileAtomic(f.path, damage));
    auto read = f.store->Read();
    ASSERT_FALSE(read) << damage;
    EXPECT_TRUE(read.error().Message().starts_with("focus state is broken: ")) << read.error().Message();
    auto started = f.store->Start({.title = "fresh"}, 5);
    ASSERT_TRUE(started) << started.error().Message();
    EXPECT_TRUE(started->closed.empty());
    // The old bytes must survive unchanged under the new name.
    EXPECT_EQ(*base::ReadFile(f.path + ".broken"), damage);
    EXPECT_TRUE(f.store->Read());
  }
}

TEST(Store, ConcurrentChangesOfOneStoreAreNeverLost) {
  Fixture f;
  ASSERT_TRUE(f.store->Start({.title = "t"}, 1));
  // Each thread pauses or resumes; exactly one of each pair succeeds at a
  // time, and every successful pause leaves exactly one slot.
  std::atomic<int> pauses{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Each thread has its own range of times: thread 3 in round 9 pauses at 3118 and resumes
        // at 3119. As threads interleave, a stretch may end before it began, and it must still
        // leave its slot.
        const int64_t now = 100 + t * 1000 + i * 2;
        if (f.store->Pause(now)) ++pauses;
        (void)f.store->Resume(now + 1);
      }
    });
  }
  // Destroying a jthread joins it, so this waits for all four before the slots are counted.
  threads.clear();
  auto s = f.store->Read();
  ASSERT_TRUE(s);
  EXPECT_EQ(static_cast<int>(s->closed.size()), std::min(pauses.load(), 200));
  // Without this, a store that refused each pause would pass with 0 equal to 0.
  EXPECT_GT(pauses.load(), 0);
}

TEST(FocusFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::focus
