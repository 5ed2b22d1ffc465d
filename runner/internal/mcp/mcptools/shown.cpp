#include "runner/internal/mcp/mcptools/shown.hpp"

#include <utility>

#include "platform/term/term.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::mcptools {

std::string Shown(std::string_view text) { return term::Visible(secretmask::Mask(text).text); }

std::vector<mcplocal::Tool> Shielded(std::vector<mcplocal::Tool> tools) {
  for (auto& t : tools) {
    t.Handle = [h = std::move(t.Handle)](const Context& ctx, const base::Json& args) {
      mcplocal::Answer a = h(ctx, args);
      a.Text = Shown(a.Text);
      return a;
    };
  }
  return tools;
}

}  // namespace qvl::mcptools
