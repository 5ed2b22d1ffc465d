// The record of the last exception thrown on this thread inside a step
// (internal to the package).
#pragma once

#include <string>

namespace qvl::safego::internal {

// Counts the steps running on this thread; throws are recorded while it is
// above zero.
void EnterStep();
void LeaveStep();
// Forgets the record of this thread.
void ClearThrow();
// The stack of the last recorded throw on this thread: a header line, the
// raise frame as "panic(<type>)" with its location, then the frames from
// the throwing function on. Empty when nothing was recorded.
[[nodiscard]] std::string ThrowStack(const std::string& header_state);

}  // namespace qvl::safego::internal
