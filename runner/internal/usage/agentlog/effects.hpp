// What the tool calls of a recorded Claude Code or Codex conversation did
// beyond the working copy: pushes, deploys, publishing, writes to remote
// services, messages to people, work on other machines, database changes.
// Calls are judged by fixed rules on their tool name, shell command and
// input; nothing is executed and nothing is written.
//
//   auto scan = agentlog::Effects("claude", path);
//   if (scan.Err) fail(*scan.Err);
//   for (const auto& e : scan.List) show(e.Turn, e.Kind, e.What);
//
// A shell command is split into segments; wrappers (shells, sudo, env and
// the like) are opened up to four levels deep, and each segment's text is
// shown redacted: credentials after the usual words and flags become "***".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::agentlog {

struct Effect {
  // Turns counted up to and including the line that holds the call.
  int64_t Turn = 0;
  // That line's time; the zero time when it had none.
  base::Time At{};
  // "push", "deploy", "publish", "remote-write", "message", "machine",
  // "database" (sure) or "delegated", "tool", "shell" (not sure).
  std::string Kind{};
  bool Sure = false;
  std::string Tool{};
  // The redacted shell segment, the MCP operation name, or a fixed text.
  std::string What{};

  bool operator==(const Effect&) const = default;
};

// {"turn","at","kind","sure","tool","what"}, every key always written.
[[nodiscard]] base::Json ToJson(const Effect& e);

// The effects of one shell command run by `tool`, in segment order: the
// sure ones (each kind and text once), then at most one unsure "shell" for
// the first segment whose effect could not be told.
[[nodiscard]] std::vector<Effect> ShellEffects(std::string_view tool, std::string_view command);

// The effects of one tool call; `input` is its raw JSON input.
[[nodiscard]] std::vector<Effect> Classify(std::string_view tool, std::string_view command, std::string_view input);

struct EffectScan {
  int64_t Turns = 0;
  // Effects whose kind is sure, and the others.
  int64_t Known = 0;
  int64_t Unknown = 0;
  std::vector<Effect> List{};
  // The open's or a read's error; what was gathered before it is kept.
  std::optional<Error> Err{};
};

// Goes once through the transcript of `agent` ("claude" or "codex") at
// `path`; any other agent gives an empty scan.
[[nodiscard]] EffectScan Effects(std::string_view agent, const std::string& path);

// One tool call found in a transcript line.
struct Call {
  std::string Tool{};
  std::string Command{};
  std::string Input{};
};
[[nodiscard]] std::vector<Call> ClaudeCalls(std::string_view line);
[[nodiscard]] std::vector<Call> CodexCalls(std::string_view line);
// The shell command that a call's JSON input names in `cmd` or `command`.
[[nodiscard]] std::string ShellText(std::string_view raw);

// Exposed for tests: the segments a command splits into, and the redacted
// text of one segment.
[[nodiscard]] std::vector<std::string> Segments(std::string_view text, int depth = 0);
[[nodiscard]] std::string Redact(std::string_view text);

}  // namespace qvl::agentlog
