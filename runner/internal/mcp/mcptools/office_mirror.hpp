// The mirror of the office to the owner's agents group: the door wraps its
// office tools so that claims, releases, messages, deploy-queue states and
// intent cards reach the group, and the owner's replies are pulled into the
// rooms of the hub before a session's call runs. Intent cards are paced at
// one a minute per session; a card still waiting goes out before that
// session's release and when the door's input ends (FlushIntents).
//
//   if (auto group = mcptools::groupFor(root)) mcptools::mirrorOffice(tools, hub, group);
//   ...serve...
//   mcptools::FlushIntents();
//
// Nothing here fails an office tool: a mirror that is off, slow or failing
// only means that less reaches the group.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/mcp/mcplocal/tool.hpp"
#include "runner/internal/office/agenthub/agenthub.hpp"
#include "runner/internal/office/agentsgroup/agentsgroup.hpp"

namespace qvl::mcptools {

// Finds the agents group of a working copy (none: the tools stay bare).
using GroupFinder = std::function<std::shared_ptr<agentsgroup::Client>(const std::string& root)>;
// Installs the finder (null restores agentsgroup::FromMachine); returns the previous one.
GroupFinder SetGroupFinder(GroupFinder f);
// The group of `root` through the installed finder.
[[nodiscard]] std::shared_ptr<agentsgroup::Client> groupFor(const std::string& root);

// Runs a function after a delay in a task of its own; returns its cancel.
using DoorTimer = std::function<std::function<void()>(base::Duration delay, std::function<void()> fn)>;
// Installs the timer (null restores the default); returns the previous one.
DoorTimer SetDoorTimer(DoorTimer t);

// Wraps the office tools of `tools` (found by name) for the mirror `group`.
void mirrorOffice(std::vector<mcplocal::Tool>& tools, const std::string& hub,
                  std::shared_ptr<agentsgroup::Client> group);

// The group event a successful office call makes, if any.
[[nodiscard]] std::optional<agentsgroup::Event> officeEvent(std::string_view tool, const base::Json& args);
// Pulls the owner's replies for `session` into the hub (at most every 15 s).
void pullOwner(const std::string& hub, agentsgroup::Client& group, const std::string& session);
// The card cut until its JSON is at most 2,048 bytes (or its fields are at 20 characters).
[[nodiscard]] agenthub::Intent fitCard(agenthub::Intent card);
// "intent · goal: ... · now: ... · next: ... · waiting: ...", or "".
[[nodiscard]] std::string cardText(const agenthub::Intent& card);
// Sends every waiting intent card and waits for delivery.
void FlushIntents();

// Makes the sessions journal's writer publish to the same agents group.
void InstallJournalMirror();

}  // namespace qvl::mcptools
