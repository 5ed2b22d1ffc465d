// The tools through which an agent reaches QOR, the assistant in the
// person's open Quorvel window, by way of the local runner: asks in plain
// words (`qor_ask`, `qor_ask_status`), ready plans offered with Yes and No
// (`qor_offer`), and the two shared-solution tools. Nothing here changes
// anything by itself; every change waits for the person.
//
//   join(all, remote(mcptools::LogTools(std::nullopt)));   // the default runner client
#pragma once

#include <optional>
#include <vector>

#include "runner/internal/mcp/mcplocal/runner_client.hpp"
#include "runner/internal/mcp/mcplocal/tool.hpp"

namespace qvl::mcptools {

// qor_offer, solution_share, solution_find, qor_ask, qor_ask_status, over
// `rc` (the default runner client when absent, made once here).
[[nodiscard]] std::vector<mcplocal::Tool> LogTools(std::optional<mcplocal::runnerClient> rc);

// The text qor_ask and qor_ask_status answer for the runner's `ask` object:
// compact JSON with the keys answer (only when non-empty), id, note (by
// state) and state, in that order.
[[nodiscard]] std::string askReport(const base::Json& ask);

// How long qor_ask asks again between reads while waiting.
void SetAskPollForTesting(base::Duration every);

}  // namespace qvl::mcptools
