#include "runner/internal/wake/wake.hpp"

namespace qvl::wake {

void WatchPower(const Context& /*ctx*/, Callback /*on_sleep*/, Callback /*on_wake*/) {}

}  // namespace qvl::wake
