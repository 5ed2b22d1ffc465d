// The tool families that only pass through to a runner route: the terminal
// tools (what runs in the person's terminals and what is on one screen) and
// the capacity planning tools (the model quotas and their reservations, for
// which the runner is the one shared authority on this machine).
//
//   std::vector<mcplocal::Tool> terms = mcptools::TerminalTools(mcplocal::defaultRunner());
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runner/internal/mcp/mcplocal/runner_client.hpp"
#include "runner/internal/mcp/mcplocal/tool.hpp"

namespace qvl::mcptools {

// Terminal output made fit for an agent: escape sequences taken out, the
// line editor's wraps undone and line ends made plain, secrets masked (after
// the unwrapping, so a wrapped secret is hidden whole) and what control
// bytes remain made visible.
[[nodiscard]] std::string screenText(std::string_view raw);

// terminals_list and terminals_tail.
[[nodiscard]] std::vector<mcplocal::Tool> TerminalTools(mcplocal::runnerClient rc);

// capacity_read, capacity_estimate, capacity_reserve, capacity_settle and
// capacity_release.
[[nodiscard]] std::vector<mcplocal::Tool> PlanningTools(mcplocal::runnerClient rc);

// The settle ("capacity_settle", "settled") or release
// ("capacity_release", "released") tool.
[[nodiscard]] mcplocal::Tool planningFinish(mcplocal::runnerClient rc, const std::string& name, const std::string& state);

}  // namespace qvl::mcptools
