// The work-order tool of the local MCP server.
//
//   all.push_back(mcptools::orderWrite(root));
#pragma once

#include <string>

#include "runner/internal/mcp/mcplocal/tool.hpp"

namespace qvl::mcptools {

// order_write over the repository at `root`: writes the order's flow pair
// into .quorvel/flows and answers its summary; never starts it.
[[nodiscard]] mcplocal::Tool orderWrite(const std::string& root);

}  // namespace qvl::mcptools
