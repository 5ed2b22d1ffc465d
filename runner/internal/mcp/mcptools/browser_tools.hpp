// The browser tools: an agent opens its own session in the runner's
// browser pool (or a device emulator, or adopts a Chromium already running
// on a loopback debugging port), acts in it one step at a time, reads the
// page, saves a screenshot into the working copy and closes it, and lists
// the open sessions and the owner's shared profiles. The pool belongs to
// the runner; these tools are thin clients of its /browser routes, and
// every tool that acts on a session refuses to guess which one is meant.
//
//   std::vector<mcplocal::Tool> tools = mcptools::BrowserTools(mcplocal::defaultRunner(), root);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"
#include "runner/internal/mcp/mcplocal/runner_client.hpp"
#include "runner/internal/mcp/mcplocal/tool.hpp"

namespace qvl::mcptools {

// The sentence every session tool refuses a blank session_id with.
inline constexpr std::string_view kSessionRequired =
    "session_id is required: ten agents share this machine, and a call without it would drive somebody else's "
    "browser.";

// The most of a page's text `browser_read` answers, in bytes.
inline constexpr size_t kMaxPageRead = 20000;

// The nine browser tools in their listed order; without a client the
// default runner's.
[[nodiscard]] std::vector<mcplocal::Tool> BrowserTools(std::optional<mcplocal::runnerClient> rc,
                                                       const std::string& root);

// A reply value in its plain form: a string unchanged, a number in its
// shortest decimal form, true or false, and "<nil>" for a missing key.
[[nodiscard]] std::string valueText(const base::Json& v);

}  // namespace qvl::mcptools
