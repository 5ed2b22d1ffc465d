// The two tools that ask about Quorvel mode in Claude Code (the mod that
// draws context, cost and the part of the repository above the prompt) and
// install or update it. The runner does the work on the machine through its
// /claude/mode route; the answers are the runner's own words, and every
// failure says that the runner has to be running for the mod to install.
//
//   std::vector<mcplocal::Tool> tools = mcptools::ModeTools(std::nullopt);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/internal/mcp/mcplocal/runner_client.hpp"
#include "runner/internal/mcp/mcplocal/tool.hpp"

namespace qvl::mcptools {

// `mode_status` and `mode_install`; without a client the default runner's.
[[nodiscard]] std::vector<mcplocal::Tool> ModeTools(std::optional<mcplocal::runnerClient> rc);

// The answer to any failure of the mode route.
[[nodiscard]] std::string modeDoorDown(const mcplocal::runnerClient& rc, std::string_view failure);

}  // namespace qvl::mcptools
