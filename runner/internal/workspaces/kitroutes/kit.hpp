// The kit panel: one read-only answer per workspace that gathers what the
// clients' side panel shows beside an agent's tab. Which of the system's own
// MCP doors the working copy lists, whether the tab's agent really used the
// local door, the skills, the runnable actions (cached 30 s per folder), the
// project's agent definitions, the workspace's running fleet runs, and how
// full the tab's Claude Code context window is with the price of the next
// turn. No source that fails fails the answer: it gives an empty list,
// "unknown" or no window.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::tokens {
struct Table;
}  // namespace qvl::tokens

namespace qvl::kitroutes {

// One runnable action of the working copy.
struct kitAction {
  std::string ID{};  // the action's folder, ":" and its command
  std::string Title{};
  std::string Cmd{};
  std::string Dir{};
  std::string Kind{};
};
[[nodiscard]] base::Json ToJSON(const kitAction& a);

// How full a Claude Code conversation's context window is.
struct kitWindow {
  int64_t Tokens = 0;
  std::string Model{};
  double NextTurnUSD = 0;
  bool Priced = false;
  std::string Advice{};  // "ok", "heavy" or "fold"
};
[[nodiscard]] base::Json ToJSON(const kitWindow& w);

// The most of a transcript's end that is read.
inline constexpr size_t kTailBytes = 262144;

// The last 256 KiB of the regular file at `path` (the whole file when it is
// smaller); nothing when it cannot be read.
[[nodiscard]] std::optional<std::string> transcriptTail(const std::string& path);

// Whether a transcript's tail shows an assistant turn that used a tool of
// the local door.
[[nodiscard]] bool tailTouchesDoor(std::string_view tail);
[[nodiscard]] bool transcriptTouchesDoor(const std::string& path);

// The window of the last assistant line of a tail that reports a positive
// context, priced by `prices`; none when no line does.
[[nodiscard]] std::optional<kitWindow> windowFromTail(std::string_view tail, const tokens::Table& prices);
[[nodiscard]] std::optional<kitWindow> windowFromTranscript(const std::string& path, const tokens::Table& prices);

// The price table, loaded once per process from its default path; empty
// when it could not be.
[[nodiscard]] const tokens::Table& windowPrices();

// Whether two folders are the same once cleaned and their links resolved;
// false when either is empty.
[[nodiscard]] bool isHomeDir(const std::string& a, const std::string& b);

// The runnable actions of a working copy: none for the home folder itself,
// else the cached scan of the folder when younger than 30 s, else a new one.
[[nodiscard]] std::vector<kitAction> kitActionsOf(const std::string& folder, const std::string& home);
[[nodiscard]] std::vector<kitAction> cachedActionsOf(const std::string& folder);

// The agent definitions of the working copy's .quorvel/agents, those that
// load, in order.
[[nodiscard]] std::vector<base::Json> kitAgents(const std::string& folder);

}  // namespace qvl::kitroutes
