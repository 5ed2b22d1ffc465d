// The environments under which Claude Code and Codex children are billed,
// and the reading of a provider's limit message.
//
// An environment is an ordered list of NAME=value entries. The merges here
// drop some entries by name and append their own at the end, so the later
// of two entries of one name is the one a child sees.
//
//   auto env = accounts::claudeEnv(ctx, proc::ChildEnv());   // bought access, else the active account
//   auto merged = accounts::withAccountEnv(env, acct.Env());
//   auto until = accounts::parseResetAt("limit reached, resets 3pm", base::Time::Now());
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"

namespace qvl::accounts {

using EnvList = std::vector<std::string>;

// The name of an entry: the text before its first "=", or all of it.
[[nodiscard]] std::string_view envName(std::string_view entry);
// True when some entry has exactly this name.
[[nodiscard]] bool setsName(const EnvList& env, std::string_view name);
// True when some entry has exactly this name and a value that is not blank.
[[nodiscard]] bool envHasValue(const EnvList& env, std::string_view name);

// `env` without CLAUDE_CONFIG_DIR, the names `account` sets and the ten
// Claude credential names (CLAUDE_CONFIG_DIR and those ten compared without
// case), then `account`.
[[nodiscard]] EnvList withAccountEnv(const EnvList& env, const EnvList& account);
// `env` without the names `account` sets and the six Codex credential names
// (without case), then `account`.
[[nodiscard]] EnvList withCodexAccountEnv(const EnvList& env, const EnvList& account);
// `env` without the names `overlay` sets, then `overlay`.
[[nodiscard]] EnvList overlayEnv(const EnvList& env, const EnvList& overlay);

// The environment of a Claude Code child billed to the chosen bought
// access: whether one is chosen, and the environment. A chosen access
// whose key cannot be read is an error, so no other login is billed.
struct BoughtEnv {
  bool chosen = false;
  EnvList env;
};
[[nodiscard]] Result<BoughtEnv> boughtClaudeEnv(const Context& ctx, const EnvList& env);
// The bought-access names present in `env` (once per entry) while a bought
// access is chosen; none otherwise. A container run passes exactly these.
[[nodiscard]] std::vector<std::string> boughtEnvNames(const EnvList& env);
// The environment of a Claude Code child: the bought access, else the
// active stored Claude account, else `env` unchanged.
[[nodiscard]] Result<EnvList> claudeEnv(const Context& ctx, const EnvList& env);

// The first line of a limit message, trimmed, masked, its controls made
// visible and cut to 160 bytes on a whole character; "the provider
// reported a limit" when that is empty.
[[nodiscard]] std::string limitReason(std::string_view message);
// The clock time a limit message names after "reset" or "resets", on the
// day of `now` in its offset, or the next day when already past; none when
// the message names no valid time.
[[nodiscard]] std::optional<base::Time> parseResetAt(std::string_view message, base::Time now);

}  // namespace qvl::accounts
