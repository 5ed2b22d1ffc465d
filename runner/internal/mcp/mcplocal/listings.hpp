// The short listings of the local MCP server. Every listed tool costs the
// agent tokens in every turn, so by default only a core set stays visible:
// the rest are `Hidden` (still callable by name) and `find_tools` names them
// by family and hands out their schemas on request. `Medium` (the default)
// adds `call_tool` as well; `Lean` keeps a smaller core.
//
//   std::vector<Tool> served = mcplocal::Medium(all);
//   int per_turn = mcplocal::SchemaTokens(served);
//   std::cout << mcplocal::CostJSON(mcplocal::CostOf(all));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"
#include "runner/internal/mcp/mcplocal/tool.hpp"

namespace qvl::mcplocal {

// The names the lean listing keeps visible.
[[nodiscard]] const std::vector<std::string_view>& LeanCore();
// The names the medium listing keeps visible.
[[nodiscard]] const std::vector<std::string_view>& MediumCore();

// The lean listing of `all`: `find_tools` first, then every tool of `all`
// in order, those outside the lean core hidden. `all` unchanged when
// nothing is hidden.
[[nodiscard]] std::vector<Tool> Lean(const std::vector<Tool>& all);
// The medium listing: `find_tools`, `call_tool` (over `all`), then `all`
// with the tools outside the medium core hidden.
[[nodiscard]] std::vector<Tool> Medium(const std::vector<Tool>& all);

// The token estimate of what `tools/list` sends for `tools`: the visible
// tools' listing entries as JSON, (bytes + 3) / 4.
[[nodiscard]] int SchemaTokens(const std::vector<Tool>& tools);

// What a listing costs.
struct ListingCost {
  std::string mode;               // "medium"
  int tools = 0;                  // visible tools, find_tools and call_tool included
  int tokens = 0;                 // SchemaTokens of the listing
  std::vector<std::string> core;  // visible names other than find_tools and call_tool
};

// The cost of the medium listing of `all`.
[[nodiscard]] ListingCost CostOf(const std::vector<Tool>& all);
// The cost as JSON indented by two spaces, with one final newline.
[[nodiscard]] std::string CostJSON(const ListingCost& c);

// The `find_tools` tool over `hidden`; `with_call_tool` picks the sentence
// that points to `call_tool`.
[[nodiscard]] Tool findToolsVia(std::vector<Tool> hidden, bool with_call_tool);
// What a `find_tools` call answers.
[[nodiscard]] Answer findHandler(const std::vector<Tool>& hidden, const base::Json& args);
// The `call_tool` tool, which calls any tool of `all` by name.
[[nodiscard]] Tool callTool(std::vector<Tool> all);

// The tools of `tools` that match `query`, best first.
[[nodiscard]] std::vector<const Tool*> rank(const std::vector<Tool>& tools, std::string_view query);
// The words of a lower-cased, trimmed query: runs of a-z and 0-9.
[[nodiscard]] std::vector<std::string> splitWords(std::string_view query);
// One line per family of `tools`: "browser: open, close", or a bare name.
[[nodiscard]] std::vector<std::string> families(const std::vector<Tool>& tools);
// The names block that `find_tools` shows.
[[nodiscard]] std::string namesBlock(const std::vector<Tool>& tools);

}  // namespace qvl::mcplocal
