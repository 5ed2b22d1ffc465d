// The whole ordered list of tools the local MCP server offers for one
// repository: every tool family of this build, called in a fixed order and
// joined. `Tools` itself hides nothing and has no conditions; the serve
// command narrows the listing with `mcplocal::Medium` or `mcplocal::Lean`.
//
//   auto root = decisions::RepoRoot(".");
//   auto journal = journal::DefaultPath();
//   std::vector<mcplocal::Tool> all = mcptools::Tools(*root, *journal);
#pragma once

#include <string>
#include <vector>

#include "runner/internal/mcp/mcplocal/tool.hpp"

namespace qvl::mcptools {

// Fresh tools for the repository at `root` with the journal at
// `journal_path`; the handlers keep both (and their runner client) for the
// life of the list.
[[nodiscard]] std::vector<mcplocal::Tool> Tools(const std::string& root, const std::string& journal_path);

}  // namespace qvl::mcptools
