// The records the library keeps: the cleanups read back from the receipts,
// the restore of folders, and the free-space watch with its history.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/testutil/corpus.hpp"
#include "runner/internal/machine/reclaim/fuzz/records_entry.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/machine/reclaim/fixture_test.hpp"
#include "runner/internal/machine/reclaim/internal.hpp"
#include "runner/internal/machine/reclaim/reclaim.hpp"

namespace qvl::reclaim {
namespace {

using namespace std::chrono_literals;
using testing::Lines;
using testing::Sandbox;
using testing::Write;

using testing::Bg;

// Feeds hand-written receipts to the library and checks how they come back as cleanups and restore
// lines, then drives the free-space watch through scripted looks. The receipts go through the
// library's own encoder, so writing and reading are tested against each other. The watch tests
// share a fixture whose clock and disk are plain fields: a test moves them, takes a look, and
// inspects the alerts and the history. Looks within a test build on each other, because earlier
// samples and alerts decide what a later look reports, so their order matters.
constexpr int64_t GiB = int64_t{1} << 30;

// The time must parse as RFC 3339, because the result is used without a check. A non-empty last
// argument makes the line the record of a removal that failed.
std::string Line(std::string run, std::string at, std::string path, std::string failed = "") {
  Receipt r{.Run = std::move(run), .At = *base::ParseRFC3339(at), .Provider = "", .Path = std::move(path), .Ref = "",
            .Digest = "", .Kind = "node_modules", .Bytes = 10, .Frees = 7,
            .Restore = "install dependencies again (pnpm install, npm install or bun install)",
            .Failed = std::move(failed)};
  return EncodeReceipt(r) + "\n";
}

// The times are out of order in the file, so the result depends on the sort. Four run ids come in
// and three remain, since April loses its only folder.
TEST(Runs, GroupsByRunNewestFirstAndLeavesFailedRemovalsOut) {
  Sandbox box;
  const std::string file = box.sub("r/receipts.jsonl");
  Write(file, Line("20250101T000000Z", "2025-01-01T00:00:00Z", "/p/a/node_modules") +
                  Line("20250301T000000Z", "2025-03-01T00:00:00Z", "/p/b/node_modules") +
                  "garbage line\n{\"at\":5}\n" +
                  Line("20250301T000000Z", "2025-03-01T00:00:01Z", "/p/c/node_modules") +
                  Line("20250301T000000Z", "2025-03-01T00:00:02Z", "/p/c/node_modules", "permission denied") +
                  // A run whose only removal failed is not listed at all.
                  Line("20250401T000000Z", "2025-04-01T00:00:00Z", "/p/d/node_modules") +
                  Line("20250401T000000Z", "2025-04-01T00:00:00Z", "/p/d/node_modules", "busy") +
                  // Lines of an older writer, without a run: one cleanup per second.
                  Line("", "2025-02-01T10:00:00.25Z", "/p/e/node_modules") +
                  Line("", "2025-02-01T10:00:00.75Z", "/p/f/node_modules"));
  auto runs = Runs(file);
  ASSERT_TRUE(runs.has_value()) << runs.error().Message();
  ASSERT_EQ(runs->size(), 3u);
  EXPECT_EQ((*runs)[0].ID, "20250301T000000Z");
  ASSERT_EQ((*runs)[0].Receipts.size(), 1u);
  EXPECT_EQ((*runs)[0].Receipts[0].Path, "/p/b/node_modules");
  // This id is derived from the time: 10:00:00.25 and 10:00:00.75 fall in the same second, so both
  // receipts land in one cleanup.
  EXPECT_EQ((*runs)[1].ID, "20250201T100000Z");
  EXPECT_EQ((*runs)[1].Receipts.size(), 2u);
  EXPECT_EQ((*runs)[2].ID, "20250101T000000Z");

  // A receipt file that does not exist means no cleanups so far, not an error.
  auto none = Runs(box.sub("nothing/here.jsonl"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(RestoreFolders, NamesTheRecipeOrSaysItIsBackAndNarrows) {
  Sandbox box;
  const std::string file = box.sub("r/receipts.jsonl");
  const std::string back = box.sub("code/a/node_modules");
  const std::string missing = box.sub("code/b/node_modules");
  // Only this folder is created, so one receipt of the run finds its path and the other does not.
  ASSERT_TRUE(base::MkdirAll(back, 0755).has_value());
  Write(file, Line("20250101T000000Z", "2025-01-01T00:00:00Z", back) +
                  Line("20250101T000000Z", "2025-01-01T00:00:00Z", missing) +
                  Line("20250201T000000Z", "2025-02-01T00:00:00Z", "/x/node_modules"));
  Options opts;
  opts.ReceiptPath = file;

  auto lines = Restore(Bg(), "20250101T000000Z", "", opts);
  ASSERT_TRUE(lines.has_value()) << lines.error().Message();
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0].Outcome, "already back");
  EXPECT_TRUE((*lines)[0].OK);
  EXPECT_FALSE((*lines)[0].Manual);
  // The folder to run the recipe in is the parent of the removed path, not the removed path
  // itself.
  EXPECT_EQ((*lines)[1].Outcome, "yours to run in " + box.sub("code/b") +
                                     ": install dependencies again (pnpm install, npm install or bun install)");
  // A folder left to the user still counts as OK; the Manual flag is what tells it from one that
  // is back.
  EXPECT_TRUE((*lines)[1].OK);
  EXPECT_TRUE((*lines)[1].Manual);

  // The filter is a plain substring of the label, so part of a path is enough to pick one receipt.
  lines = Restore(Bg(), "20250101T000000Z", "code/b", opts);
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0].Label, missing);

  lines = Restore(Bg(), "last", "", opts);
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0].Label, "/x/node_modules");

  auto unknown = Restore(Bg(), "nope", "", opts);
  ASSERT_FALSE(unknown.has_value());
  // The known ids are listed newest first, the order in which Runs returns them.
  EXPECT_EQ(unknown.error().Message(), "reclaim: no cleanup \"nope\"; recorded: 20250201T000000Z, 20250101T000000Z");
  opts.ReceiptPath = box.sub("none.jsonl");
  unknown = Restore(Bg(), "last", "", opts);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "reclaim: no cleanup has been recorded in " + opts.ReceiptPath);
}

// ---- the watch

struct Disk {
  int64_t free = 0;
  int64_t total = 0;
  bool fails = false;
};

// The constructor body runs after the member initializers, so the sandbox and disk are ready when
// it uses them. Both lambdas capture the fixture and read its fields at call time, so a change to
// the disk or clock shows in the next look.
class WatchTest : public ::testing::Test {
 protected:
  WatchTest() {
    w.HistoryPath = box.sub("reclaim/space.jsonl");
    w.Volumes = {"/Data"};
    w.statfs = [this](const std::string&) -> Result<Space> {
      if (disk.fails) return Fail(Error("reclaim: cannot measure \"/Data\": no such volume"));
      return Space{.free = disk.free, .total = disk.total};
    };
    w.now = [this] { return clock; };
  }
  // The clock moves before the measurement, so the second argument is the time since the previous
  // look; left out, both looks share one instant. The error text is only read when the expectation
  // fails, which is when there is an error to read.
  std::vector<Alert> Look(int64_t free, base::Duration later = {}) {
    clock = clock.Add(later);
    disk.free = free;
    auto look = w.Tick(0);
    EXPECT_FALSE(look.error.has_value()) << look.error->Message();
    return look.alerts;
  }
  Sandbox box;
  Watch w;
  Disk disk{.free = 0, .total = 500 * GiB, .fails = false};
  // This instant is 2027-01-15T08:00:00Z, the time expected in the sample line below.
  base::Time clock = base::Time::FromUnix(1'800'000'000).UTC();
};

// A look that raised one alert, with its reason, its days of runway and the
// sentence it shows.
void ExpectOneAlert(const std::vector<Alert>& a, std::string_view reason, double days, std::string_view message) {
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].reason, reason);
  EXPECT_DOUBLE_EQ(a[0].days, days);
  EXPECT_EQ(a[0].Message(), message);
}

TEST_F(WatchTest, PlentyOfRoomIsASampleAndNoAlert) {
  EXPECT_TRUE(Look(200 * GiB).empty());
  auto lines = Lines(w.HistoryPath);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"kind":"sample","at":"2027-01-15T08:00:00Z","volume":"/Data","free":214748364800,"total":536870912000})");
}

// The volume holds 500 GiB, so the floor is 50 GiB and 40 GiB (8%) is under it. An hour later the
// same state stays quiet; after another 24 hours it is reported again.
TEST_F(WatchTest, TheFloorAlertsOnceADay) {
  auto a = Look(40 * GiB);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].reason, "under 10% of the volume is free");
  EXPECT_EQ(a[0].command, "qvl disk clean");
  EXPECT_TRUE(Look(40 * GiB, 1h).empty());
  EXPECT_EQ(Look(40 * GiB, 24h).size(), 1u);
  // A fall of a quarter since the last alert is news within the day.
  EXPECT_EQ(Look(29 * GiB, 1h).size(), 1u);
  auto lines = Lines(w.HistoryPath);
  // The quotes in the search text match the kind of a history line, so samples in the same file
  // are not counted.
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.find("\"alert\"") != std::string::npos; }),
            3);
}

TEST_F(WatchTest, TheRunwayUsesTheRateOfTheWindow) {
  // 10 GiB a day spent: 60 GiB lasts six days, under the seven of the
  // runway, although more than a tenth of the volume is free.
  EXPECT_TRUE(Look(70 * GiB).empty());
  ExpectOneAlert(
      Look(60 * GiB, 24h), "spending about 10.0 GiB a day", 6.0,
      "60.0 GiB left on /Data, about 6d at the current rate. Nothing is known to be reclaimable yet: qvl disk clean");
}

// From 90 to 80 GiB in a day leaves 80 / 10 = 8 days, above the limit of seven.
TEST_F(WatchTest, EightDaysOrExactlySevenIsNoRunwayAlert) {
  EXPECT_TRUE(Look(90 * GiB).empty());
  EXPECT_TRUE(Look(80 * GiB, 24h).empty());
}

TEST_F(WatchTest, ExactlySevenDaysLeftIsNotBelowTheRunway) {
  EXPECT_TRUE(Look(80 * GiB).empty());
  EXPECT_TRUE(Look(70 * GiB, 24h).empty());
  // One more GiB spent makes it less than seven days.
  auto a = Look(69 * GiB, 0s);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].reason.substr(0, 14), "spending about");
}

TEST_F(WatchTest, SamplesCloserThanTheLeastSpanGiveNoRate) {
  // 10 GiB spent between two looks, with 190 GiB (38 %) left: as a pace of
  // its span it would leave under seven days in each case; it counts only
  // once the first sample is six hours old.
  struct Case {
    base::Duration span;
    bool alerts;
  };
  const std::vector<Case> cases = {
      {2s, false}, {5min, false}, {1h, false}, {kMinRateSpan - 1s, false}, {kMinRateSpan, true}, {7h, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own history file, so samples of the previous case cannot lend it an older
    // starting point.
    w.HistoryPath = box.sub("reclaim/span-" + std::to_string(n++) + ".jsonl");
    EXPECT_TRUE(Look(200 * GiB).empty());
    // At six hours the pace is 40 GiB a day, which gives 190 / 40 = 4.75 days; at seven hours it
    // is about 5.5 days.
    auto a = Look(190 * GiB, c.span);
    ASSERT_EQ(a.size(), c.alerts ? 1u : 0u) << c.span.count();
    if (c.alerts) {
      EXPECT_TRUE(a[0].reason.starts_with("spending about ")) << a[0].reason;
      EXPECT_GT(a[0].days, 0);
    }
  }
}

// The floor needs no rate: 20 of 500 GiB is 4%. With samples two seconds apart the days stay 0 and
// the sentence leaves out the runway.
TEST_F(WatchTest, AFloorAlertOfRecentSamplesNamesNoPace) {
  EXPECT_TRUE(Look(200 * GiB).empty());
  ExpectOneAlert(Look(20 * GiB, 2s), "under 10% of the volume is free", 0,
                 "20.0 GiB left on /Data. Nothing is known to be reclaimable yet: qvl disk clean");
}

TEST_F(WatchTest, OldSamplesAndGrowthGiveNoRate) {
  EXPECT_TRUE(Look(300 * GiB).empty());
  // Fourteen days later the first sample is out of the window.
  EXPECT_TRUE(Look(60 * GiB, std::chrono::days(14) + 1s).empty());
  // Free space grew since the oldest counted sample.
  EXPECT_TRUE(Look(70 * GiB, 24h).empty());
}

// A failed measurement raises no alert, writes no sample and is not an error of the look, which
// the helper checks as well.
TEST_F(WatchTest, AVolumeThatCannotBeMeasuredLeavesNothingAndBadLinesArePassedOver) {
  disk.fails = true;
  EXPECT_TRUE(Look(1).empty());
  EXPECT_TRUE(Lines(w.HistoryPath).empty());
  disk.fails = false;
  Write(w.HistoryPath, "not json\n");
  // The unreadable line must not stop the look: 1 GiB is far under the floor and still alerts.
  EXPECT_EQ(Look(1 * GiB).size(), 1u);
}

// Zero days drops the runway from the sentence but stays in the JSON as 0. Half a GiB is shown as
// 512.0 MiB, while the JSON carries plain bytes.
TEST(AlertMessage, NamesWhatCanBeGivenBack) {
  Alert a{.volume = "/", .at = base::Time(), .free = 3 * GiB, .total = 100 * GiB, .reclaimable = GiB / 2, .days = 0,
          .reason = "under 10% of the volume is free", .command = "qvl disk clean"};
  EXPECT_EQ(a.Message(), "3.0 GiB left on /. 512.0 MiB can be given back: qvl disk clean");
  auto j = base::Marshal(ToJson(a));
  EXPECT_EQ(j, R"({"volume":"/","at":"0001-01-01T00:00:00Z","free":3221225472,"total":107374182400,)"
               R"("reclaimable":536870912,"days":0,"reason":"under 10% of the volume is free","command":"qvl disk clean"})");
}

TEST(VolumeSpace, MeasuresARealVolumeAndNamesAMissingOne) {
  auto s = volumeSpace("/");
  ASSERT_TRUE(s.has_value());
  EXPECT_GT(s->total, 0);
  EXPECT_LE(s->free, s->total);
  auto none = volumeSpace("/no/such/volume");
  ASSERT_FALSE(none.has_value());
  // Only the start is compared, because the rest is the reason the measurement gives.
  EXPECT_TRUE(none.error().Message().starts_with("reclaim: cannot measure \"/no/such/volume\": ")) << none.error().Message();
}

TEST(Records, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/records", fuzzRecords); }

}  // namespace
}  // namespace qvl::reclaim
