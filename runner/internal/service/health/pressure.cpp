/*
 * Turns a reading of load, memory and swap into a verdict on whether the machine is short of any
 * of them. ReadPressure takes the reading through readSystem, passes it to Judge and keeps the
 * answer in a function-local cache behind a mutex. Judge shares no state and does no reading
 * itself, so it can be called with made-up figures.
 */
#include "runner/internal/service/health/pressure.hpp"

#include <cmath>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/time.hpp"

namespace qvl::health {

namespace {

constexpr uint64_t kSwapFloor = uint64_t{1} << 30;

// Load, memory and swap of this machine now.
Snapshot readSystem() {
  Snapshot s;
  const base::Time now = base::Time::Now();
#if defined(__APPLE__)
  ReadDarwinSystem(s, RunCommand, now);
#else
  (void)now;
  auto small = [](const std::string& path) {
    auto t = base::ReadFileLimit(path, 1 << 20);
    return t ? *t : std::string();
  };
  s.Load = ParseLoadavg(small("/proc/loadavg"));
  s.Memory = ParseMeminfo(small("/proc/meminfo"));
#endif
  // Set after the parsing, because assigning the result of ParseLoadavg replaces the whole Load,
  // Cores included. hardware_concurrency may return 0, and Judge then skips the load test.
  s.Load.Cores = static_cast<int>(std::thread::hardware_concurrency());
  return s;
}

}  // namespace

constexpr auto kPressureFields = base::JsonFields(
    base::Key("loadOne", &Pressure::LoadOne), base::Key("cores", &Pressure::Cores),
    base::Key("loadPerCore", &Pressure::LoadPerCore), base::OmitEmpty("memTotalBytes", &Pressure::MemTotalBytes),
    base::OmitEmpty("memAvailableBytes", &Pressure::MemAvailableBytes),
    base::OmitEmpty("swapTotalBytes", &Pressure::SwapTotalBytes),
    base::OmitEmpty("swapUsedBytes", &Pressure::SwapUsedBytes), base::Key("tight", &Pressure::Tight),
    base::OmitEmpty("why", &Pressure::Why));
base::Json ToJSON(const Pressure& p) { return base::EncodeFields(p, kPressureFields); }

Pressure Judge(const Load& load, const Memory& memory) {
  Pressure p{.LoadOne = load.One,
             .Cores = load.Cores,
             .MemTotalBytes = memory.TotalBytes,
             .MemAvailableBytes = memory.AvailableBytes,
             .SwapTotalBytes = memory.SwapTotalBytes,
             .SwapUsedBytes = memory.SwapUsedBytes};
  if (p.Cores > 0) {
    // The rounded figure is the one compared: load 11.97 on 8 cores is 1.49625, becomes 1.5 and
    // counts as tight.
    p.LoadPerCore = std::round(p.LoadOne / p.Cores * 100) / 100;
    if (p.LoadPerCore >= 1.5) p.Why.push_back(fmt::format("load {:.1f} per core", p.LoadPerCore));
  }
  if (p.MemTotalBytes != 0 && p.MemAvailableBytes != 0 &&
      static_cast<double>(p.MemAvailableBytes) / static_cast<double>(p.MemTotalBytes) * 100 < 5) {
    p.Why.push_back("memory " + Human(p.MemAvailableBytes) + " free");
  }
  // Share and amount must both be high: 1 GiB used of 8 GiB reaches the floor but is 12.5 %, so it
  // gives no reason.
  if (p.SwapTotalBytes != 0 && p.SwapUsedBytes >= kSwapFloor) {
    const double pct = static_cast<double>(p.SwapUsedBytes) / static_cast<double>(p.SwapTotalBytes) * 100;
    if (pct >= 80) p.Why.push_back(fmt::format("swap {:.0f}% full", pct));
  }
  p.Tight = !p.Why.empty();
  return p;
}

Pressure ReadPressure() {
  static std::mutex mu;
  static std::optional<std::pair<base::Time, Pressure>> last;
  std::lock_guard lock(mu);
  const base::Time now = base::Time::Now();
  if (last && now.Sub(last->first) < std::chrono::seconds(3)) return last->second;
  const Snapshot s = readSystem();
  // The lock is still held during the reading, so a second caller waits and then finds this entry.
  // The time stored was taken before the reading began.
  last.emplace(now, Judge(s.Load, s.Memory));
  return last->second;
}

}  // namespace qvl::health
