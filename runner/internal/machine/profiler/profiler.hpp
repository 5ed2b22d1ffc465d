// The runtime profiler under /debug/pprof/, for a developer looking at a
// running runner from this machine only (never through the relay or the
// local network). What the process offers:
//
//   /debug/pprof/                    the index of what follows
//   /debug/pprof/cmdline             the command line, arguments NUL-separated
//   /debug/pprof/symbol?0x1a2b+0x3c  the function at each address
//   /debug/pprof/profile?seconds=N   CPU time of each thread over N seconds
//   /debug/pprof/trace?seconds=N     each thread's run state every 10 ms
//   /debug/pprof/threads             every thread now: name, state, CPU so far
//   /debug/pprof/status              the kernel's status of the process
//
//   server->ServeRoute("registerPprof", "/debug/pprof/", profiler::Route());
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/time.hpp"
#include "platform/runnerkit/feature.hpp"

namespace qvl::profiler {

// One thread of this process as the kernel counts it.
struct Thread {
  int tid = 0;
  std::string name;
  char state = '?';
  // User plus system time, in clock ticks.
  uint64_t ticks = 0;
};

// Reads one /proc/<pid>/task/<tid>/stat line; false when it is not one.
[[nodiscard]] bool ParseStat(std::string_view line, Thread& out);

// The threads of this process, by tid.
[[nodiscard]] std::vector<Thread> Threads();

// The longest a profile or trace may run.
inline constexpr int kMaxSeconds = 300;

// The route's method table: GET of every path below /debug/pprof/.
[[nodiscard]] runnerkit::Methods Route();

}  // namespace qvl::profiler
