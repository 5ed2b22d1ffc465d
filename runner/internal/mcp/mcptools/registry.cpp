#include "runner/internal/mcp/mcptools/registry.hpp"

#include "runner/internal/mcp/mcplocal/notes.hpp"
#include "runner/internal/mcp/mcplocal/runner_client.hpp"
#include "runner/internal/mcp/mcptools/atlas_tools.hpp"
#include "runner/internal/mcp/mcptools/block_tools.hpp"
#include "runner/internal/mcp/mcptools/catalog_tools.hpp"
#include "runner/internal/mcp/mcptools/browser_tools.hpp"
#include "runner/internal/mcp/mcptools/connect_tools.hpp"
#include "runner/internal/mcp/mcptools/context_tools.hpp"
#include "runner/internal/mcp/mcptools/debug_tools.hpp"
#include "runner/internal/mcp/mcptools/decision_tools.hpp"
#include "runner/internal/mcp/mcptools/docs_tools.hpp"
#include "runner/internal/mcp/mcptools/icons_tools.hpp"
#include "runner/internal/mcp/mcptools/log_tools.hpp"
#include "runner/internal/mcp/mcptools/map_tools.hpp"
#include "runner/internal/mcp/mcptools/machine_tools.hpp"
#include "runner/internal/mcp/mcptools/memory_tools.hpp"
#include "runner/internal/mcp/mcptools/mode_tools.hpp"
#include "runner/internal/mcp/mcptools/order_tools.hpp"
#include "runner/internal/mcp/mcptools/park_tools.hpp"
#include "runner/internal/mcp/mcptools/qa_tools.hpp"
#include "runner/internal/mcp/mcptools/office_tools.hpp"
#include "runner/internal/mcp/mcptools/rlm_tools.hpp"
#include "runner/internal/mcp/mcptools/run_tools.hpp"
#include "runner/internal/mcp/mcptools/runner_tools.hpp"
#include "runner/internal/mcp/mcptools/sessions_tools.hpp"
#include "runner/internal/mcp/mcptools/solutions.hpp"
#include "runner/internal/mcp/mcptools/spaces_tools.hpp"
#include "runner/internal/mcp/mcptools/thought_tools.hpp"
#include "runner/internal/mcp/mcptools/work_tools.hpp"

namespace qvl::mcptools {

namespace {
void join(std::vector<mcplocal::Tool>& all, std::vector<mcplocal::Tool> family) {
  for (auto& t : family) all.push_back(std::move(t));
}

// A family whose tools call the runner or the network.
std::vector<mcplocal::Tool> remote(std::vector<mcplocal::Tool> family) {
  for (auto& t : family) t.Remote = true;
  return family;
}

mcplocal::Tool remote(mcplocal::Tool t) {
  t.Remote = true;
  return t;
}
}  // namespace

std::vector<mcplocal::Tool> Tools(const std::string& root, const std::string& journal_path) {
  // The families that call the runner share one client, built now: the
  // environment and the token files are read once per served list.
  const mcplocal::runnerClient rc = mcplocal::defaultRunner();
  std::vector<mcplocal::Tool> all;
  join(all, DecisionTools(root, journal_path));
  join(all, OfficeTools(root));
  all.push_back(orderWrite(root));
  join(all, remote(BrowserTools(rc, root)));
  join(all, remote(LogTools(std::nullopt)));
  join(all, remote(SpacesTools(rc, root)));
  join(all, remote(ConnectTools(rc)));
  join(all, remote(PlanningTools(rc)));
  join(all, MapTools(rc, root));
  join(all, ContextTools(nullptr, root));
  join(all, AtlasTools(root));
  all.push_back(catalogRead(root));
  // The block tools: four that find, draft, compose and wrap, then the
  // three of the verified shelf, with a JavaScript sandbox rooted at the
  // working copy.
  join(all, BlockTools(root));
  scriptlane::Node node;
  node.Root = root;
  join(all, VerifiedBlockTools(root, nullptr, std::make_shared<blockloop::NodeSandbox>(std::move(node))));
  // The QA tools build their runner client on each call. They stay on the
  // server's one queue: an agent's record start, its stop and the proof
  // after them are answered in the order they were asked.
  join(all, QaTools(root));
  // The hand-in, work-log and seen tools build their client on each call.
  all.push_back(remote(workSubmit(std::nullopt)));
  all.push_back(remote(workLog(std::nullopt)));
  join(all, remote(SeenTools(std::nullopt)));
  join(all, remote(TerminalTools(rc)));
  join(all, remote(RunTools(runsclient::NewRemote())));
  join(all, ThoughtTools(root));
  join(all, RLMTools(root));
  join(all, remote(ModeTools(rc)));
  join(all, remote(DebugTools(rc, root)));
  join(all, SessionTools(root, journal_path));
  join(all, SessionsJournalTools(root, journal_path));
  all.push_back(memorySearch(std::nullopt, root));
  join(all, IconsTools(root));
  join(all, mcplocal::NotesTools());
  join(all, DocsTools(root));
  join(all, MachineTools());
  return all;
}

}  // namespace qvl::mcptools
