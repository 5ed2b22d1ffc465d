// The long-run tools: start a chain of steps that outlives the agent's
// session and a runner restart (`run_start`), read one run (`run_status`)
// and list the latest ones (`run_list`), through the runs client.
//
//   auto tools = mcptools::RunTools(runsclient::NewRemote());
#pragma once

#include <optional>
#include <vector>

#include "runner/internal/mcp/mcplocal/tool.hpp"
#include "runner/internal/mcp/runsclient/runs.hpp"

namespace qvl::mcptools {

// run_start, run_status, run_list; without a client, one over the runner
// door found the usual way.
[[nodiscard]] std::vector<mcplocal::Tool> RunTools(std::optional<runsclient::Remote> remote);
[[nodiscard]] mcplocal::Tool runStart(runsclient::Remote remote);

}  // namespace qvl::mcptools
