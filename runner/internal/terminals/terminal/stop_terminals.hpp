// The terminal registry as the stop switch sees it: the live sessions with
// their programs' process ids (frozen and thawed as whole trees), and
// closing one.
#pragma once

#include <functional>
#include <memory>

#include "runner/internal/core/stopswitch/halt.hpp"
#include "runner/internal/terminals/terminal/registry.hpp"

namespace qvl::terminal {

// The watch's rows for the stop switch's read view.
using StopLook = std::function<Result<std::vector<stopswitch::TermRow>>()>;

// The stop switch's `Terminals` over `reg` and the watch's `look` (absent:
// the read view shows no sessions); `reg` must outlive it.
[[nodiscard]] std::shared_ptr<stopswitch::Terminals> StopTerminals(Registry& reg, StopLook look = nullptr);

}  // namespace qvl::terminal
