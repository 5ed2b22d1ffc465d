// The command `qvl mcp`: serving the local door of this working copy to an
// agent over standard input and output (`qvl mcp serve`), and what that
// listing costs in tokens (`qvl mcp cost`).
//
//   // .mcp.json: {"mcpServers": {"quorvel-local": {"command": "qvl", "args": ["mcp", "serve"]}}}
//   int code = mcpsetup::Run({"serve", "--lean"}, std::cin, std::cout, std::cerr);
//
// Its routes, settings and limits, for the person who runs it: docs/mcp.md.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "runner/internal/workspaces/mcpdoor/mcpdoor.hpp"

namespace qvl::mcpsetup {

// The address of the personal door (OAuth) and of the owner door (token).
inline constexpr std::string_view kPersonalDoor = mcpdoor::kPersonalDoor;
inline constexpr std::string_view kOwnerDoor = mcpdoor::kOwnerDoor;

// The exit code of `qvl mcp` with the words after "mcp": 0 on success, 1 on
// a failure, 2 on a usage error. With standard input and output as `in`
// and `out`, serving reads and writes the process's descriptors directly.
[[nodiscard]] int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

// The help of `qvl mcp`.
[[nodiscard]] std::string Help();

}  // namespace qvl::mcpsetup
