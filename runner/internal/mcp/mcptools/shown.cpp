/*
 * Wraps a tool's handler so that its answer text, errors included, is filtered while the other
 * answer fields stay untouched.
 */
#include "runner/internal/mcp/mcptools/shown.hpp"

#include <utility>

#include "platform/term/term.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::mcptools {

std::string Shown(std::string_view text) { return term::Visible(secretmask::Mask(text).text); }

mcplocal::Tool ShieldedTool(mcplocal::Tool tool) {
  // The old handler is moved into the lambda before being overwritten, or the wrapper would lose
  // it.
  tool.Handle = [h = std::move(tool.Handle)](const Context& ctx, const base::Json& args) {
    mcplocal::Answer a = h(ctx, args);
    a.Text = Shown(a.Text);
    return a;
  };
  return tool;
}

std::vector<mcplocal::Tool> Shielded(std::vector<mcplocal::Tool> tools) {
  for (auto& t : tools) t = ShieldedTool(std::move(t));
  return tools;
}

}  // namespace qvl::mcptools
