#include "runner/internal/mcp/mcptools/registry.hpp"

#include "runner/internal/mcp/mcplocal/notes.hpp"

namespace qvl::mcptools {

namespace {
void join(std::vector<mcplocal::Tool>& all, std::vector<mcplocal::Tool> family) {
  for (auto& t : family) all.push_back(std::move(t));
}
}  // namespace

std::vector<mcplocal::Tool> Tools(const std::string& root, const std::string& journal_path) {
  (void)root;
  (void)journal_path;
  std::vector<mcplocal::Tool> all;
  join(all, mcplocal::NotesTools());
  return all;
}

}  // namespace qvl::mcptools
