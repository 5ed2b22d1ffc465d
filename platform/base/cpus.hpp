// How many processors this process may use.
#pragma once

#include <cstddef>

namespace qvl::base {

// The processors this process may run on: the count in its affinity mask
// (which taskset, a cpuset or a container's share narrows), not every core
// of the machine; where the mask cannot be read, the processors online; 0
// when neither is known, so each caller picks its own fallback.
[[nodiscard]] size_t UsableCPUs();

}  // namespace qvl::base
