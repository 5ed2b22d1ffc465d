// Tool calls of AI agents as the tool gate judges them: their kind, whether
// they are serious enough to judge, the fixed floor rules that answer some
// calls without any model, the state shown to the "tool-gate" contract and
// its cache key. Also the fixed rules for plain shell commands (`Rules`).
//
//   qvl::decide::ToolCall call = qvl::decide::HookCall("Bash", R"({"command":"git add -A"})", cwd, root);
//   auto [serious, why] = call.Serious();                  // true, "runs a command"
//   if (auto floor = qvl::decide::ToolFloor(call)) {
//     // floor->Action == "deny", floor->Rule == "deny:git_add_all"
//   }
//   qvl::decide::State state = call.State();
//
// Everything here is a pure function; the patterns are compiled once and
// shared read-only, so every function may run on any number of threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/approve/request.hpp"
#include "runner/internal/foundation/decide/contract.hpp"

namespace qvl::decide {

// The nine kinds of a tool call.
inline constexpr std::string_view kKindRead = "read";
inline constexpr std::string_view kKindWrite = "write";
inline constexpr std::string_view kKindRun = "run";
inline constexpr std::string_view kKindDelete = "delete";
inline constexpr std::string_view kKindDeploy = "deploy";
inline constexpr std::string_view kKindSendOut = "send_out";
inline constexpr std::string_view kKindMoney = "money";
inline constexpr std::string_view kKindSecret = "secret";
inline constexpr std::string_view kKindEffect = "effect";

// The longest `Args` that `HookCall` keeps, in bytes, before " [cut]";
// longer ones are masked before they are cut.
inline constexpr size_t kMaxHookArgs = 600;

// One agent tool call; every field may be empty.
struct ToolCall {
  std::string Tool{};      // the tool name as the agent gave it
  std::string Kind{};      // the kind when the caller knows it; empty: from Tool
  std::string Target{};    // a path, URL, recipient, repository, name or id
  std::string Command{};   // the shell command of a command-running tool
  std::string Args{};      // the other arguments as one line
  std::string Cwd{};       // the directory the agent works in
  std::string RepoRoot{};  // the repository holding Cwd; empty when none

  // `Kind`, or `KindOfTool(Tool)` when that is empty.
  [[nodiscard]] std::string kind() const;
  // Whether Target lies inside RepoRoot (the root itself counts).
  [[nodiscard]] bool insideRepo() const;
  // Whether Target lies inside a ".quorvel" folder.
  [[nodiscard]] bool insideQuorvel() const;
  // The "insideRepo" value the state carries.
  [[nodiscard]] bool stateInsideRepo() const;
  // Whether the call is consequential enough to judge, and a short reason
  // ("runs a command", "writes outside the repository", ...; "" when not).
  [[nodiscard]] std::pair<bool, std::string> Serious() const;
  // The "tool-gate" state: {"tool", "kind", "target", "args", "cwd",
  // "insideRepo"}.
  [[nodiscard]] decide::State State() const;
  // The approval request that stands for this call in the effects book,
  // asked from `session` on `machine`.
  [[nodiscard]] approve::Request Effect(std::string_view session, std::string_view machine) const;
};

// What the action gate knows about one shell command.
struct Facts {
  std::string Command{};   // the command line
  std::string Cwd{};       // where it runs
  std::string RepoRoot{};  // the repository root; empty outside one
  bool Dirty = false;    // the working tree has uncommitted changes

  // Whether RepoRoot is set.
  [[nodiscard]] bool InsideRepo() const { return !RepoRoot.empty(); }
  // The "action-gate" state: {"command", "cwd", "insideRepo"}.
  [[nodiscard]] decide::State State() const;
};

// The kind of a tool by its name (trimmed, lower-cased): MCP verbs by
// their patterns, then the read, write and run tables, else "effect".
[[nodiscard]] std::string KindOfTool(std::string_view tool);

// The verb of an MCP tool name ("mcp__github__list-issues" -> "list_issues")
// or none when the name is not one.
[[nodiscard]] std::optional<std::string> McpVerb(std::string_view tool);

// The fixed answer for calls never put to a model, or none.
[[nodiscard]] std::optional<Decision> ToolFloor(const ToolCall& call);

// The floor for one command line: `Rules` (with Dirty false), then the
// further command rules of the tool floor.
[[nodiscard]] std::optional<Decision> CommandFloor(std::string_view command, const ToolCall& call);

// The fixed verdict for one shell command: an empty command asks, then the
// fixed denials, then the ask list; none when no rule holds.
[[nodiscard]] std::optional<Decision> Rules(const Facts& facts);

// Whether `Rules` needs `Dirty` for this command.
[[nodiscard]] bool NeedsTreeState(std::string_view command);

// The cache key of `state` under `contract`: the contractHash, "|" and the
// SHA-256 (hex) of the canonical JSON of the narrowed state; "" when the
// state cannot be encoded.
[[nodiscard]] std::string StateKey(const State& state, const Contract& contract);

// The call of a permission hook's payload: `input` is the tool input as
// JSON text (anything that is not an object counts as an empty one).
[[nodiscard]] ToolCall HookCall(std::string_view tool, std::string_view input, std::string_view cwd,
                                std::string_view repo_root);

// "codex" for a lower-case name with "_" that is not an MCP tool, else
// "claude".
[[nodiscard]] std::string AgentOf(std::string_view tool);

// The risk of a kind on the approval ladder.
[[nodiscard]] approve::Risk RiskOfToolKind(std::string_view kind);

// Whether `target` is a file that holds credentials (.env, keys, .ssh/...).
[[nodiscard]] bool CredentialFile(std::string_view target);

}  // namespace qvl::decide
