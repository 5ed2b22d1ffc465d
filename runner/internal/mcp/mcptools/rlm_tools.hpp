// The RLM tools of the door: an agent reads the shelf report of the working
// copy it serves (rlm_map: what a model's turn here is made of) and what is
// inside one entry of it (rlm_read: a source's files with their sizes, or an
// instruction's hash and its twin), and puts a large question to the
// runner's recursive loop (rlm_ask).
//
//   auto tools = mcptools::RLMTools(root);
//
// The first two read the disk where the source table points; none keeps
// state.
// Answers pass the door's secret mask and visible filter.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "runner/internal/foundation/runnerdoor/runnerdoor.hpp"
#include "runner/internal/mcp/mcplocal/tool.hpp"

namespace qvl::mcptools {

// rlm_map, rlm_read and rlm_ask over the working copy at `root`, with this
// machine's home folder as the system tells it and the runner found on
// each ask.
[[nodiscard]] std::vector<mcplocal::Tool> RLMTools(const std::string& root);
// The same with the home folder given ("" when unknown) and the runner's
// door made by `door` on each ask.
[[nodiscard]] std::vector<mcplocal::Tool> rlmTools(const std::string& root, const std::string& home,
                                                   std::function<runnerdoor::Door()> door);

}  // namespace qvl::mcptools
