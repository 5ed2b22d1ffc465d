/*
 * Checks the health readings mostly with made-up input: literal command output, a fake command
 * runner, a fake file-system table and small folder trees in temporary directories. Most tests
 * therefore give the same result on any host. Two tests touch the real machine, one through the
 * real file-system statistic and one through the full `Read`, and they assert only what must hold
 * anywhere on Linux. The tests share no mutable state; those that write files or change the
 * environment do so through scoped helpers local to the test. The last one replays saved fuzz
 * inputs through an entry point defined elsewhere.
 */
#include "runner/internal/service/health/snapshot.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"

// C linkage keeps the symbol unmangled, so this declaration matches the fuzz target's definition
// at link time; the test binary must be linked with the object that defines it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::health {
namespace {

// The 64-bit operand matters: products such as 60 * kGiB do not fit in 32 bits.
constexpr uint64_t kGiB = uint64_t{1} << 30;

// Takes whole seconds since the epoch and scales them to nanoseconds in int64_t, which holds up to
// about 9.2 billion seconds; the values used here are far below that.
base::Time At(int64_t unix) { return base::Time::FromUnixNano(unix * 1000000000); }

// Every parser of other programs' output against fixed texts, one row each:
// what the row's parser gives, printed, and what it must be.
TEST(Parsers, FixedTexts) {
  // Both sides are strings so that parsers with different result types can share one table. `got`
  // is computed while the array is being built, so every parser has run before the first
  // comparison.
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // fmt prints a double in its shortest exact form, so 0.52 gives "0.52" and a zero gives "0",
  // without trailing digits.
  auto load = [](const Load& l) { return fmt::format("{} {} {}", l.One, l.Five, l.Fifteen); };
  auto mem = [](const Memory& m) { return fmt::format("{} {} {}", m.TotalBytes, m.AvailableBytes, m.UsedBytes); };
  // Cycle count and health are not printed, since this text does not supply them; the DarwinPower
  // test covers the merge with ioreg.
  auto batt = [](std::pair<bool, std::optional<Battery>> b) {
    if (!b.second) return fmt::format("ac={} none", b.first);
    return fmt::format("ac={} {}% charging={}", b.first, b.second->Percent, b.second->Charging);
  };
  auto therm = [](const std::optional<Thermal>& t) {
    return t ? fmt::format("{} {}", t->State, t->SpeedLimitPct) : std::string("none");
  };
  auto sleep = [](const std::optional<Sleep>& s) {
    return s ? fmt::format("sys={} disp={} off={} low={} by={}", s->SystemMinutes, s->DisplayMinutes, s->Disabled,
                           s->LowPowerMode, s->PreventedBy)
             : std::string("none");
  };
  auto swap = [](std::pair<uint64_t, uint64_t> p) { return fmt::format("{} {}", p.first, p.second); };
  auto pair = [](std::pair<int, int> p) { return fmt::format("{} {}", p.first, p.second); };

  // Free, inactive, speculative and purgeable pages count as available: 100 + 50 + 10 + 0 = 160
  // pages of 16384 bytes, or 2621440. The large active count is there to show up at once if it
  // were added by mistake. The page size comes from the heading line; the row without a heading
  // expects 4096 bytes a page.
  const std::string vmstat =
      "Mach Virtual Memory Statistics: (page size of 16384 bytes)\n"
      "Pages free:                                 100.\n"
      "Pages active:                            999999.\n"
      "Pages inactive:                              50.\n"
      "Pages speculative:                           10.\n"
      "Pages purgeable:                              0.\n"
      "\"Translation faults\":                 123456789.\n";
  // Two rules in one text: the first CycleCount wins (300, not 999), and health is capped, since
  // 5200 of 5000 would be 104 percent and must read 100.
  const std::string ioreg =
      "    \"DesignCapacity\" = 5000\n"
      "    \"AppleRawMaxCapacity\" = 5200\n"
      "    \"CycleCount\" = 300\n"
      "    \"CycleCount\" = 999\n"
      "    \"BatteryData\" = {\"x\"=1}\n";
  // Rows worth knowing before changing a parser: a MaxCapacity of 95 beside a design of 5000 is a
  // percentage, not a capacity, so health stays 0 instead of becoming 1. "not charging" must not
  // match as "charging", while "finishing charge" does count as charging. A boot time in the
  // future gives 0, never a negative uptime. A meminfo without MemAvailable falls back to free +
  // buffers + cached: 10 + 5 + 20 = 35 kB, or 35840 bytes.
  const Case cases[] = {
      {"loadavg", load(ParseLoadavg("0.52 0.58 0.59 1/1234 5678\n")), "0.52 0.58 0.59"},
      {"loadavg short", load(ParseLoadavg("0.52 0.58")), "0 0 0"},
      {"loadavg bad field", load(ParseLoadavg("x 1.5 2")), "0 1.5 2"},
      {"darwin load", load(ParseDarwinLoad("{ 1.23 1.45 1.67 }\n")), "1.23 1.45 1.67"},
      {"vm_stat 16k pages", mem(ParseVMStat(vmstat, kGiB)), "1073741824 2621440 1071120384"},
      {"vm_stat default page", mem(ParseVMStat("Pages free: 10.\n", kGiB)), "1073741824 40960 1073700864"},
      {"vm_stat capped at total", mem(ParseVMStat("Pages free: 1000000.\n", 4096)), "4096 4096 0"},
      {"swap", swap(ParseSwapUsage("total = 2048.00M  used = 512.25M  free = 1535.75M  (encrypted)")),
       "2147483648 537133056"},
      {"swap gigabytes", swap(ParseSwapUsage("total = 1.50G  used = -1M")), "1610612736 0"},
      {"swap none", swap(ParseSwapUsage("")), "0 0"},
      {"boottime", std::to_string(ParseBoottime("{ sec = 1700000000, usec = 12 } Tue Nov 14", At(1700090061))),
       "90061"},
      {"boottime future", std::to_string(ParseBoottime("{ sec = 1800000000, usec = 0 }", At(1700000000))), "0"},
      {"boottime missing", std::to_string(ParseBoottime("{ nothing }", At(1700000000))), "0"},
      {"pmset batt discharging",
       batt(ParsePmsetBatt("Now drawing from 'Battery Power'\n -InternalBattery-0 (id=4653155)\t85%; discharging; "
                           "4:20 remaining present: true\n")),
       "ac=false 85% charging=false"},
      {"pmset batt not charging",
       batt(ParsePmsetBatt("Now drawing from 'AC Power'\n -InternalBattery-0 (id=1)\t100%; AC attached; not "
                           "charging present: true\n")),
       "ac=true 100% charging=false"},
      {"pmset batt charging",
       batt(ParsePmsetBatt("Now drawing from 'AC Power'\n -InternalBattery-0 (id=1)\t40%; charging; 1:00\n")),
       "ac=true 40% charging=true"},
      {"pmset batt bad percent then good",
       batt(ParsePmsetBatt(" -InternalBattery-0 x%; charging\n -InternalBattery-1 7%; finishing charge\n")),
       "ac=false 7% charging=true"},
      {"pmset no battery", batt(ParsePmsetBatt("Now drawing from 'AC Power'\n")), "ac=true none"},
      {"ioreg raw max", pair(ParseIORegBattery(ioreg)), "300 100"},
      {"ioreg percent max", pair(ParseIORegBattery("\"DesignCapacity\" = 5000\n\"MaxCapacity\" = 95\n")), "0 0"},
      {"ioreg max capacity", pair(ParseIORegBattery("\"DesignCapacity\" = 5000\n\"MaxCapacity\" = 4400\n")),
       "0 88"},
      {"therm throttled", therm(ParsePmsetTherm("CPU Power notify\n\tCPU_Scheduler_Limit \t= 100\n\tCPU_Speed_Limit \t= 70\n")),
       "throttled 70"},
      {"therm full speed", therm(ParsePmsetTherm("CPU_Speed_Limit = 100\n")), "nominal 100"},
      {"therm no warning", therm(ParsePmsetTherm("Note: No thermal warning level has been recorded\n")), "nominal 0"},
      {"therm nothing", therm(ParsePmsetTherm("something else")), "none"},
      {"pmset settings",
       sleep(ParsePmsetSettings("System-wide power settings:\nCurrently in use:\n standby 1\n sleep 1 (sleep "
                                "prevented by coreaudiod, powerd)\n displaysleep 10\n lowpowermode 1\n")),
       "sys=1 disp=10 off=false low=true by=coreaudiod, powerd"},
      {"pmset sleep disabled", sleep(ParsePmsetSettings(" SleepDisabled\t\t1\n sleep 0\n")),
       "sys=0 disp=0 off=true low=false by="},
      {"pmset no sleep keys", sleep(ParsePmsetSettings(" standby 1\n hibernatemode 3\n")), "none"},
      {"meminfo",
       mem(ParseMeminfo("MemTotal:       16384000 kB\nMemFree:  1000 kB\nMemAvailable:    8192000 kB\n")),
       "16777216000 8388608000 8388608000"},
      {"meminfo old kernel",
       mem(ParseMeminfo("MemTotal: 100 kB\nMemFree: 10 kB\nBuffers: 5 kB\nCached: 20 kB\n")), "102400 35840 66560"},
      {"proc uptime", std::to_string(ParseProcUptime("90061.52 12345.00\n")), "90061"},
      {"proc uptime garbage", std::to_string(ParseProcUptime("nan")), "0"},
  };
  // EXPECT rather than ASSERT, so one run reports every failing row, and the name tells which one
  // it was.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The kernel gives free swap, not used swap, so used is derived: 2048 - 1024 = 1024 kB, then
// scaled to bytes.
TEST(Parsers, MeminfoSwap) {
  const Memory m = ParseMeminfo("MemTotal: 100 kB\nMemAvailable: 50 kB\nSwapTotal: 2048 kB\nSwapFree: 1024 kB\n");
  EXPECT_EQ(m.SwapTotalBytes, 2048u * 1024);
  EXPECT_EQ(m.SwapUsedBytes, 1024u * 1024);
}

// Mains power alone is enough for a record. The last check shows that texts holding only blanks or
// a newline count as empty, so they yield no record instead of one claiming battery power.
TEST(DarwinPower, DesktopOnMainsHasNoBattery) {
  auto p = DarwinPower("Now drawing from 'AC Power'\n", "", "", "");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->OnAC);
  EXPECT_FALSE(p->Battery);
  EXPECT_FALSE(DarwinPower(" ", "\n", "", ""));
}

// The percentage comes from the pmset text, while cycles and health come from ioreg: 4400 / 5000 =
// 88 percent. The arguments are four strings in a fixed order, so swapping two of them would still
// compile.
TEST(DarwinPower, BatteryGetsCyclesAndHealthFromIOReg) {
  auto p = DarwinPower(" -InternalBattery-0 (id=1)\t40%; discharging; 2:00\n",
                       "\"CycleCount\" = 300\n\"DesignCapacity\" = 5000\n\"AppleRawMaxCapacity\" = 4400\n",
                       "No thermal warning level has been recorded", " sleep 10\n displaysleep 5\n");
  ASSERT_TRUE(p && p->Battery && p->Thermal && p->Sleep);
  EXPECT_FALSE(p->OnAC);
  EXPECT_EQ(p->Battery->CycleCount, 300);
  EXPECT_EQ(p->Battery->HealthPct, 88);
  EXPECT_EQ(p->Thermal->State, "nominal");
  EXPECT_EQ(p->Sleep->SystemMinutes, 10);
}

// Replaces the real commands with canned answers keyed by the full command line, so a changed
// program name or argument falls through to the failure branch and breaks an expectation below.
TEST(DarwinSystem, ReadsThroughTheRunner) {
  std::vector<std::string> asked;
  CommandRunner run = [&](const std::string& prog, const std::vector<std::string>& args) -> std::optional<std::string> {
    std::string key = prog;
    for (const auto& a : args) key += " " + a;
    // Records each call, so the count at the end catches an extra or repeated command.
    asked.push_back(key);
    if (key == "sysctl -n vm.loadavg") return "{ 2.00 1.00 0.50 }";
    if (key == "sysctl -n hw.memsize") return "1073741824\n";
    if (key == "vm_stat") return std::nullopt;  // failed: the total stands alone
    if (key == "sysctl -n vm.swapusage") return "total = 1024.00M  used = 0.00M";
    if (key == "sysctl -n kern.boottime") return "{ sec = 1000, usec = 0 }";
    return std::nullopt;
  };
  Snapshot s;
  ReadDarwinSystem(s, run, At(4600));
  EXPECT_EQ(s.Load.One, 2.0);
  EXPECT_EQ(s.Memory.TotalBytes, kGiB);
  // With vm_stat failed, the total from hw.memsize is kept and available stays at its default of
  // 0.
  EXPECT_EQ(s.Memory.AvailableBytes, 0u);
  EXPECT_EQ(s.Memory.SwapTotalBytes, 1024u << 20);
  // Uptime is the `now` passed in minus the boot second: 4600 - 1000 = 3600. The real clock plays
  // no part.
  EXPECT_EQ(s.UptimeSeconds, 3600);
  EXPECT_EQ(asked.size(), 5u);
}

// A power-supply folder laid out as the kernel's, in a temporary folder.
TEST(LinuxPower, ReadsSuppliesAndThermalZones) {
  testutil::TempDir dir("health-power-");
  const std::string supply = dir.path() + "/power_supply", thermal = dir.path() + "/thermal";
  // ASSERT_TRUE needs a function returning void, which this lambda is; a failed write ends the
  // lambda, not the test.
  auto put = [](const std::string& path, std::string_view text) {
    ASSERT_TRUE(testutil::WriteFixture(path, text));
  };
  // Must run before the first `put`, while neither folder has any content.
  EXPECT_FALSE(LinuxPower(supply, thermal)) << "no supplies: no power record";

  put(supply + "/AC/type", "Mains\n");
  put(supply + "/AC/online", "0\n");
  put(supply + "/BAT0/type", "Battery\n");
  put(supply + "/BAT0/capacity", "40\n");
  put(supply + "/BAT0/status", "Discharging\n");
  put(supply + "/BAT0/cycle_count", "300\n");
  put(supply + "/BAT0/energy_full", "44000000\n");
  put(supply + "/BAT0/energy_full_design", "50000000\n");
  put(thermal + "/thermal_zone0/temp", "48000\n");
  put(thermal + "/thermal_zone1/temp", "61500\n");
  // Hotter than both zones on purpose: only thermal_zone folders may count, so the maximum must be
  // 61500 millidegrees, or 61.5 C, and not 99.
  put(thermal + "/cooling_device0/temp", "99000\n");
  auto p = LinuxPower(supply, thermal);
  ASSERT_TRUE(p && p->Battery && p->Thermal);
  EXPECT_FALSE(p->OnAC);
  EXPECT_EQ(p->Battery->Percent, 40);
  EXPECT_FALSE(p->Battery->Charging);
  EXPECT_EQ(p->Battery->CycleCount, 300);
  EXPECT_EQ(p->Battery->HealthPct, 88);
  EXPECT_DOUBLE_EQ(p->Thermal->HottestC, 61.5);

  // Rewrites two files in the same tree and reads again, so the result must follow the files and
  // not an earlier reading.
  put(supply + "/AC/online", "1\n");
  put(supply + "/BAT0/status", "Charging\n");
  p = LinuxPower(supply, thermal);
  ASSERT_TRUE(p && p->Battery);
  EXPECT_TRUE(p->OnAC);
  EXPECT_TRUE(p->Battery->Charging);
}

// File systems are told apart by their device: two volumes of exactly the
// same size are two mounts, and the data folder on the root's device is
// the root with the role "data".
TEST(Mounts, ToldApartByDeviceNotBySize) {
  // Builds a statistic function from a table. The inner lambda holds its own copy of the table, so
  // the temporary maps passed below may go away; a path not in the table fails like a file system
  // that cannot be read.
  auto fake = [](std::map<std::string, FsStat> table) -> StatFunc {
    return [table](const std::string& p) -> Result<FsStat> {
      auto it = table.find(p);
      if (it == table.end()) return Fail(Error("no such file system"));
      return it->second;
    };
  };
  // 1000 blocks of 4096 bytes make 4096000 in total; 250 available make 1024000 free, which leaves
  // 75 percent used.
  const FsStat same_size{.Device = 1, .BlockSize = 4096, .Blocks = 1000, .Available = 250};
  // Only the device differs, so a comparison by size would wrongly merge the two.
  FsStat other = same_size;
  other.Device = 2;

  auto two = ReadMounts("/srv/enc", fake({{"/", same_size}, {"/srv/enc", other}}));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].Path, "/");
  EXPECT_EQ(two[1].Path, "/srv/enc");
  EXPECT_EQ(two[0].TotalBytes, 4096000u);
  EXPECT_EQ(two[0].FreeBytes, 1024000u);
  EXPECT_DOUBLE_EQ(two[0].UsedPct, 75);

  auto one = ReadMounts("/home/me/.quorvel", fake({{"/", same_size}, {"/home/me/.quorvel", same_size}}));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Role, "data");
  // Describe assigns roles again from the paths; "/" is the longest mount holding the data folder
  // here, so the role survives.
  EXPECT_EQ(Describe(one, "/home/me/.quorvel", {})[0].Role, "data");

  EXPECT_EQ(ReadMounts("/gone", fake({{"/", same_size}})).size(), 1u) << "a failed statistic is skipped";
  EXPECT_EQ(ReadMounts("/", fake({{"/", same_size}})).size(), 1u) << "a repeated path is skipped";
  EXPECT_EQ(ReadMounts("", fake({{"/", same_size}})).size(), 1u);
}

// Uses the real statistic. The temporary folder may lie on the root's file system or on its own,
// so the test does not fix the number of mounts; in both cases "/" sorts first and some mount must
// hold the data.
TEST(Mounts, RealRootAndDataFolder) {
  testutil::TempDir dir("health-mounts-");
  auto mounts = Describe(ReadMounts(dir.path()), dir.path(), {});
  ASSERT_FALSE(mounts.empty());
  EXPECT_EQ(mounts[0].Path, "/");
  EXPECT_GT(mounts[0].TotalBytes, 0u);
  bool data = false;
  for (const Mount& m : mounts) data = data || m.Role == "data";
  EXPECT_TRUE(data);
}

// The mounts go in out of order to show the sorting. The image lies under /var/lib, which only "/"
// holds, so the note lands there and the encrypted volume keeps the role "data".
TEST(Describe, ImageOnTheRootAndTheEncryptedVolume) {
  std::vector<Mount> mounts(2);
  mounts[0].Path = "/srv/enc";
  mounts[1].Path = "/";
  auto got = Describe(mounts, "/srv/enc", {{"/var/lib/quorvel-crypt.img", 60 * kGiB}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Path, "/");
  EXPECT_EQ(got[0].Role, "image");
  // The note is compared whole, including the size as people read it, so rewording it means
  // changing this line too.
  EXPECT_EQ(got[0].Note, "место занято образом тома /var/lib/quorvel-crypt.img (60.0 GB); данные внутри него");
  EXPECT_EQ(got[1].Path, "/srv/enc");
  EXPECT_EQ(got[1].Role, "data");
  EXPECT_TRUE(got[1].Note.empty());

  // 49 GiB is under the 50 GiB threshold, so the same file no longer turns the root into an image
  // mount.
  auto small = Describe(mounts, "/srv/enc", {{"/var/lib/quorvel-crypt.img", 49 * kGiB}});
  EXPECT_EQ(small[0].Role, "root");
  EXPECT_EQ(Describe(mounts, "", {})[1].Role, "root") << "no data folder, no data mount";
  // "/srv/encx" and "/srv/enc/x" share leading characters but not a folder, so matching must stop
  // at a path separator.
  EXPECT_EQ(Describe({Mount{"/srv/encx", 0, 0, 0, "", ""}}, "/srv/enc/x", {})[0].Role, "root") << "a sibling is not a parent";
}

// Goes through the cases that give none in turn: empty path, absent file, broken JSON, and a file
// with a source but no amounts. A source alone is not a promise.
TEST(Declared, ReadsAPromiseOrNone) {
  testutil::TempDir dir("health-declared-");
  const std::string path = dir.path() + "/declared.json";
  EXPECT_FALSE(ReadDeclared(""));
  EXPECT_FALSE(ReadDeclared(path));
  ASSERT_TRUE(base::WriteFileAtomic(path, "{not json", 0600));
  EXPECT_FALSE(ReadDeclared(path));
  ASSERT_TRUE(base::WriteFileAtomic(path, R"({"source":"host"})", 0600));
  EXPECT_FALSE(ReadDeclared(path)) << "nothing promised";
  ASSERT_TRUE(base::WriteFileAtomic(path, R"({"cores":16,"memoryBytes":34359738368,"source":"Hetzner CX"})", 0600));
  // The "/./" names the same file in a form that is not normalised, and it must still be read.
  auto d = ReadDeclared(dir.path() + "/./declared.json");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Cores, 16);
  EXPECT_EQ(d->MemoryBytes, 32 * kGiB);
  EXPECT_EQ(d->Source, "Hetzner CX");
}

// Steps are of 1024, so 1536 is 1.5 KB. PB is the last unit: 2^60 stays 1024.0 PB instead of
// moving on to a larger one.
TEST(Human, Sizes) {
  EXPECT_EQ(Human(0), "0 B");
  EXPECT_EQ(Human(1023), "1023 B");
  EXPECT_EQ(Human(1536), "1.5 KB");
  EXPECT_EQ(Human(uint64_t{1} << 50), "1.0 PB");
  EXPECT_EQ(Human(uint64_t{1} << 60), "1024.0 PB");
}

// Compares the whole text, which pins key order, indentation and escaping. Swap, declared and
// power are missing because they are zero or absent, whereas an empty mount list is still written
// as [].
TEST(Snapshot, JSONLeavesOutWhatIsAbsentAndReadsBack) {
  Snapshot s;
  s.At = At(1700000000);
  s.Host = "box<&>";
  s.OS = "linux";
  s.Load = {.One = 0.5, .Five = 1, .Fifteen = 2, .Cores = 8};
  s.Memory = {.TotalBytes = 100, .AvailableBytes = 40, .UsedBytes = 60};
  const std::string bare = MarshalSnapshot(s);
  EXPECT_EQ(bare,
            "{\n"
            "  \"at\": \"2023-11-14T22:13:20Z\",\n"
            "  \"host\": \"box\\u003c\\u0026\\u003e\",\n"
            "  \"os\": \"linux\",\n"
            "  \"uptimeSeconds\": 0,\n"
            "  \"load\": {\n"
            "    \"one\": 0.5,\n"
            "    \"five\": 1,\n"
            "    \"fifteen\": 2,\n"
            "    \"cores\": 8\n"
            "  },\n"
            "  \"memory\": {\n"
            "    \"totalBytes\": 100,\n"
            "    \"availableBytes\": 40,\n"
            "    \"usedBytes\": 60\n"
            "  },\n"
            "  \"mounts\": []\n"
            "}");
  // Sets the optional parts for the way back; the zero cycle count and health are left out of the
  // JSON and must not stop the decoding.
  s.Power = Power{true, Battery{5, false, 0, 0}, std::nullopt, std::nullopt};
  s.Mounts.push_back(Mount{"/", 1, 0, 100, "root", ""});
  auto back = ParseSnapshot(MarshalSnapshot(s));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Host, "box<&>");
  EXPECT_EQ(back->At.UnixNano(), s.At.UnixNano());
  ASSERT_TRUE(back->Power && back->Power->Battery);
  EXPECT_EQ(back->Power->Battery->Percent, 5);
  EXPECT_FALSE(back->Declared);
  EXPECT_EQ(back->Mounts.size(), 1u);
  // A string where an object belongs is an error, not a load of zeros.
  EXPECT_FALSE(ParseSnapshot(R"({"load":"high"})"));
}

// The snapshot of this machine is true to the machine: what the kernel
// says of memory and processors.
TEST(Read, TellsTheTruthHere) {
  // A fresh home keeps a declared.json of the user running the test out of the reading, which the
  // last expectation relies on. Both guards must outlive the call to Read.
  testutil::TempHome home("health-read-");
  testutil::ScopedEnv data("QUORVEL_DATA", home.path());
  const Snapshot s = Read();
  EXPECT_EQ(s.OS, "linux");
  EXPECT_FALSE(s.Host.empty());
  EXPECT_GT(s.UptimeSeconds, 0);
  EXPECT_GE(s.Load.Cores, 1);
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  // /proc/meminfo counts in kB, so the sysconf product is rounded down to a whole kB before the
  // exact comparison.
  EXPECT_EQ(s.Memory.TotalBytes, static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) / 1024 * 1024);
  EXPECT_LE(s.Memory.AvailableBytes, s.Memory.TotalBytes);
  EXPECT_EQ(s.Memory.UsedBytes, s.Memory.TotalBytes - s.Memory.AvailableBytes);
  ASSERT_FALSE(s.Mounts.empty());
  EXPECT_EQ(s.Mounts[0].Path, "/");
  EXPECT_FALSE(s.Declared);
}

TEST(Health, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/health", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::health
