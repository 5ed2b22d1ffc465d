// What the machine looks like right now, for the load statistics beside
// the terminal tabs: processors, memory, load, power, swap and the data
// volume's disk. The figures come from the machine's own commands
// (`sysctl`, `vm_stat`, `pmset`) and one file-system query; each command
// run is noted in the process's spawn counter. Parts are cached (load and
// memory 2 s, power 10 s, the memory total once it was read), so however
// many panels ask, the commands run rarely.
//
//   stats::Machine m = stats::MachineInfo(ctx);   // never fails
//   base::Json j = stats::ToJSON(m);
//
// A command that fails leaves its figures at zero; on a system without
// these commands only the processor count is known.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::stats {

// The volume whose disk figures the statistics give: on macOS the data
// volume, elsewhere the root file system.
#if defined(__APPLE__)
inline constexpr std::string_view kDataVolume = "/System/Volumes/Data";
#else
inline constexpr std::string_view kDataVolume = "/";
#endif

// The machine facts.
struct Machine {
  int Cpus = 0;
  int64_t MemTotalKb = 0;
  double Load1 = 0;
  std::string Power{};  // "ac" or "battery"; left out when empty
  int BatteryPct = 0;   // left out when 0
  double TempC = 0;     // no reading fills it; left out when 0
  int ThermalLimitPct = 0;
  int64_t MemAvailKb = 0;
  int MemFreePct = 0;
  int64_t SwapUsedKb = 0;
  int64_t SwapTotalKb = 0;
  int64_t CompressedKb = 0;
  int64_t DiskFreeBytes = 0;
  int64_t DiskTotalBytes = 0;
};

// The JSON of the facts, keys in the wire order; zero figures other than
// `cpus`, `memTotalKb` and `load1` are left out.
[[nodiscard]] base::Json ToJSON(const Machine& m);
// The facts as another machine's runner reports them (the keys of ToJSON;
// a missing one stays zero, one of the wrong type fails the whole report).
[[nodiscard]] Result<> FromJSON(const base::Json& v, Machine& m);

// The machine facts now, from the caches where they are fresh.
[[nodiscard]] Machine MachineInfo(const Context& ctx);

// Available and total bytes of the file system that holds `path`.
[[nodiscard]] Result<std::pair<int64_t, int64_t>> diskSpace(const std::string& path);

// ---- readers of the commands' output ----

// The power source and battery percent from `pmset -g batt`.
struct Battery {
  std::string Power;
  int Pct = 0;
};
[[nodiscard]] Battery parsePmsetBatt(std::string_view out);
// The CPU speed limit from `pmset -g therm`; 0 when none is given.
[[nodiscard]] int parsePmsetTherm(std::string_view out);
// Available (free, inactive and speculative) and compressed KiB from
// `vm_stat`; (0, 0) when nothing parses.
[[nodiscard]] std::pair<int64_t, int64_t> parseVMStat(std::string_view out);
// Used and total swap in KiB from `sysctl -n vm.swapusage`.
[[nodiscard]] std::pair<int64_t, int64_t> parseSwapusage(std::string_view out);
// The one-minute load from `sysctl -n vm.loadavg` ("{ 1.23 1.45 1.67 }").
[[nodiscard]] double parseLoadavg(std::string_view out);

// ---- Linux ----

// Memory and swap in KiB from the text of /proc/meminfo: the total, what
// can be had without swapping, and swap used and total.
struct LinuxMemory {
  int64_t TotalKb = 0;
  int64_t AvailKb = 0;
  int64_t SwapUsedKb = 0;
  int64_t SwapTotalKb = 0;
};
[[nodiscard]] LinuxMemory parseMeminfo(std::string_view meminfo);
// The power source and battery percent of the supplies in a folder laid
// out as /sys/class/power_supply; empty when it has no supply.
[[nodiscard]] Battery linuxBattery(const std::string& supply_dir);
// Where the Linux figures are read; the real files unless a test says.
struct LinuxFiles {
  std::string Meminfo = "/proc/meminfo";
  std::string Loadavg = "/proc/loadavg";
  std::string Supplies = "/sys/class/power_supply";
};
// Points the machine facts at other files (tests) and empties the caches,
// so that the next MachineInfo reads everything from them.
void SetLinuxFilesForTest(LinuxFiles files);

}  // namespace qvl::stats
