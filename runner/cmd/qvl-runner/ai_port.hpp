// The runner's port of the ai feature: each operation the runner serves
// calls its companion handler over the capacity broker's services or its
// provider accounts handler, and the savers and token views over the
// libraries the command line reads.
#pragma once

#include <memory>

#include "features/ai/runner/ai.hpp"
#include "runner/internal/capacity/accountroutes/accountroutes.hpp"
#include "runner/internal/capacity/companion/companion.hpp"
#include "runner/internal/usage/companionviews/companionviews.hpp"

namespace qvl::runner {

// The port over `services` and `accounts`, which it keeps.
[[nodiscard]] std::shared_ptr<features::ai::Port> NewAIPort(companion::Services services,
                                                            accountroutes::Services accounts = {},
                                                            companionviews::Options views = {});

}  // namespace qvl::runner
