// Door addresses and the tool that opens them. A person drops a reference
// into an agent's terminal as an envelope that carries only a title and an
// address quorvel://<kind>/<id>; `qvl_open` reads what is behind it: a file
// of the working copy, a pinned screen element, the desk, a block of the
// repository map, a session of this machine or a feedback note. A card
// address is answered with where the card can be read.
//
//   std::vector<mcplocal::Tool> tools = mcptools::SpacesTools(mcplocal::defaultRunner(), root);
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "runner/internal/mcp/mcplocal/runner_client.hpp"
#include "runner/internal/mcp/mcplocal/tool.hpp"

namespace qvl::mcptools {

// The one tool `qvl_open`.
[[nodiscard]] std::vector<mcplocal::Tool> SpacesTools(mcplocal::runnerClient rc, const std::string& root);

// (kind, id) of an address, its id percent-decoded piece by piece.
[[nodiscard]] Result<std::pair<std::string, std::string>> parseSpaceAddress(std::string_view address);

// The readers of each kind.
[[nodiscard]] mcplocal::Answer openRepoFile(const std::string& root, std::string_view id);
[[nodiscard]] mcplocal::Answer openUIRef(const std::string& root, std::string_view id);
[[nodiscard]] mcplocal::Answer openUIDom(std::string_view selector);
[[nodiscard]] mcplocal::Answer openDesk(const std::string& root, std::string_view id);
[[nodiscard]] mcplocal::Answer openMapBlock(const std::string& root, std::string_view id);
[[nodiscard]] mcplocal::Answer openSession(const Context& ctx, const mcplocal::runnerClient& rc,
                                           const std::string& root, std::string_view sid);
// The recorded conversation `sid` of the workspace of `root`; "" when none.
[[nodiscard]] std::string sessionEntry(const Context& ctx, const mcplocal::runnerClient& rc, const std::string& root,
                                       std::string_view sid);

// The runner's workspace id of a folder, and a JSON value as plain text,
// shared by every family that calls the runner.
using mcplocal::plainText;
using mcplocal::workspaceOf;

}  // namespace qvl::mcptools
