/*
 * Fills one `Machine` from cached readings: `MachineInfo` locks a process-wide cache, refreshes
 * the groups of figures that have aged out and copies the result into a new value. On macOS a
 * refresh runs system commands and passes their output to the parse functions; elsewhere it reads
 * system files through the health readers. The processor count and the disk figures bypass the
 * cache and are asked for on each call. The parsers keep no state and turn text they cannot use
 * into zero or empty figures, so a failed reading never becomes an error for the caller.
 */
#include "runner/internal/service/stats/machine.hpp"

#include "platform/base/json_fields.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/proc/proc.hpp"
#include "platform/base/files.hpp"
#include "runner/internal/service/health/snapshot.hpp"
#include "runner/internal/core/spawns/spawns.hpp"

namespace qvl::stats {

namespace {

using namespace std::chrono_literals;

#if defined(__APPLE__)
// What a command printed, or none when it could not run or failed.
std::optional<std::string> command(const Context& ctx, std::vector<std::string> argv) {
  // Noted before the run, because the next line moves `argv` away; a command that then fails is
  // counted too. `argv` must hold at least the program's name.
  spawns::Default().Note(argv.front());
  // `MachineInfo` calls this with the cache locked, so the timeout also bounds how long one
  // command can keep other callers waiting. The parsers look for English words and a decimal
  // point, which the fixed locale keeps stable.
  auto out = proc::Run(ctx, proc::Command{.argv = std::move(argv), .timeout = 5s, .max_output = 1 << 20, .fixed_locale = true});
  if (!out || out->exit_code != 0) return std::nullopt;
  return out->out;
}
#endif

// Reads the whole of `s` as a number: "1.5" passes, "1.5x" stops short of the end and gives none.
// `strtod` needs a terminated string, hence the copy, and leaves `errno` alone on success, hence
// the reset before it.
std::optional<double> floating(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string t(s);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || errno == ERANGE) return std::nullopt;
  return v;
}

// The readings all callers share, guarded by `mu`. Each group of figures has its own time stamp,
// and a zero stamp means it was never read. `memTotalKb` has no stamp: once above zero it is kept.
struct Cache {
  std::mutex mu;
  int64_t memTotalKb = 0;
  double load1 = 0;
  base::Time loadAt;
  Battery battery;
  int thermal = 0;
  base::Time vitalsAt;
  int64_t availKb = 0, compressedKb = 0, swapUsedKb = 0, swapTotalKb = 0;
  base::Time memAt;
  LinuxFiles files;
};

// The static is built on the first call, and the language makes that safe when several threads
// arrive at once.
Cache& cache() {
  static Cache c;
  return c;
}

#if !defined(__APPLE__)
// The text of a small system file; "" when it cannot be read. The kernel's
// files report no size, so they are read to their end within a budget.
std::string systemFile(const std::string& path) {
  auto text = base::ReadFileLimit(path, 1 << 16);
  return text ? *text : std::string();
}
#endif

// True for a reading never taken or at least `age` old, so with an age of 2 s a reading exactly 2
// s old is taken again.
bool stale(base::Time at, base::Time now, base::Duration age) { return at.IsZero() || now.Sub(at) >= age; }

}  // namespace

// One table serves both directions, so the key written and the key read cannot drift apart. The
// order of the entries is the order on the wire; moving one changes the JSON text.
constexpr auto kMachineFields = base::JsonFields(
    base::Key("cpus", &Machine::Cpus), base::Key("memTotalKb", &Machine::MemTotalKb),
    base::Key("load1", &Machine::Load1), base::OmitEmpty("power", &Machine::Power),
    base::OmitEmpty("batteryPct", &Machine::BatteryPct), base::OmitEmpty("tempC", &Machine::TempC),
    base::OmitEmpty("thermalLimitPct", &Machine::ThermalLimitPct), base::OmitEmpty("memAvailKb", &Machine::MemAvailKb),
    base::OmitEmpty("memFreePct", &Machine::MemFreePct), base::OmitEmpty("swapUsedKb", &Machine::SwapUsedKb),
    base::OmitEmpty("swapTotalKb", &Machine::SwapTotalKb), base::OmitEmpty("compressedKb", &Machine::CompressedKb),
    base::OmitEmpty("diskFreeBytes", &Machine::DiskFreeBytes),
    base::OmitEmpty("diskTotalBytes", &Machine::DiskTotalBytes));
base::Json ToJSON(const Machine& m) { return base::EncodeFields(m, kMachineFields); }
Result<> FromJSON(const base::Json& v, Machine& m) { return base::DecodeFields(v, m, "Machine", kMachineFields); }

// Takes the source from the "Now drawing from" line and the percent from a battery's line. With
// several batteries the last readable percent wins.
Battery parsePmsetBatt(std::string_view out) {
  Battery b;
  for (const auto& line : base::Split(out, "\n")) {
    if (line.find("Now drawing from") != std::string::npos) {
      if (line.find("'AC Power'") != std::string::npos) {
        b.Power = "ac";
      } else if (line.find("Battery Power") != std::string::npos) {
        b.Power = "battery";
      }
      continue;
    }
    // In "87%; discharging" the mark is found at the percent sign, and the walk back over digits
    // stops before the 8, leaving "87".
    size_t at = line.find("%;");
    if (at == std::string::npos || at == 0) continue;
    size_t from = at;
    while (from > 0 && line[from - 1] >= '0' && line[from - 1] <= '9') --from;
    if (auto v = base::ParseDecimal<int64_t>(std::string_view(line).substr(from, at - from)); v && *v <= INT32_MAX) {
      b.Pct = static_cast<int>(*v);
    }
  }
  return b;
}

// The first line with both the name and an equals sign decides the result; if its value does not
// parse, the answer is 0 and later lines are not tried.
int parsePmsetTherm(std::string_view out) {
  for (const auto& line : base::Split(out, "\n")) {
    if (line.find("CPU_Speed_Limit") == std::string::npos) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto v = base::ParseDecimal<int64_t>(base::TrimSpace(std::string_view(line).substr(eq + 1)));
    return v && *v >= INT32_MIN && *v <= INT32_MAX ? static_cast<int>(*v) : 0;
  }
  return 0;
}

// Counts are in pages and the page size stands in the heading. With pages of 16384 bytes, 10 free,
// 20 inactive and 2 speculative make 32 pages, or 512 KiB.
std::pair<int64_t, int64_t> parseVMStat(std::string_view out) {
  int64_t page = 4096;
  // 13 is the length of "page size of ". Without a usable size the count falls back to pages of
  // 4096 bytes.
  if (size_t at = out.find("page size of "); at != std::string_view::npos) {
    auto f = base::Fields(out.substr(at + 13));
    if (!f.empty()) {
      if (auto v = base::ParseDecimal<int64_t>(f[0]); v && *v > 0) page = *v;
    }
  }
  std::map<std::string, int64_t> values;
  for (const auto& line : base::Split(out, "\n")) {
    size_t colon = line.rfind(':');
    if (colon == std::string::npos) continue;
    std::string key = base::TrimSpace(std::string_view(line).substr(0, colon));
    std::string value = base::TrimSpace(std::string_view(line).substr(colon + 1));
    // The counts end in a dot, as in "10.", which has to go before the text can be read as a whole
    // number.
    if (!value.empty() && value.back() == '.') value = base::TrimSpace(std::string_view(value).substr(0, value.size() - 1));
    if (auto v = base::ParseDecimal<int64_t>(value)) values[key] = *v;
  }
  if (values.empty()) return {0, 0};
  auto get = [&](const char* k) {
    auto it = values.find(k);
    return it == values.end() ? int64_t{0} : it->second;
  };
  // Pages to KiB; a count no machine has (past int64 once scaled) reads
  // as nothing rather than wrapping round.
  auto kib = [&](std::initializer_list<const char*> keys) -> int64_t {
    int64_t pages = 0, bytes = 0;
    for (const char* k : keys) {
      if (__builtin_add_overflow(pages, get(k), &pages)) return 0;
    }
    if (__builtin_mul_overflow(page, pages, &bytes)) return 0;
    return bytes / 1024;
  };
  return {kib({"Pages free", "Pages inactive", "Pages speculative"}), kib({"Pages occupied by compressor"})};
}

// Finds each size by its name, so the order in the text does not matter. "used = 1024.50M" loses
// its M and becomes 1024.5 * 1024 = 1049088 KiB; a number without a suffix is taken as KiB.
std::pair<int64_t, int64_t> parseSwapusage(std::string_view out) {
  auto field = [&](std::string_view key) -> int64_t {
    std::string needle = std::string(key) + " = ";
    size_t at = out.find(needle);
    if (at == std::string_view::npos) return 0;
    auto f = base::Fields(out.substr(at + needle.size()));
    if (f.empty()) return 0;
    std::string v = f[0];
    double mult = 1;
    if (!v.empty() && (v.back() == 'G' || v.back() == 'M' || v.back() == 'K')) {
      mult = v.back() == 'G' ? 1048576 : v.back() == 'M' ? 1024 : 1;
      v.pop_back();
    }
    // `strtod` also accepts "nan" and "inf". The upper bound below is written as a negated "less
    // than" so that both are refused along with sizes that are too large.
    auto x = floating(v);
    // Past int64 the conversion is undefined: such a size reads as nothing.
    if (!x || *x < 0 || !(*x * mult < 9.2e18)) return 0;
    return static_cast<int64_t>(*x * mult);
  };
  return {field("used"), field("total")};
}

// Peels the braces off "{ 1.23 1.45 1.67 }" and reads the first figure, 1.23.
double parseLoadavg(std::string_view out) {
  std::string t = base::TrimSpace(out);
  while (!t.empty() && (t.front() == '{' || t.front() == '}')) t.erase(t.begin());
  while (!t.empty() && (t.back() == '{' || t.back() == '}')) t.pop_back();
  auto f = base::Fields(t);
  if (f.empty()) return 0;
  return floating(f[0]).value_or(0);
}

// The health reader works in bytes; dividing by 1024 brings its figures to the KiB used here.
LinuxMemory parseMeminfo(std::string_view meminfo) {
  const health::Memory m = health::ParseMeminfo(meminfo);
  return LinuxMemory{.TotalKb = static_cast<int64_t>(m.TotalBytes / 1024),
                     .AvailKb = static_cast<int64_t>(m.AvailableBytes / 1024),
                     .SwapUsedKb = static_cast<int64_t>(m.SwapUsedBytes / 1024),
                     .SwapTotalKb = static_cast<int64_t>(m.SwapTotalBytes / 1024)};
}

Battery linuxBattery(const std::string& supply_dir) {
  // No thermal folder: the facts carry no temperature.
  auto power = health::LinuxPower(supply_dir, "");
  if (!power) return {};
  Battery b;
  b.Power = power->OnAC ? "ac" : "battery";
  // A machine on mains power without a battery still gets its source, with the percent left at 0.
  if (power->Battery) b.Pct = power->Battery->Percent;
  return b;
}

// Takes the same lock as `MachineInfo`, so no reading sees half of the new paths. Zero stamps make
// each group stale, and a zero total forces the memory file to be read again.
void SetLinuxFilesForTest(LinuxFiles files) {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  c.files = std::move(files);
  c.memTotalKb = 0;
  c.loadAt = c.vitalsAt = c.memAt = base::Time{};
}

Result<std::pair<int64_t, int64_t>> diskSpace(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Fail(ErrnoError("statfs", path, errno));
  // `statvfs` counts blocks in units of `f_frsize`; `f_bsize` stands in when that is 0. `f_bavail`
  // leaves out the blocks reserved for the superuser, so free and used need not add up to the
  // total.
  const auto block = static_cast<int64_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
  return std::make_pair(static_cast<int64_t>(st.f_bavail) * block, static_cast<int64_t>(st.f_blocks) * block);
}

// The lock is held through the refresh: callers that arrive together wait for one set of readings
// and then find it fresh.
Machine MachineInfo(const Context& ctx) {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  const base::Time now = base::Time::Now();
  Machine m;
  m.Cpus = static_cast<int>(std::thread::hardware_concurrency());
#if defined(__APPLE__)
  // A failed read leaves the total at 0, so the next call tries again.
  if (c.memTotalKb == 0) {
    if (auto out = command(ctx, {"sysctl", "-n", "hw.memsize"})) {
      if (auto v = base::ParseDecimal<int64_t>(base::TrimSpace(*out)); v && *v > 0) c.memTotalKb = *v / 1024;
    }
  }
  // The stamp is set even when the command failed, which keeps a broken command from being run on
  // each call.
  if (stale(c.loadAt, now, 2s)) {
    auto out = command(ctx, {"sysctl", "-n", "vm.loadavg"});
    c.load1 = out ? parseLoadavg(*out) : 0;
    c.loadAt = now;
  }
  // Cleared before the commands run, so a failure shows as no reading instead of an old one.
  if (stale(c.vitalsAt, now, 10s)) {
    c.battery = {};
    c.thermal = 0;
    if (auto out = command(ctx, {"pmset", "-g", "batt"})) c.battery = parsePmsetBatt(*out);
    if (auto out = command(ctx, {"pmset", "-g", "therm"})) c.thermal = parsePmsetTherm(*out);
    c.vitalsAt = now;
  }
  if (stale(c.memAt, now, 2s)) {
    c.availKb = c.compressedKb = c.swapUsedKb = c.swapTotalKb = 0;
    if (auto out = command(ctx, {"vm_stat"})) std::tie(c.availKb, c.compressedKb) = parseVMStat(*out);
    if (auto out = command(ctx, {"sysctl", "-n", "vm.swapusage"})) {
      std::tie(c.swapUsedKb, c.swapTotalKb) = parseSwapusage(*out);
    }
    c.memAt = now;
  }
#else
  (void)ctx;
  // Linux keeps these figures in files, read without a child process.
  if (stale(c.loadAt, now, 2s)) {
    c.load1 = health::ParseLoadavg(systemFile(c.files.Loadavg)).One;
    c.loadAt = now;
  }
  if (stale(c.vitalsAt, now, 10s)) {
    c.battery = linuxBattery(c.files.Supplies);
    c.thermal = 0;
    c.vitalsAt = now;
  }
  // While the total is still 0 the file is read on each call, whatever the age of the other memory
  // figures.
  if (c.memTotalKb == 0 || stale(c.memAt, now, 2s)) {
    const LinuxMemory mem = parseMeminfo(systemFile(c.files.Meminfo));
    if (c.memTotalKb == 0) c.memTotalKb = mem.TotalKb;
    c.availKb = mem.AvailKb;
    c.compressedKb = 0;
    c.swapUsedKb = mem.SwapUsedKb;
    c.swapTotalKb = mem.SwapTotalKb;
    c.memAt = now;
  }
#endif
  m.MemTotalKb = c.memTotalKb;
  m.Load1 = c.load1;
  m.Power = c.battery.Power;
  m.BatteryPct = c.battery.Pct;
  m.ThermalLimitPct = c.thermal;
  m.MemAvailKb = c.availKb;
  m.CompressedKb = c.compressedKb;
  m.SwapUsedKb = c.swapUsedKb;
  m.SwapTotalKb = c.swapTotalKb;
  // The check keeps the division from a zero total. 2000000 KiB available of 8000000 gives 25;
  // fractions are cut off and the result is capped at 100.
  if (m.MemTotalKb > 0 && m.MemAvailKb > 0) {
    m.MemFreePct = static_cast<int>(std::min<int64_t>(100, m.MemAvailKb * 100 / m.MemTotalKb));
  }
  // On failure both disk figures stay at 0 and the other facts are still returned.
  if (auto disk = diskSpace(std::string(kDataVolume))) std::tie(m.DiskFreeBytes, m.DiskTotalBytes) = *disk;
  return m;
}

}  // namespace qvl::stats
