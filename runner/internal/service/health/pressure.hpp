// Machine pressure: whether this machine is tight on processors, memory or
// swap right now, with the reasons in words. The terminal "why" route shows
// it beside a refused tab.
//
//   health::Pressure p = health::ReadPressure();   // reused for 3 s
//   if (p.Tight) for (const auto& why : p.Why) ...  // "load 1.5 per core"
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/json.hpp"
#include "runner/internal/service/health/snapshot.hpp"

namespace qvl::health {

// The machine's pressure, as the why route shows it.
struct Pressure {
  double LoadOne = 0;
  int Cores = 0;
  double LoadPerCore = 0;
  uint64_t MemTotalBytes = 0;      // left out of JSON when 0
  uint64_t MemAvailableBytes = 0;  // left out of JSON when 0
  uint64_t SwapTotalBytes = 0;     // left out of JSON when 0
  uint64_t SwapUsedBytes = 0;      // left out of JSON when 0
  bool Tight = false;
  std::vector<std::string> Why{};  // left out of JSON when empty
};

// The JSON of a pressure reading, keys in the wire order.
[[nodiscard]] base::Json ToJSON(const Pressure& p);

// Judges a load and memory reading: tight at 1.5 load per core or more,
// below 5 % of memory available, or 1 GiB of swap or more in use with the
// swap 80 % full or more; the reasons in that order.
[[nodiscard]] Pressure Judge(const Load& load, const Memory& memory);

// The machine's pressure now, judged from its load, memory and swap with
// the number of logical processors; a reading less than 3 s old is handed
// out again, and concurrent callers share one reading.
[[nodiscard]] Pressure ReadPressure();

}  // namespace qvl::health
