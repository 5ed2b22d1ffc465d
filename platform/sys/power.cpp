#include "platform/sys/power.hpp"

namespace qvl::sys::power {

void WatchPower(const Context& /*ctx*/, Callback /*on_sleep*/, Callback /*on_wake*/) {}

}  // namespace qvl::sys::power
