// The MCP servers a working copy lists in its `.mcp.json`, as the runner's
// clients see them: the listing, the tools one server offers and one call
// of one tool. Every listing of tools and every call starts its own server
// (in the folder, with the runner's environment without its credentials
// plus the entry's own) and closes it before it answers; nothing is kept.
//
//   auto servers = borrowed::ListMCPServers(folder);
//   auto tools = borrowed::MCPServerTools(ctx, folder, "db");
//   auto text = borrowed::MCPCallOnce(ctx, folder, "db", "query", R"({"sql":"select 1"})");
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/agent/borrowed/borrowed.hpp"

namespace qvl::borrowed {

// One server of the file.
struct MCPServerInfo {
  std::string Name{};
  std::string Kind{};     // "stdio" (started as a command) or "http"
  bool Callable = false;  // true for "stdio"

  friend bool operator==(const MCPServerInfo&, const MCPServerInfo&) = default;
};
[[nodiscard]] base::Json ToJSON(const MCPServerInfo& s);

// One tool a server offers.
struct MCPToolInfo {
  std::string Name{};
  std::string Description{};
  bool ReadOnly = false;  // the tool's readOnlyHint annotation
};
[[nodiscard]] base::Json ToJSON(const MCPToolInfo& t);

// The servers of `folder`/.mcp.json sorted by name: an entry with a command
// is "stdio", one with a url or a type "http" (any case) is "http", any
// other is left out. A file that is missing, too large or unreadable gives
// none.
[[nodiscard]] std::vector<MCPServerInfo> ListMCPServers(const std::string& folder);
// The same for the file's text.
[[nodiscard]] std::vector<MCPServerInfo> ParseMCPServerList(std::string_view data);

// How to start the server `name` of the folder (its command, arguments and environment), or the error
// that says why it cannot be started.
[[nodiscard]] Result<Spec> specFor(const std::string& folder, std::string_view name);

// Starts the server, asks for its tools (the handshake and the listing
// within 15 s) and closes it.
[[nodiscard]] Result<std::vector<MCPToolInfo>> MCPServerTools(const Context& ctx, const std::string& folder,
                                                              std::string_view name);

// Starts the server, calls the tool once with `args` (JSON text; empty for
// an empty object) within 120 s and closes it: the result's text.
[[nodiscard]] Result<std::string> MCPCallOnce(const Context& ctx, const std::string& folder, std::string_view server,
                                              std::string_view tool, std::string_view args);

}  // namespace qvl::borrowed
