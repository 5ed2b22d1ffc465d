// The RLM tools of the door: an agent reads the shelf report of the working
// copy it serves (rlm_map: what a model's turn here is made of) and what is
// inside one entry of it (rlm_read: a source's files with their sizes, or an
// instruction's hash and its twin).
//
//   auto tools = mcptools::RLMTools(root);
//
// Both read the disk where the source table points and keep no state.
// Answers pass the door's secret mask and visible filter.
#pragma once

#include <string>
#include <vector>

#include "runner/internal/mcp/mcplocal/tool.hpp"

namespace qvl::mcptools {

// rlm_map and rlm_read over the working copy at `root`, with this
// machine's home folder as the system tells it.
[[nodiscard]] std::vector<mcplocal::Tool> RLMTools(const std::string& root);
// The same with the home folder given ("" when unknown).
[[nodiscard]] std::vector<mcplocal::Tool> rlmTools(const std::string& root, const std::string& home);

}  // namespace qvl::mcptools
