// One snapshot of this machine's health: host, uptime, load, memory and
// swap, the space where the data lives, the capacity the hosting provider
// promised, and power.
//
//   qvl::health::Snapshot s = qvl::health::Read();
//   std::string json = qvl::health::MarshalSnapshot(s);
//
// `Read` never fails: a reading that cannot be had leaves its fields at zero
// or absent. On Linux the readings come from /proc, statvfs, sysconf and
// /sys/class/power_supply; on macOS from sysctl, vm_stat, pmset and ioreg,
// through the parsers below, which are pure functions of those programs'
// output so that they can be exercised alone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::health {

// The load averages and the processors the process may use.
struct Load {
  double One = 0;
  double Five = 0;
  double Fifteen = 0;
  int Cores = 0;
};

// Physical memory and swap, in bytes.
struct Memory {
  uint64_t TotalBytes = 0;
  uint64_t AvailableBytes = 0;  // can be had without swapping
  uint64_t UsedBytes = 0;       // total minus available
  uint64_t SwapTotalBytes = 0;  // left out of JSON when 0
  uint64_t SwapUsedBytes = 0;   // left out of JSON when 0
};

// One file system where data lives.
struct Mount {
  std::string Path;  // "/" or the data folder
  uint64_t TotalBytes = 0;
  uint64_t FreeBytes = 0;  // available to ordinary users
  double UsedPct = 0;
  std::string Role;  // "root", "data" or "image"
  std::string Note;  // why the role is "image"; left out when empty
};

// The capacity the hosting provider promised, as a person wrote it down in
// ~/.quorvel/declared.json.
struct Declared {
  int Cores = 0;
  uint64_t MemoryBytes = 0;
  uint64_t DiskBytes = 0;
  std::string Source;  // the provider or plan
};

// The battery of a portable machine.
struct Battery {
  int Percent = 0;
  bool Charging = false;
  int CycleCount = 0;  // left out when 0
  int HealthPct = 0;   // full capacity as percent of design, at most 100; left out when 0
};

// Heat and the processor's speed limit.
struct Thermal {
  std::string State;  // "nominal" or "throttled"; left out when empty
  int SpeedLimitPct = 0;
  double HottestC = 0;
};

// When the machine and its display go to sleep.
struct Sleep {
  int SystemMinutes = 0;   // 0 = never
  int DisplayMinutes = 0;  // 0 = never
  bool Disabled = false;
  bool LowPowerMode = false;
  std::string PreventedBy;  // the processes that keep the system awake
};

// Power: mains or battery, heat, sleep settings.
struct Power {
  bool OnAC = false;
  std::optional<health::Battery> Battery;
  std::optional<health::Thermal> Thermal;
  std::optional<health::Sleep> Sleep;
};

// The health of one machine at one moment.
struct Snapshot {
  base::Time At;  // UTC
  std::string Host;
  std::string OS;
  int64_t UptimeSeconds = 0;
  health::Load Load;
  health::Memory Memory;
  std::vector<Mount> Mounts;  // sorted by path
  std::optional<health::Declared> Declared;
  std::optional<health::Power> Power;
};

// Takes one snapshot of this machine. Never fails.
[[nodiscard]] Snapshot Read();

// The JSON of a snapshot, with the keys of the wire format, as a value.
[[nodiscard]] base::Json ToJSON(const Snapshot& s);

// Decodes a snapshot another machine sent (the fleet view), or the error.
[[nodiscard]] Result<Snapshot> ParseSnapshot(std::string_view json);

// The snapshot as one JSON document indented by two blanks per level, with
// <, > and & escaped, without a trailing newline.
[[nodiscard]] std::string MarshalSnapshot(const Snapshot& s);

// --- parsers of command output (pure functions) ---

// Three load averages from "0.52 0.58 0.59 ..." (/proc/loadavg); fewer than
// three fields give zeros, a field that does not read gives 0.
[[nodiscard]] Load ParseLoadavg(std::string_view text);
// The same from `sysctl -n vm.loadavg`: "{ 1.23 1.45 1.67 }".
[[nodiscard]] Load ParseDarwinLoad(std::string_view text);
// Total, available and used memory from `vm_stat` and the total.
[[nodiscard]] Memory ParseVMStat(std::string_view text, uint64_t total);
// Swap total and used from `sysctl -n vm.swapusage`.
[[nodiscard]] std::pair<uint64_t, uint64_t> ParseSwapUsage(std::string_view text);
// Seconds since boot from `sysctl -n kern.boottime` and now; 0 when unknown.
[[nodiscard]] int64_t ParseBoottime(std::string_view text, base::Time now);
// Mains and the battery from `pmset -g batt`.
[[nodiscard]] std::pair<bool, std::optional<Battery>> ParsePmsetBatt(std::string_view text);
// Cycle count and health percent from `ioreg -rn AppleSmartBattery`.
[[nodiscard]] std::pair<int, int> ParseIORegBattery(std::string_view text);
// The thermal record from `pmset -g therm`, or none.
[[nodiscard]] std::optional<Thermal> ParsePmsetTherm(std::string_view text);
// The sleep record from `pmset -g`, or none.
[[nodiscard]] std::optional<Sleep> ParsePmsetSettings(std::string_view text);
// The power record from the four macOS texts, or none when all are empty.
[[nodiscard]] std::optional<Power> DarwinPower(std::string_view batt, std::string_view ioreg,
                                               std::string_view therm, std::string_view settings);

// Memory and swap from /proc/meminfo (MemTotal, MemAvailable, SwapTotal,
// SwapFree, in kB).
[[nodiscard]] Memory ParseMeminfo(std::string_view text);
// Seconds since boot from /proc/uptime; 0 when unknown.
[[nodiscard]] int64_t ParseProcUptime(std::string_view text);
// The power record read from a power-supply folder laid out as Linux's
// /sys/class/power_supply (one folder per supply with `type`, `online`,
// `capacity`, `status`, ...), and a thermal folder laid out as
// /sys/class/thermal; none when the power-supply folder has no supply.
[[nodiscard]] std::optional<health::Power> LinuxPower(const std::string& supply_dir, const std::string& thermal_dir);

// Runs a program with its arguments (no shell) and gives what it printed
// on standard output, or none when it could not run or failed.
using CommandRunner = std::function<std::optional<std::string>(const std::string& program,
                                                               const std::vector<std::string>& args)>;

// The default runner: the program found on the search path, run with the
// child environment, its output read whole.
[[nodiscard]] std::optional<std::string> RunCommand(const std::string& program, const std::vector<std::string>& args);

// Fills load, memory, swap and uptime from the macOS commands through
// `run` (sysctl vm.loadavg, hw.memsize, vm_stat, vm.swapusage,
// kern.boottime); a failed command leaves its fields untouched.
void ReadDarwinSystem(Snapshot& s, const CommandRunner& run, base::Time now);

// The macOS power record through `run` (pmset -g batt, ioreg -rn
// AppleSmartBattery, pmset -g therm, pmset -g).
[[nodiscard]] std::optional<health::Power> ReadDarwinPower(const CommandRunner& run);

// --- mounts ---

// What a file-system statistic gives: the device that holds the path, the
// block size, and total and unprivileged-available blocks.
struct FsStat {
  dev_t Device = 0;
  uint64_t BlockSize = 0;
  uint64_t Blocks = 0;
  uint64_t Available = 0;
};

// Reads the statistic of the file system that holds a path.
using StatFunc = std::function<Result<FsStat>(const std::string& path)>;

// The real statistic: stat(2) for the device, statvfs(3) for the sizes.
[[nodiscard]] Result<FsStat> StatFS(const std::string& path);

// The mounts of "/" and the data folder, in that order; a path whose
// statistic fails is skipped, and a data folder on the file system of "/"
// makes no second mount but gives "/" the role "data". File systems are
// told apart by their device, never by their sizes.
[[nodiscard]] std::vector<Mount> ReadMounts(const std::string& data_folder, const StatFunc& stat = StatFS);

// The mounts with roles and notes, sorted by path: the data mount (the
// longest mount path that holds the data folder) is "data", the others
// "root", and a mount holding an image file of at least 50 GiB is "image".
[[nodiscard]] std::vector<Mount> Describe(std::vector<Mount> mounts, std::string_view data_folder,
                                          const std::map<std::string, uint64_t>& images);

// The promised capacity in the file at `path`, or none (no path, no file,
// bad JSON, or nothing promised).
[[nodiscard]] std::optional<health::Declared> ReadDeclared(const std::string& path);

// A size in bytes for people: "1023 B", "1.5 KB", ..., "1024.0 PB".
[[nodiscard]] std::string Human(uint64_t n);

// The folder whose file system holds the data: QUORVEL_DATA, else /srv/enc
// when it is a folder, else ~/.quorvel, else empty.
[[nodiscard]] std::string DataFolder();

}  // namespace qvl::health
