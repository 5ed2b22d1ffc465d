// The tools between an agent and the person's side of the work: handing a
// finished piece in with evidence (`work_submit`), what is going on on this
// machine (`work_log`), and the owner's ledger of what they have looked at
// (`seen_unseen`, `seen_check`). Each checks a few things and calls one
// runner route.
//
//   auto submit = mcptools::workSubmit(std::nullopt);  // the default client, made per call
#pragma once

#include <optional>
#include <vector>

#include "runner/internal/mcp/mcplocal/runner_client.hpp"
#include "runner/internal/mcp/mcplocal/tool.hpp"

namespace qvl::mcptools {

// Without a client, each call builds the default runner client.
[[nodiscard]] mcplocal::Tool workSubmit(std::optional<mcplocal::runnerClient> rc);
[[nodiscard]] mcplocal::Tool workLog(std::optional<mcplocal::runnerClient> rc);
// seen_unseen, then seen_check.
[[nodiscard]] std::vector<mcplocal::Tool> SeenTools(std::optional<mcplocal::runnerClient> rc);

}  // namespace qvl::mcptools
