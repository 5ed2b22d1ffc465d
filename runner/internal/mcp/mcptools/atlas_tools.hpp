// atlas_read and atlas_note: the atlas of the working copy for agents.
// Before an edit an agent reads who else works in the part of a path, what
// moves with it and why it is cut that way; it leaves a note on a part for
// whoever opens it next on this machine.
//
//   std::vector<mcplocal::Tool> atlas = mcptools::AtlasTools(root);  // atlas_read, atlas_note
//
// A path goes through the door's path guard before the atlas opens it
// beneath the working copy.
#pragma once

#include <string>
#include <vector>

#include "runner/internal/mcp/mcplocal/tool.hpp"

namespace qvl::mcptools {

// atlas_read, then atlas_note, over the working copy at `root`.
[[nodiscard]] std::vector<mcplocal::Tool> AtlasTools(const std::string& root);

}  // namespace qvl::mcptools
