#include "platform/proc/procfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/base/fd.hpp"
#include "platform/base/text.hpp"

namespace qvl::proc {

using base::Fd;

// Reads at most `cap` bytes of a /proc file.
std::string ReadProc(const char* path, size_t cap) {
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return "";
  std::string out;
  char buf[8192];
  while (out.size() < cap) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, cap - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::optional<ProcStat> ReadStat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const std::string s = ReadProc(path, 4096);
  // "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt
  // majflt cmajflt utime stime cutime cstime priority nice threads
  // itrealvalue starttime ...": the name may hold anything, so fields are
  // counted after its last ')'.
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  auto fields = base::Fields(std::string_view(s).substr(close + 1));
  if (fields.size() < 20) return std::nullopt;
  ProcStat st;
  st.pid = pid;
  st.state = fields[0].empty() ? 0 : fields[0][0];
  st.ppid = static_cast<pid_t>(std::strtol(std::string(fields[1]).c_str(), nullptr, 10));
  st.pgid = static_cast<pid_t>(std::strtol(std::string(fields[2]).c_str(), nullptr, 10));
  st.sid = static_cast<pid_t>(std::strtol(std::string(fields[3]).c_str(), nullptr, 10));
  st.start_ticks = std::strtoull(std::string(fields[19]).c_str(), nullptr, 10);
  return st;
}

std::vector<pid_t> AllPids() {
  std::vector<pid_t> pids;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return pids;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    pids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  ::closedir(d);
  return pids;
}

}  // namespace qvl::proc
