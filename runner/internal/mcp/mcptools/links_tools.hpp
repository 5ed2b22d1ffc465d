// office_links: how an agent's work stands to the work of the others in
// the same working copy, from the office's claims, their leases and the
// uncommitted files, and from the decision rail where a pair looks related.
//
//   mcplocal::Tool links = mcptools::officeLinks(root, agenthub::Dir(root));
//
// The rail's verdicts are remembered for ten minutes by the door process,
// so repeated calls in a busy office ask no new questions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/internal/foundation/decide/client.hpp"
#include "runner/internal/mcp/mcplocal/tool.hpp"

namespace qvl::mcptools {

// The office_links tool of the working copy at `root` with its hub `hub`.
[[nodiscard]] mcplocal::Tool officeLinks(const std::string& root, const std::string& hub);

// The uncommitted paths of the working copy (deleted ones left out); none
// when git fails or takes more than 2 seconds.
[[nodiscard]] std::vector<std::string> dirtyPaths(const std::string& root);

// The decision client for the links of `root`: the control plane with the
// machine's bearer token, or the local decision model; none without either.
[[nodiscard]] std::optional<decide::Client> linksDoor(const std::string& root);

// The mark office_links prints before a link of `kind`.
[[nodiscard]] std::string_view mark(std::string_view kind);

}  // namespace qvl::mcptools
