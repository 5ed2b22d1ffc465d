// Text from outside this server made fit to reach an agent: secrets hidden
// by the one secret mask, then unprintable characters made visible by the
// one visible filter. The families whose answers carry what a page, a
// debugged program, a connected project or the runner wrote wrap their
// tools with `Shielded`, so no answer path can forget it.
//
//   std::vector<mcplocal::Tool> tools = mcptools::Shielded(std::move(family));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runner/internal/mcp/mcplocal/tool.hpp"

namespace qvl::mcptools {

// `text` with its secrets masked and its unprintable characters visible.
[[nodiscard]] std::string Shown(std::string_view text);

// The tool with every answer text passed through `Shown`.
[[nodiscard]] mcplocal::Tool ShieldedTool(mcplocal::Tool tool);

// The tools, each as `ShieldedTool` makes it.
[[nodiscard]] std::vector<mcplocal::Tool> Shielded(std::vector<mcplocal::Tool> tools);

}  // namespace qvl::mcptools
