// The journal the agent sessions of one machine share: one "work" event per
// finished step worth knowing about (pushed, merged, found the cause,
// handed over), written by `sessions_journal_add` and read back newest
// first, with filters, by `sessions_journal`.
//
//   auto tools = mcptools::SessionsJournalTools(root, journal_path);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runner/internal/mcp/mcplocal/tool.hpp"

namespace qvl::mcptools {

// One event for the owner's agents group.
struct AgentsEvent {
  std::string Type;     // "status"
  std::string Session;
  std::string Text;
};

// The client of the owner's agents group: `Publish` returns at once and
// delivers in a task of its own.
class AgentsMirror {
 public:
  virtual ~AgentsMirror() = default;
  virtual void Publish(const AgentsEvent& ev) = 0;
};

// Finds the agents group of a repository root; null when there is none.
using MirrorFinder = std::function<std::shared_ptr<AgentsMirror>(const std::string& root)>;

// Installs the finder the writing tool asks (null: no agents group). The
// default finds none: this build carries no agents-group client, and the
// mirror is off anyway when QUORVEL_AGENTS_GROUP is "0", "no", "off" or
// "false". Returns the previous finder.
MirrorFinder SetMirrorFinder(MirrorFinder finder);

// The mirror of `root`, or null.
[[nodiscard]] std::shared_ptr<AgentsMirror> officeMirror(const std::string& root);

// sessions_journal_add, then sessions_journal.
[[nodiscard]] std::vector<mcplocal::Tool> SessionsJournalTools(const std::string& root, const std::string& journal_path);
[[nodiscard]] mcplocal::Tool sessionsJournalAdd(const std::string& root, const std::string& journal_path);
[[nodiscard]] mcplocal::Tool sessionsJournalRead(const std::string& journal_path);

}  // namespace qvl::mcptools
