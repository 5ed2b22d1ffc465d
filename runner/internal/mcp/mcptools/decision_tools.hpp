// The decision tools: why code is the way it is (`find_decisions`), a new
// decision with its rejected alternative (`log_decision`, into the journal),
// moving a decision into the repository (`promote_decision`), and whether
// the work about to start is already done (`find_similar`, through the
// repository's own similarity script).
//
//   std::vector<mcplocal::Tool> tools = mcptools::DecisionTools(root, journal_path);
#pragma once

#include <string>
#include <vector>

#include "runner/internal/foundation/decisions/records.hpp"
#include "runner/internal/mcp/mcplocal/tool.hpp"

namespace qvl::mcptools {

// log_decision (wrapped by `lined`), find_decisions, find_similar,
// promote_decision, in that order.
[[nodiscard]] std::vector<mcplocal::Tool> DecisionTools(const std::string& root, const std::string& journal_path);

// The `log_decision` tool, unwrapped.
[[nodiscard]] mcplocal::Tool logDecision(const std::string& root, const std::string& journal_path);
// The `promote_decision` tool.
[[nodiscard]] mcplocal::Tool promoteDecision(const std::string& root, const std::string& journal_path);

// The decisions logged in the journal but not promoted yet that explain
// `path` (newest first, at most ten, from the same clone as `root`), under
// a heading; "" when there are none or the journal cannot be read.
[[nodiscard]] std::string loggedNotPromoted(const std::string& root, const std::string& journal_path,
                                            const std::string& path, const std::vector<decisions::Entry>& promoted);

}  // namespace qvl::mcptools
