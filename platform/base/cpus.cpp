/*
 * Counts the processors in the calling thread's affinity mask, falling back to the online count
 * when that yields nothing.
 */
#include "platform/base/cpus.hpp"

#include <sched.h>
#include <unistd.h>

namespace qvl::base {

size_t UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace qvl::base
