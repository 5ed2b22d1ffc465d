// The office tools of the door: the agents that work in one repository see
// who holds which paths, claim and release paths, talk to each other in
// rooms, read what the others said, keep an intent card current and stand
// in the production deploy queue. Every tool works on the files of the
// repository's hub folder (`agenthub`), reads them afresh on each call and
// answers one text; a refusal is a sentence with the error flag set.
//
//   std::vector<mcplocal::Tool> office = mcptools::OfficeTools(root);
//
// Office identity is cooperative: a caller names its claim id and speaks
// as it; nothing proves that the caller is the session that claimed it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/mcp/mcplocal/tool.hpp"
#include "runner/internal/office/agenthub/agenthub.hpp"

namespace qvl::mcptools {

// The states of the deploy queue, in their order.
[[nodiscard]] const std::vector<std::string_view>& queueStates();

// office_status, office_claim, office_release, intent_set, office_say,
// office_ask, office_answer, office_inbox, office_queue, office_links,
// lane_submit and lane_status, bound to the hub
// of the repository at `root` (found once, now).
[[nodiscard]] std::vector<mcplocal::Tool> OfficeTools(const std::string& root);

// The tools one by one, bound to the hub folder `hub`.
[[nodiscard]] mcplocal::Tool officeStatus(const std::string& hub);
[[nodiscard]] mcplocal::Tool officeClaim(const std::string& hub);
[[nodiscard]] mcplocal::Tool officeRelease(const std::string& hub);
[[nodiscard]] mcplocal::Tool officeIntentSet(const std::string& hub);
// office_say, office_ask or office_answer, by the kind of message it posts.
[[nodiscard]] mcplocal::Tool officeSay(const std::string& hub, std::string_view kind);
[[nodiscard]] mcplocal::Tool officeInbox(const std::string& hub);
[[nodiscard]] mcplocal::Tool officeQueue(const std::string& hub);

// The room of the claim `id` (its room, or its id), whether or not its
// lease has passed: "no claim [%s] — call office_claim first, then speak"
// without a claim file, or the failure to read the claims.
[[nodiscard]] Result<std::string> roomOf(const std::string& hub, std::string_view id);

// "lease until <lease>", or the phrase of a claim without a lease.
[[nodiscard]] std::string leasePhrase(std::string_view lease);
// " · role <role>", or nothing for no role.
[[nodiscard]] std::string roleSuffix(std::string_view role);
// The lines of an intent card as office_status shows them at `now`.
[[nodiscard]] std::vector<std::string> intentLines(base::Time now, const agenthub::Intent& card);
// "just now", "%d min ago" or "%dh ago".
[[nodiscard]] std::string agoPhrase(base::Duration d);
// The machine's host name up to its first dot; "" when it cannot be read.
[[nodiscard]] std::string machineName();

}  // namespace qvl::mcptools
