// What this package reads of /proc: the processes there and the fields of
// their stat lines it needs. Internal to the package.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvl::proc {

struct ProcStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  uint64_t start_ticks = 0;
  char state = 0;
};

// At most `cap` bytes of a /proc file ("" when it cannot be read).
std::string ReadProc(const char* path, size_t cap);
// The stat line of `pid`, or nothing when it is gone or unreadable.
std::optional<ProcStat> ReadStat(pid_t pid);
// Every pid listed in /proc.
std::vector<pid_t> AllPids();

}  // namespace qvl::proc
