// The runner's port of the ai feature: each operation the runner serves
// calls its companion handler over the capacity broker's services; the
// others answer as the feature does without a port.
#pragma once

#include <memory>

#include "features/ai/runner/ai.hpp"
#include "runner/internal/capacity/companion/companion.hpp"

namespace qvl::runner {

// The port over `services`, which it keeps.
[[nodiscard]] std::shared_ptr<features::ai::Port> NewAIPort(companion::Services services);

}  // namespace qvl::runner
