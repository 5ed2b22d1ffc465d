// The runner's `Machine` of the calls feature: the screen asks, frames and
// the frames WebSocket of the machine's own screen, with remote input held
// while the person has stopped the agents.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "features/calls/runner/calls.hpp"

namespace qvl::runner {

// What the port needs of the runner.
struct CallsDeps {
  // Whether the person has stopped the agents (the stop switch's verdict).
  std::function<bool()> stopped{};
  // Where its log lines go.
  std::function<void(std::string_view)> log{};
};

[[nodiscard]] std::shared_ptr<features::calls::Machine> NewCallsPort(CallsDeps deps);

}  // namespace qvl::runner
