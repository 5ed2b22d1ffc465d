// The terminal registry as the stop switch sees it: the live sessions with
// their programs' process ids (frozen and thawed as whole trees), and
// closing one.
//
//   server->halt().SetTerminals(terminal::StopTerminals(registry, {.look = look, .stamp = stamp}));
#pragma once

#include <functional>
#include <memory>

#include "runner/internal/core/stopswitch/halt.hpp"
#include "runner/internal/terminals/terminal/registry.hpp"

namespace qvl::terminal {

// The watch's rows for the stop switch's read view.
using StopLook = std::function<Result<std::vector<stopswitch::TermRow>>()>;
// The same rows with numbered looks, so that the read view can be kept:
// `look` sets `stamp` to the number of the look it made (0: not to be
// kept), `stamp` gives the number of the last look whose rows a look made
// now would give again, byte for byte in the same order (0: none).
struct StampedStopLook {
  std::function<Result<std::vector<stopswitch::TermRow>>(uint64_t& stamp)> look;
  std::function<uint64_t()> stamp;
};

// The stop switch's `Terminals` over `reg` and the watch's `look` (absent:
// the read view shows no sessions); `reg` must outlive it.
[[nodiscard]] std::shared_ptr<stopswitch::Terminals> StopTerminals(Registry& reg, StopLook look = nullptr);
[[nodiscard]] std::shared_ptr<stopswitch::Terminals> StopTerminals(Registry& reg, StampedStopLook look);

}  // namespace qvl::terminal
