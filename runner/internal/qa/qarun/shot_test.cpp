// Frames added by hand: the manual proof, step numbers, the verdict, the
// frame's type and several writers adding to one proof at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <semaphore>
#include <set>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/image/image.hpp"
#include "platform/image/test_support.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/qa/qarun/qarun.hpp"
#include "runner/internal/qa/qarun/test_support.hpp"

namespace qvl::qarun {
namespace {

constexpr int64_t kShotAt = testing::kMarch2;

// A small opaque frame, as PNG bytes.
std::string FramePng(int w, int h) { return image::testing::RampPNG(w, h, 7, 80); }

struct ShotRoot {
  testutil::TempDir dir{"qa-shot"};
  std::string root = dir.path();
  ShotRoot() { testing::InUTC(); }
  ShotOptions Frame(std::string proof = "new") const {
    ShotOptions o;
    o.Proof = std::move(proof);
    o.Image = FramePng(24, 16);
    o.Now = [] { return kShotAt; };
    return o;
  }
  bool Has(const std::string& rel) const { return base::Exists(base::Join(root, rel)); }
};

// A shorter lock wait for one test, so a refusal or a wait outlasted is
// seen without spending the default's seconds; put back when it ends.
struct LockWaitFor {
  explicit LockWaitFor(std::chrono::milliseconds wait) : before(SetProofLockWait(wait)) {}
  ~LockWaitFor() { (void)SetProofLockWait(before); }
  LockWaitFor(const LockWaitFor&) = delete;
  LockWaitFor& operator=(const LockWaitFor&) = delete;
  std::chrono::milliseconds before;
};

// A manual proof of one frame whose lock the test holds, as another writer
// would, with the lock's wait set to `wait` while it lives.
struct HeldProof : ShotRoot {
  explicit HeldProof(std::chrono::milliseconds wait) : short_wait(wait) {}
  LockWaitFor short_wait;
  Result<Proof> p = AddShot(root, Frame());
  Result<std::function<void()>> held = p ? LockProof(root, p->Dir) : Failf("no proof to lock");
};

TEST(AddShot, FirstFrameMakesAManualProof) {
  ShotRoot r;
  auto p = AddShot(r.root, r.Frame());
  ASSERT_TRUE(p) << p.error().Message();
  testing::ExpectHead(
      *p, {.ID = "20260302-140307-manual-check",
           .Engine = "shots",
           .Env = "shots",
           .Command = "qvl qa shot --proof 20260302-140307-manual-check --file <frame.png> --label '<what is on it>'",
           .Verdict = "passed"});
  EXPECT_EQ(p->Title, "manual check");
  EXPECT_EQ(p->StartedAt, kShotAt);
  EXPECT_EQ(p->FinishedAt, kShotAt);
  ASSERT_EQ(p->Steps.size(), 1u);
  EXPECT_EQ(p->Steps[0].N, 1);
  EXPECT_EQ(p->Steps[0].Label, "frame 1");
  EXPECT_EQ(p->Steps[0].Status, "passed");
  EXPECT_EQ(p->Steps[0].Shot, "steps/01.png");
  EXPECT_EQ(p->Film, "flow.gif");
  EXPECT_TRUE(r.Has(p->Dir + "/steps/01.png"));
  EXPECT_TRUE(r.Has(p->Dir + "/flow.gif"));
  EXPECT_TRUE(r.Has(p->Dir + "/index.html"));
  EXPECT_FALSE(r.Has(p->Dir + "/.lock"));
  auto back = LoadProof(r.root, p->ID);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Steps.size(), 1u);

  // The same title in the same second: a folder of its own.
  auto again = AddShot(r.root, r.Frame());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->ID, "20260302-140307-manual-check-2");
  // The label names a new proof when there is no title.
  ShotOptions labelled = r.Frame();
  labelled.Label = "  Cart total ";
  auto named = AddShot(r.root, labelled);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->Title, "Cart total");
  EXPECT_EQ(named->Steps[0].Label, "Cart total");
}

TEST(AddShot, VerdictFollowsTheStepsAndTakenNumbersArePassedOver) {
  ShotRoot r;
  ShotOptions first = r.Frame();
  first.Title = "Checkout";
  first.Agent = "claude:TSK-1";
  first.Session = "s-1";
  auto p = AddShot(r.root, first);
  ASSERT_TRUE(p);
  ShotOptions bad = r.Frame(p->ID);
  bad.Verdict = " failed ";
  bad.Label = "total is wrong";
  auto failed = AddShot(r.root, bad);
  ASSERT_TRUE(failed) << failed.error().Message();
  EXPECT_EQ(failed->Verdict, "failed");
  EXPECT_EQ(failed->Error, "total is wrong");
  EXPECT_EQ(failed->Agent, "claude:TSK-1") << "a blank agent keeps the recorded one";
  EXPECT_EQ(failed->Session, "") << "the session is set on every frame";

  // steps/03.png is there already (a writer whose save failed).
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(r.root, p->Dir, "steps/03.png"), FramePng(4, 4)));
  auto ok = AddShot(r.root, r.Frame(p->Dir));  // by its path relative to the root
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_EQ(ok->Steps.size(), 3u);
  EXPECT_EQ(ok->Steps[2].N, 4);
  EXPECT_EQ(ok->Steps[2].Shot, "steps/04.png");
  EXPECT_EQ(ok->Steps[2].Label, "frame 4");
  EXPECT_EQ(ok->Verdict, "failed") << "once a frame failed the proof stays failed";
  EXPECT_EQ(ok->Title, "Checkout");
}

TEST(AddShot, LatestTakesTheNewestManualProofOnly) {
  ShotRoot r;
  // A skipped replayed proof, newer than any manual one.
  Proof replayed;
  replayed.ID = "20990101-000000-cart";
  replayed.Title = "Cart";
  replayed.Engine = "scenarios";
  replayed.Env = "local";
  replayed.Verdict = "skipped";
  replayed.Error = "no session";
  replayed.Dir = std::string(kProofDir) + "/" + replayed.ID;
  ASSERT_TRUE(SaveProof(r.root, replayed));
  auto fresh = AddShot(r.root, r.Frame("latest"));
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->Engine, "shots") << "latest skips replayed proofs and starts a manual one";
  auto next = AddShot(r.root, r.Frame(" latest "));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->ID, fresh->ID);
  EXPECT_EQ(next->Steps.size(), 2u);

  // A frame added to the replayed proof keeps its engine and settles its verdict.
  auto into = AddShot(r.root, r.Frame(replayed.ID));
  ASSERT_TRUE(into) << into.error().Message();
  EXPECT_EQ(into->Engine, "scenarios");
  EXPECT_EQ(into->Verdict, "passed");
  EXPECT_EQ(into->Error, "");
}

TEST(AddShot, RefusalsChangeNothing) {
  ShotRoot r;
  struct Case {
    std::string proof, verdict, ext, image, want;
  } cases[] = {
      {"new", "", "", "", "the frame is empty: nothing to add to the proof"},
      {"new", " maybe", "", FramePng(2, 2), "verdict \" maybe\": use passed or failed"},
      {"new", "", "gif", FramePng(2, 2), "frame type \".gif\": use .png, .jpg or .webp"},
      {"new", "", ".GIF", FramePng(2, 2), "frame type \".gif\": use .png, .jpg or .webp"},
      {"new", "", "", "GIF89a not a frame", "the file is not a png, jpeg or webp image"},
      {"new", "", "", "plain text", "the file is not a png, jpeg or webp image"},
      {"nope", "", "", FramePng(2, 2), "no proof \"nope\" in this project: "},
      {"../../etc", "", "", FramePng(2, 2), "no proof \"../../etc\" in this project: "},
  };
  for (const Case& c : cases) {
    ShotOptions o = r.Frame(c.proof);
    o.Verdict = c.verdict;
    o.Ext = c.ext;
    o.Image = c.image;
    auto p = AddShot(r.root, o);
    ASSERT_FALSE(p) << c.want;
    EXPECT_TRUE(base::HasPrefix(p.error().Message(), c.want)) << p.error().Message();
  }
  EXPECT_FALSE(r.Has(std::string(kProofDir))) << "no refusal leaves a folder";
}

TEST(ShotExt, GivenOrToldFromTheBytes) {
  struct Case {
    std::string ext, bytes, want;
  } cases[] = {
      {"JPEG", "x", ".jpg"},
      {" .Png ", "x", ".png"},
      {"webp", "x", ".webp"},
      {"", FramePng(2, 2), ".png"},
      {"", std::string("\xff\xd8\xff\xe0", 4) + "rest", ".jpg"},
      {"", std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), ".webp"},
  };
  for (const Case& c : cases) {
    auto e = ShotExt(c.ext, c.bytes);
    ASSERT_TRUE(e) << c.ext;
    EXPECT_EQ(*e, c.want) << c.ext;
  }
}

TEST(AddShot, WritersAtOnceGetDistinctSteps) {
  ShotRoot r;
  auto p = AddShot(r.root, r.Frame());
  ASSERT_TRUE(p);
  constexpr int kWriters = 4, kEach = 4;
  std::vector<std::string> errors(kWriters);
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kEach; ++i) {
          ShotOptions o = r.Frame(p->ID);
          o.Label = "w" + std::to_string(w) + "-" + std::to_string(i);
          if (auto got = AddShot(r.root, o); !got) errors[w] += got.error().Message() + "\n";
        }
      });
    }
  }
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  auto back = LoadProof(r.root, p->ID);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->Steps.size(), size_t{1 + kWriters * kEach}) << "no writer lost another's frame";
  std::set<int64_t> numbers;
  std::set<std::string> labels;
  for (const ProofStep& s : back->Steps) {
    numbers.insert(s.N);
    labels.insert(s.Label);
    EXPECT_TRUE(r.Has(back->Dir + "/" + s.Shot)) << s.Shot;
  }
  EXPECT_EQ(numbers.size(), back->Steps.size());
  EXPECT_EQ(*numbers.rbegin(), int64_t{1 + kWriters * kEach});
  EXPECT_EQ(labels.size(), back->Steps.size());
  EXPECT_FALSE(r.Has(back->Dir + "/.lock"));
}

TEST(AddShot, ABusyProofIsRefusedAfterTheWait) {
  constexpr auto kWait = std::chrono::milliseconds(300);
  HeldProof r(kWait);
  ASSERT_TRUE(r.p);
  ASSERT_TRUE(r.held);
  const auto asked = std::chrono::steady_clock::now();
  auto busy = AddShot(r.root, r.Frame(r.p->ID));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, kWait) << "refused before the wait ran out";
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(),
            "the proof 20260302-140307-manual-check is busy (another agent is adding a frame): try again");
  (*r.held)();
  auto back = LoadProof(r.root, r.p->ID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Steps.size(), 1u);
  EXPECT_FALSE(r.Has(r.p->Dir + "/steps/02.png"));
}

TEST(AddShot, AWriterThatMarksItsProgressKeepsTheOthersWaiting) {
  // The holder works longer than the lock's wait, marking the lock as it
  // goes, the way a frame's synced writes do on a loaded disk: the writer
  // behind it waits its turn instead of giving up.
  constexpr auto kWait = std::chrono::milliseconds(1000);
  HeldProof r(kWait);
  ASSERT_TRUE(r.p);
  ASSERT_TRUE(r.held);
  std::atomic<bool> done{false};
  std::binary_semaphore finished{0};
  Result<Proof> got = Failf("not run");
  std::jthread writer([&] {
    got = AddShot(r.root, r.Frame(r.p->ID));
    done = true;
    finished.release();
  });
  // Held for well over twice the wait, marked ten times a wait; a writer
  // that stops waiting ends the hold at once.
  const auto until = std::chrono::steady_clock::now() + kWait * 5 / 2;
  while (std::chrono::steady_clock::now() < until) {
    MarkProofLock(r.root, r.p->Dir);
    if (finished.try_acquire_for(kWait / 10)) break;
  }
  EXPECT_FALSE(done) << "the writer behind did not wait for the lock";
  (*r.held)();
  writer.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Steps.size(), 2u);
}

}  // namespace
}  // namespace qvl::qarun
