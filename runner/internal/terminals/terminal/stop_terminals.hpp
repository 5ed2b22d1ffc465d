// The terminal registry as the stop switch sees it: the live sessions with
// their programs' process ids (frozen and thawed as whole trees), and
// closing one.
#pragma once

#include <memory>

#include "runner/internal/core/stopswitch/halt.hpp"
#include "runner/internal/terminals/terminal/registry.hpp"

namespace qvl::terminal {

// The stop switch's `Terminals` over `reg`; `reg` must outlive it.
[[nodiscard]] std::shared_ptr<stopswitch::Terminals> StopTerminals(Registry& reg);

}  // namespace qvl::terminal
