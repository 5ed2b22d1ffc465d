// What an outside coding agent's conversation came to, read from the
// transcript that Claude Code or Codex keeps of it: finished, cut off in the
// middle of a tool call, or waiting for the person; what the person last
// asked and what the agent last said; how many turns it had. The per-line
// readers are shared with the scan of a conversation's tool calls.
//
//   auto path = agentlog::ConversationPath(home, "claude", "/work/app", thread);
//   if (!path.empty()) {
//     auto audit = agentlog::Audit("claude", path);
//     if (audit) show(audit->State, audit->Asked, audit->Said);
//   }
//
// Transcripts are other programs' files: they are opened only as regular
// files, never through a link in their place and without blocking, and read
// one line at a time with a bound on a line.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/time.hpp"

namespace qvl::agentlog {

// The first size of the line buffer and the longest line a transcript may
// hold; a longer line ends the scan with an error.
inline constexpr size_t kLineStart = size_t{64} << 10;
inline constexpr size_t kLineMax = size_t{8} << 20;

// One transcript line as the readers see it.
struct TurnLine {
  // "human", "agent" or empty.
  std::string Role{};
  std::string Text{};
  // The zero time when the line has none or it does not parse.
  base::Time At{};
  // Tool calls the line starts, and those whose result it carries.
  std::vector<std::string> Opened{};
  std::vector<std::string> Closed{};
  // Whether the line counts as a turn.
  bool Message = false;
};

struct AuditResult {
  // "empty", "interrupted", "waiting" or "finished".
  std::string State = "empty";
  // "human", "agent" or empty.
  std::string LastRole{};
  // The person's last text and the agent's, each shortened by Say.
  std::string Asked{};
  std::string Said{};
  // Tool calls started and never answered.
  int64_t Open = 0;
  int64_t Turns = 0;
  // The time of the last line that had one.
  base::Time Last{};
};

// Sums up the transcript at `path` of `agent` ("claude" or "codex"); any
// other agent gives an empty result without opening the file. The error is
// the open's, a read's, or that of a line longer than kLineMax.
[[nodiscard]] Result<AuditResult> Audit(std::string_view agent, const std::string& path);

// The transcript of conversation `thread` of `agent` below `home`: Codex's
// single ~/.codex/sessions/*/*/*/rollout-*-<thread>.jsonl, or Claude Code's
// ~/.claude/projects/<slug of cwd>/<thread>.jsonl when it exists. Empty when
// there is none, more than one, or `thread` could name a file elsewhere.
[[nodiscard]] std::string ConversationPath(std::string_view home, std::string_view agent, std::string_view cwd,
                                           std::string_view thread);

// The per-line readers: the line as the audit sees it, or none when the
// line does not count.
[[nodiscard]] std::optional<TurnLine> ReadClaude(std::string_view line);
[[nodiscard]] std::optional<TurnLine> ReadCodex(std::string_view line);

// An RFC 3339 time with any fraction; the zero time for an empty text or
// one that does not parse.
[[nodiscard]] base::Time Stamp(std::string_view text);
// Whether the agent itself put `text` into the person's turn (environment
// context, reminders, skill headers and the like).
[[nodiscard]] bool ServiceText(std::string_view text);
// `text` on one line: white space runs made one blank, both ends trimmed,
// secrets masked, cut to 240 code points and "…".
[[nodiscard]] std::string Say(std::string_view text);

// Calls `visit` with each line of the transcript at `path` (without its line
// feed or a carriage return before it), through a buffer that starts at
// kLineStart and grows to kLineMax. Stops with an error at a longer line.
[[nodiscard]] Result<> EachLine(const std::string& path, const std::function<void(std::string_view)>& visit);

}  // namespace qvl::agentlog
