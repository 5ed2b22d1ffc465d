// The command lines of terminal tabs: what a client asks of a tab (resume a
// conversation, a model, an access mode, whether the agent may read the
// repository) as the arguments of each agent program, with the refusals
// the opener answers 400 "bad_request".
//
//   auto args = termdoor::agentAccessArgs("codex", "last", "", "skip", "1", "");
//   // {"resume", "--last", "-c", "tui.animations=false", "-c", "approval_policy=\"never\"", ...}
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace qvl::termdoor {

// True for an agent conversation id: 36 characters, "-" at 8, 13, 18 and
// 23, hexadecimal digits of either case elsewhere.
[[nodiscard]] bool isSessionID(std::string_view s);

// True for a model name: 1 to 64 characters, not beginning with "-", of
// ASCII letters, digits and "-._:/[]".
[[nodiscard]] bool isModelName(std::string_view s);

// The access mode named by `given`: "" and "check" → "check", "full" and
// "skip" → "full", "approve" and "ask" → "approve", "off" → "off"; anything
// else is refused.
[[nodiscard]] Result<std::string> normalizeAccess(std::string_view given);

// The reading switch: "", "1", "on", "true" → true; "0", "off", "false" →
// false; anything else is refused.
[[nodiscard]] Result<bool> normalizeRead(std::string_view given);

// Claude Code's arguments for an access mode and the reading switch.
[[nodiscard]] std::vector<std::string> claudeAccessArgs(std::string_view mode, bool reading);

// The arguments of a tab of `kind` ("shell", "box", "claude", "codex",
// "grok" or "cursor"), without the program itself. `default_claude_model`
// is the model a claude tab gets when neither a model nor a resume is
// asked ("" when the machine knows none: then no "--model" is given).
[[nodiscard]] Result<std::vector<std::string>> agentAccessArgs(std::string_view kind, std::string_view resume,
                                                               std::string_view model, std::string_view mode,
                                                               std::string_view read,
                                                               std::string_view default_claude_model);

}  // namespace qvl::termdoor
