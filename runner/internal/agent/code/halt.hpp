// Whether the person at this machine has stopped the agents: the shared
// stop state that the runner and the stop hotkey keep under the home
// folder. `qvl code` runs beside the runner, not under it, so nothing would
// freeze or refuse it; it reads the state itself before each request to
// its model and each tool call.
//
//   s.Halted = qvl::code::StopSentence;   // "" while no stop is on
#pragma once

#include <string>

namespace qvl::code {

// The stop's sentence while the stop is on (a state file that cannot be
// read counts as on), else the empty text; the empty text too when there
// is no home folder.
[[nodiscard]] std::string StopSentence();

}  // namespace qvl::code
