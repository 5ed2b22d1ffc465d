// Whether a process a test started is still running, read from /proc, for
// tests that check a program's children go when it goes.
#pragma once

#include <string>

#include "platform/base/files.hpp"

namespace qvl::testutil {

// Running, not a zombie waiting for a parent that does not reap.
inline bool Alive(int pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

}  // namespace qvl::testutil
