// The thought tools of the door: an agent asks the working copy's thought
// shelf whether a question was already worked out (think_recall), writes a
// conclusion down with its evidence (think_note), asks what on the shelf no
// longer holds (think_stale), and does the same for plans whose every step
// names its own evidence (plan_note, plan_recall).
//
//   std::vector<mcplocal::Tool> tools = mcptools::ThoughtTools(root);
//
// The tools are thin: every decision lies in the shelf. A fresh conclusion
// or plan that an agent reuses is booked as a saving in the savers ledger.
// Every answer passes the door's secret mask and visible filter, since the
// shelf holds what other agents and programs wrote.
#pragma once

#include <string>
#include <vector>

#include "runner/internal/foundation/savers/savers.hpp"
#include "runner/internal/mcp/mcplocal/tool.hpp"

namespace qvl::mcptools {

// The five thought tools over the shelf of the working copy at `root`,
// booking into the savers ledger at its default path (none when the home
// folder is unknown).
[[nodiscard]] std::vector<mcplocal::Tool> ThoughtTools(const std::string& root);
// The same, booking into `ledger` (the default ledger when null).
[[nodiscard]] std::vector<mcplocal::Tool> thoughtTools(const std::string& root,
                                                       std::shared_ptr<savers::Ledger> ledger);

}  // namespace qvl::mcptools
