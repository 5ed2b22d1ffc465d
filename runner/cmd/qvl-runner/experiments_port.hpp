// The runner's port of the experiments feature: projects made through the
// project creation, runs through the server's one script-run registry and
// approvals through its effects book.
#pragma once

#include <memory>

#include "runner/internal/features/featurehost/homeports.hpp"
#include "runner/internal/workspaces/experimentsport/experimentsport.hpp"

namespace qvl::runner {

// The feature's port over `port`, holding `runs` (the registry `port`
// names) for as long as the port lives.
[[nodiscard]] std::shared_ptr<featurehost::ExperimentsPort> NewExperimentsPort(
    experimentsport::ExperimentsPort port, std::shared_ptr<scriptruns::Registry> runs);

}  // namespace qvl::runner
