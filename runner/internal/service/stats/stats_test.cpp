/*
 * Checks the statistics against fixed texts, files and times: the command parsers, the JSON of the
 * machine facts, the Linux readers, the ring of load samples with its file, and the task alarm.
 * Most cases compare exact figures; those that touch the real machine only check bounds.
 * `MachineInfo` keeps a cache for the whole process, so the Linux test points it at recorded files
 * before reading and puts the defaults back at its end. File tests work in temporary folders.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/service/stats/history.hpp"
#include "runner/internal/service/stats/machine.hpp"

// The fuzz target's entry point, which has to be linked into this test so that the stored corpus
// can run through it as an ordinary test.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::stats {
namespace {

TEST(Fuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/stats", LLVMFuzzerTestOneInput, 4); }

using namespace std::chrono_literals;

TEST(Parsers, CommandOutputs) {
  // 10 + 20 + 2 pages count as available and 64 as compressed. The last line has no colon and must
  // be skipped without spoiling the others.
  auto [avail, compressed] = parseVMStat(
      "Mach Virtual Memory Statistics: (page size of 16384 bytes)\n"
      "Pages free:                               10.\nPages inactive:  20.\nPages speculative: 2.\n"
      "Pages occupied by compressor:   64.\nnoise line\n");
  EXPECT_EQ(avail, 16384 * 32 / 1024);
  EXPECT_EQ(compressed, 16384 * 64 / 1024);
  // Without the page size, pages of 4096 bytes.
  EXPECT_EQ(parseVMStat("Pages free: 4.\n").first, 16);
  // Text without a single count gives zeros, not an error.
  EXPECT_EQ(parseVMStat("nothing here"), std::make_pair(int64_t{0}, int64_t{0}));
  // Counts no machine has read as nothing rather than wrapping round.
  EXPECT_EQ(parseVMStat("Pages free: 9223372036854775807.\nPages inactive: 2.\n").first, 0);

  // The pair is used first, then total, although the text names the total first: 1024.5 * 1024 =
  // 1049088 and 2048 * 1024 = 2097152.
  EXPECT_EQ(parseSwapusage("total = 2048.00M  used = 1024.50M  free = 1023.50M  (encrypted)"),
            std::make_pair(int64_t{1049088}, int64_t{2097152}));
  // G scales by 1048576, so 1.5G is 1572864 KiB, while K leaves the number as it is.
  EXPECT_EQ(parseSwapusage("total = 1.5G used = 12K"), std::make_pair(int64_t{12}, int64_t{1572864}));
  // A negative size and one that is no number both read as 0.
  EXPECT_EQ(parseSwapusage("total = -3M used = x"), std::make_pair(int64_t{0}, int64_t{0}));
  // Each field stands alone: the used size is too large for an int64 and reads as 0, while the
  // plain 20 beside it is kept as KiB.
  EXPECT_EQ(parseSwapusage("total = 20 used = 1e80G"), std::make_pair(int64_t{0}, int64_t{20}));

  // The "1" in "(id=1)" must not be taken for the percent; only digits directly before "%;" count.
  auto b = parsePmsetBatt(
      "Now drawing from 'Battery Power'\n -InternalBattery-0 (id=1)\t87%; discharging; 4:01 remaining\n");
  EXPECT_EQ(b.Power, "battery");
  EXPECT_EQ(b.Pct, 87);
  EXPECT_EQ(parsePmsetBatt("Now drawing from 'AC Power'\n").Power, "ac");
  // The space and tab before the equals sign must not matter.
  EXPECT_EQ(parsePmsetTherm("Note: No thermal warning\n CPU_Speed_Limit \t= 71\n"), 71);
  // A similar key does not stand in for the speed limit.
  EXPECT_EQ(parsePmsetTherm("CPU_Scheduler_Limit = 100\n"), 0);
  EXPECT_DOUBLE_EQ(parseLoadavg("{ 1.23 1.45 1.67 }\n"), 1.23);
  EXPECT_DOUBLE_EQ(parseLoadavg(""), 0);
}

// Three keys are sent even at zero, so a reader can rely on them; the other facts vanish when they
// are zero or empty.
TEST(Machine, JSONKeepsTheAlwaysSentKeys) {
  EXPECT_EQ(base::Marshal(ToJSON(Machine{.Cpus = 8})), R"({"cpus":8,"memTotalKb":0,"load1":0})");
  // This reads the real machine, where swap or a battery may be absent, so only the processor
  // count is checked.
  Machine m = MachineInfo(Context::Background());
  EXPECT_GT(m.Cpus, 0);
}

// Every fact on the wire in its order, read back by another machine's
// runner; a missing key stays zero and one of the wrong kind fails it all.
TEST(Machine, JSONCarriesEveryFactAndReadsBack) {
  // Every field is set to something other than zero, because a zero in an optional field would
  // drop its key and leave it untested. `TempC` is set by hand, as no reading fills it.
  const Machine full{.Cpus = 8, .MemTotalKb = 16000, .Load1 = 1.5, .Power = "battery", .BatteryPct = 40,
                     .TempC = 61.5, .ThermalLimitPct = 80, .MemAvailKb = 4000, .MemFreePct = 25, .SwapUsedKb = 10,
                     .SwapTotalKb = 20, .CompressedKb = 30, .DiskFreeBytes = 500, .DiskTotalBytes = 1000};
  const std::string wire =
      R"({"cpus":8,"memTotalKb":16000,"load1":1.5,"power":"battery","batteryPct":40,"tempC":61.5,)"
      R"("thermalLimitPct":80,"memAvailKb":4000,"memFreePct":25,"swapUsedKb":10,"swapTotalKb":20,)"
      R"("compressedKb":30,"diskFreeBytes":500,"diskTotalBytes":1000})";
  EXPECT_EQ(base::Marshal(ToJSON(full)), wire);
  Machine back;
  ASSERT_TRUE(FromJSON(*base::Unmarshal(wire), back));
  // Comparing the text written again covers all fields at once, including their order.
  EXPECT_EQ(base::Marshal(ToJSON(back)), wire);

  Machine partial;
  ASSERT_TRUE(FromJSON(*base::Unmarshal(R"({"cpus":2,"power":"ac"})"), partial));
  EXPECT_EQ(base::Marshal(ToJSON(partial)), R"({"cpus":2,"memTotalKb":0,"load1":0,"power":"ac"})");
  // A string for a number, a number for a string, a bool for a number, and a document that is no
  // object.
  for (const char* bad : {R"({"cpus":"2"})", R"({"power":1})", R"({"diskFreeBytes":true})", "[]"}) {
    Machine m;
    EXPECT_FALSE(FromJSON(*base::Unmarshal(bad), m)) << bad;
  }
}

// A sample at `unix` seconds. Its load of 1.5 and its 4 processors are fixed, so a test can
// recognise them after a trip through the file.
LoadSample at(int64_t unix) { return LoadSample{.At = base::Time::FromUnix(unix), .Load1 = 1.5, .Cpus = 4}; }

// Recorded /proc/meminfo texts and what the facts make of them.
TEST(Linux, MeminfoTexts) {
  struct Case {
    const char* name;
    const char* text;
    LinuxMemory want;
  };
  // Swap in use is the total less the free part: 2097148 - 1048572 = 1048576. Without MemAvailable
  // the expected figure is free, buffers and cached together: 100 + 50 + 250 = 400.
  const Case cases[] = {
      {"a laptop with swap in use",
       "MemTotal:       16314912 kB\nMemFree:          812340 kB\nMemAvailable:    9204112 kB\n"
       "Buffers:          402112 kB\nCached:          7500000 kB\nSwapTotal:       2097148 kB\n"
       "SwapFree:        1048572 kB\n",
       {.TotalKb = 16314912, .AvailKb = 9204112, .SwapUsedKb = 1048576, .SwapTotalKb = 2097148}},
      {"a server without swap",
       "MemTotal: 4000000 kB\nMemAvailable: 1000000 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n",
       {.TotalKb = 4000000, .AvailKb = 1000000, .SwapUsedKb = 0, .SwapTotalKb = 0}},
      {"an old kernel without MemAvailable",
       "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\n",
       {.TotalKb = 1000, .AvailKb = 400, .SwapUsedKb = 0, .SwapTotalKb = 0}},
      {"nothing readable", "garbage\n", {}},
  };
  for (const auto& c : cases) {
    const LinuxMemory got = parseMeminfo(c.text);
    EXPECT_EQ(got.TotalKb, c.want.TotalKb) << c.name;
    EXPECT_EQ(got.AvailKb, c.want.AvailKb) << c.name;
    EXPECT_EQ(got.SwapUsedKb, c.want.SwapUsedKb) << c.name;
    EXPECT_EQ(got.SwapTotalKb, c.want.SwapTotalKb) << c.name;
  }
}

#if !defined(__APPLE__)
// The facts read from recorded files: memory, swap, load, a discharging
// battery and the root file system's disk; then a machine without a
// battery, whose facts leave power out.
TEST(Linux, MachineInfoReadsTheRecordedFiles) {
  testutil::TempDir dir;
  const std::string d = dir.path();
  ASSERT_TRUE(base::WriteFileAtomic(d + "/meminfo",
                              "MemTotal: 8000000 kB\nMemAvailable: 2000000 kB\nSwapTotal: 1000 kB\nSwapFree: 250 kB\n"));
  ASSERT_TRUE(base::WriteFileAtomic(d + "/loadavg", "2.50 1.00 0.50 3/900 12345\n"));
  ASSERT_TRUE(base::MkdirAll(d + "/supply/BAT0", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(d + "/supply/BAT0/type", "Battery\n"));
  ASSERT_TRUE(base::WriteFileAtomic(d + "/supply/BAT0/capacity", "57\n"));
  ASSERT_TRUE(base::WriteFileAtomic(d + "/supply/BAT0/status", "Discharging\n"));
  // Has to come before `MachineInfo`: an earlier test may have filled the caches, and figures
  // still fresh would be served in place of these files.
  SetLinuxFilesForTest({.Meminfo = d + "/meminfo", .Loadavg = d + "/loadavg", .Supplies = d + "/supply"});
  Machine m = MachineInfo(Context::Background());
  EXPECT_GT(m.Cpus, 0);
  EXPECT_EQ(m.MemTotalKb, 8000000);
  EXPECT_EQ(m.MemAvailKb, 2000000);
  // 2000000 * 100 / 8000000 = 25, and the swap in use below is 1000 - 250 = 750.
  EXPECT_EQ(m.MemFreePct, 25);
  EXPECT_EQ(m.SwapUsedKb, 750);
  EXPECT_EQ(m.SwapTotalKb, 1000);
  EXPECT_DOUBLE_EQ(m.Load1, 2.5);
  EXPECT_EQ(m.Power, "battery");
  EXPECT_EQ(m.BatteryPct, 57);
  // The disk is the real root file system even here, so its figures can only be checked against
  // each other.
  EXPECT_GT(m.DiskTotalBytes, 0);
  EXPECT_GT(m.DiskFreeBytes, 0);
  EXPECT_LE(m.DiskFreeBytes, m.DiskTotalBytes);

  ASSERT_TRUE(base::MkdirAll(d + "/none", 0700));
  // Pointing at the files again also empties the caches; otherwise the battery read a moment ago
  // would still be served. The missing load file reads as empty text, hence a load of 0.
  SetLinuxFilesForTest({.Meminfo = d + "/meminfo", .Loadavg = d + "/missing", .Supplies = d + "/none"});
  m = MachineInfo(Context::Background());
  EXPECT_EQ(m.Power, "");
  EXPECT_EQ(m.BatteryPct, 0);
  EXPECT_DOUBLE_EQ(m.Load1, 0);
  const std::string j = base::Marshal(ToJSON(m));
  EXPECT_EQ(j.find("power"), std::string::npos) << j;
  EXPECT_NE(j.find("\"diskTotalBytes\":"), std::string::npos) << j;

  // A sample of this machine carries memory, swap and the disk of "/".
  LoadSample s = MeasureLoad(Context::Background(), kDataVolume);
  // 6000000 of 8000000 KiB of memory and 750 of 1000 KiB of swap are in use, each 75 percent.
  EXPECT_EQ(s.MemUsedPct, 75);
  EXPECT_EQ(s.SwapUsedPct, 75);
  ASSERT_TRUE(s.DiskUsedPct.has_value());
  ASSERT_TRUE(s.DiskFreeBytes.has_value());
  // Default paths again, so that later tests do not read from this test's folder.
  SetLinuxFilesForTest({});
}
#endif

// A ring of three, so the fourth accepted sample has to push out the oldest.
TEST(History, RingKeepsOneSampleAMinuteAndTheNewest) {
  History h(3, "");
  h.Add(at(60));
  h.Add(at(60));  // same minute
  h.Add(at(0));   // older
  h.Add(at(120));
  h.Add(at(180));
  h.Add(at(240));  // the ring is full: 60 goes
  EXPECT_EQ(h.Len(), 3u);
  // The bound is exclusive: the sample at 120 is still held but not returned.
  auto since = h.Since(base::Time::FromUnix(120));
  ASSERT_EQ(since.size(), 2u);
  EXPECT_EQ(since[0].At.Unix(), 180);
  EXPECT_EQ(since[1].At.Unix(), 240);
  EXPECT_TRUE(h.Since(base::Time::FromUnix(240)).empty());
}

// Unmeasured figures appear as null, whereas the processor count and the task count are left out
// altogether.
TEST(History, SampleJSONWritesNullForWhatWasNotMeasured) {
  LoadSample s{.At = base::Time::FromUnix(1800000000)};
  EXPECT_EQ(base::Marshal(ToJSON(s)),
            R"({"at":"2027-01-15T08:00:00Z","load1":null,"cpuPct":null,"memUsedPct":null,"swapUsedKb":null,)"
            R"("swapUsedPct":null,"diskUsedPct":null,"diskFreeBytes":null})");
  EXPECT_DOUBLE_EQ(round1(12.34), 12.3);
  EXPECT_DOUBLE_EQ(round1(12.35), 12.4);
  EXPECT_DOUBLE_EQ(round1(-1), 0);
}

// The clock is fixed, so the window is exact: 1441 minutes back is one minute too old for a ring
// of 1440. The samples are added oldest first, because `Add` drops one that is not later than the
// newest.
TEST(History, SaveAndLoadKeepOnlyTheLastDay) {
  testutil::TempDir dir;
  const std::string path = dir.sub("q/load-history.json");
  const base::Time now = base::Time::FromUnix(1800000000);
  {
    History h(1440, path, [&] { return now; });
    h.Add(at(now.Unix() - 1441 * 60));  // older than the ring's day
    h.Add(at(now.Unix() - 60));
    h.Add(at(now.Unix() + 60));  // in the future
    ASSERT_TRUE(h.Save());
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  History back(1440, path, [&] { return now; });
  ASSERT_TRUE(back.Load());
  // The zero time lies before all samples here, so this returns whatever was loaded.
  auto all = back.Since(base::Time{});
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].At.Unix(), now.Unix() - 60);
  EXPECT_EQ(all[0].Load1, 1.5);
  EXPECT_EQ(all[0].Cpus, 4);

  ASSERT_TRUE(base::WriteFileAtomic(path, R"({"format":2,"samples":[]})", 0600));
  auto r = History(10, path).Load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "stats: load history file has an unknown format");
  // The format is right but the sample's time is not, and one bad sample fails the load.
  ASSERT_TRUE(base::WriteFileAtomic(path, R"({"format":1,"samples":[{"at":"x"}]})", 0600));
  EXPECT_FALSE(History(10, path).Load());
  EXPECT_TRUE(History(10, dir.sub("missing.json")).Load());
}

TEST(History, RunSamplesAtOnceAndSavesAtTheEnd) {
  testutil::TempDir dir;
  const std::string path = dir.sub("h.json");
  History h(10, path);
  auto [ctx, cancel] = WithCancel(Context::Background());
  int n = 0;
  // `Run` blocks until its context ends, so the cancel has to come from another thread.
  std::jthread stop([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  h.Run(ctx, 1h, [&](const Context&) { return at(60 * ++n); });
  EXPECT_EQ(n, 1);
  EXPECT_EQ(h.Len(), 1u);
  // One sample is short of the five that trigger a save, so the file proves the save at the end.
  EXPECT_TRUE(base::Exists(path));
}

// The first warning comes at 5000 and the next only at 10000, so 9999 stays silent. Falling to
// 4000 resets the alarm, and 5000 warns again.
TEST(GoroutineAlarm, WarnsAtTheThresholdThenOnlyWhenDoubled) {
  GoroutineAlarm a;
  EXPECT_EQ(a.Check(4999), "");
  EXPECT_EQ(a.Check(5000),
            "runner: 5000 goroutines (warning threshold 5000), likely a leak; see /debug/pprof/goroutine?debug=1 on "
            "this machine, grouped by label g");
  EXPECT_EQ(a.Check(9999), "");
  EXPECT_NE(a.Check(10000), "");
  EXPECT_EQ(a.Check(4000), "");
  EXPECT_NE(a.Check(5000), "");
}

}  // namespace
}  // namespace qvl::stats
