// The tool rules and the scan of a conversation's tool calls; shell
// commands go to the shell rules.
#include "runner/internal/usage/agentlog/effects.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "platform/base/text.hpp"
#include "runner/internal/usage/agentlog/audit.hpp"

namespace qvl::agentlog {

namespace {

using Set = std::unordered_set<std::string_view>;

// Built on first use: nothing is built while the program starts.
const Set& ShellTools() {
  // A tool named here goes to the shell rules even when no command was found; an empty command
  // splits into no segments and so gives no effects.
  static const Set k = {"Bash", "PowerShell", "shell", "local_shell", "exec_command", "container.exec", "shell_command"};
  return k;
}
const Set& LocalTools() {
  // Names are matched whole and with their case. Classify gets here only after its shell test, so
  // a listed tool that carries a command is still judged by that command.
  static const Set k = {
      "Read", "Edit", "Write", "MultiEdit", "Glob", "Grep", "LS", "NotebookEdit", "NotebookRead", "TodoWrite",
      "TodoRead", "ToolSearch", "Skill", "AskUserQuestion", "ExitPlanMode", "EnterPlanMode", "WebFetch", "WebSearch",
      "BashOutput", "KillShell", "KillBash", "TaskStop", "TaskOutput", "Monitor", "ListAgents", "SendMessage",
      "ScheduleWakeup", "ReportFindings", "EnterWorktree", "ExitWorktree", "ListMcpResourcesTool",
      "ReadMcpResourceTool", "SendFeedback", "apply_patch", "update_plan", "view_image", "write_stdin",
  };
  return k;
}
const Set& Delegating() {
  static const Set k = {"Agent", "Task", "Workflow"};
  return k;
}
const Set& RemoteTriggers() {
  static const Set k = {"RemoteTrigger", "PushNotification", "CronCreate", "CronDelete"};
  return k;
}
const Set& WriteVerbs() {
  // Tested before the read verbs, so a name holding both sorts of word, such as `get_or_create`,
  // counts as a write.
  static const Set k = {
      "create", "add", "update", "delete", "remove", "send", "put", "move", "run", "execute", "approve", "pair", "publish",
      "upload", "record", "spawn", "stop", "set", "write", "post", "duplicate", "restore", "convert", "generate",
      "ingest", "comment", "link", "batch", "edit", "merge", "close", "deploy", "trigger", "invite", "share", "sync",
      "apply", "pin",
  };
  return k;
}
const Set& ReadVerbs() {
  static const Set k = {
      "get", "list", "read", "search", "fetch", "query", "status", "overview", "whoami", "find", "describe", "guide",
      "health", "capacity", "card", "view", "download", "export", "tail", "watch", "check", "wait", "map", "details",
      "graph", "tree", "authenticate", "discover", "screenshot", "context", "metadata", "ask", "answer", "output",
      "log", "logs",
  };
  return k;
}
const Set& MessageVerbs() {
  // These are all in WriteVerbs too and have to be, because mcpEffect looks for them only after a
  // write verb has matched.
  static const Set k = {"send", "comment", "invite", "post"};
  return k;
}
const Set& MachineWords() {
  static const Set k = {"machine", "terminal", "node"};
  return k;
}

Effect effect(std::string_view kind, bool sure, std::string_view tool, std::string what) {
  return Effect{.Turn = 0, .At = {}, .Kind = std::string(kind), .Sure = sure, .Tool = std::string(tool), .What = std::move(what)};
}

std::vector<Effect> artifactEffect(std::string_view input) {
  std::string action;
  if (auto doc = base::Unmarshal(input); doc && doc->is_object()) {
    if (const base::Json* a = doc->find("action"); a != nullptr && a->is_string()) action = a->as_string();
  }
  // Input that is not a JSON object, or has no text under `action`, counts as a publish. A named
  // action outside the list below, such as `view`, gives no effect.
  if (action.empty()) return {effect("publish", true, "Artifact", "artifact publish")};
  if (action == "pin" || action == "unpin" || action == "delete" || action == "publish") {
    return {effect("publish", true, "Artifact", "artifact " + action)};
  }
  return {};
}

std::vector<Effect> mcpEffect(std::string_view tool) {
  std::string_view op = tool;
  // The last `__` ends the server part, so only the operation is judged:
  // `mcp__forge__create_issue` leaves `create_issue`, and a verb in the server's name has no say.
  if (size_t cut = tool.rfind("__"); cut != std::string_view::npos) op = tool.substr(cut + 2);
  std::vector<std::string> words;
  std::string cur;
  // Only the words are lowercased; `op` keeps its case for the text shown. `post-Message` gives
  // `post` and `message`. Words must match whole, so `createIssue` becomes `createissue`, matches
  // nothing and is reported as unknown.
  for (char c : base::ToLower(op)) {
    if (c == '_' || c == '-' || c == '.') {
      words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  words.push_back(std::move(cur));
  auto any = [&](const Set& s) { return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return s.contains(w); }); };
  if (any(WriteVerbs())) {
    std::string_view kind = any(MessageVerbs()) ? "message" : "remote-write";
    // Machine words win over message verbs: `terminal_send` holds `send` but is reported as
    // `machine`.
    if (any(MachineWords())) kind = "machine";
    return {effect(kind, true, tool, std::string(op))};
  }
  if (any(ReadVerbs())) return {};
  return {effect("tool", false, tool, std::string(op) + ": effect unknown")};
}

}  // namespace

base::Json ToJson(const Effect& e) {
  return base::Json::object({
      {"turn", e.Turn},
      {"at", base::FormatRFC3339Nano(e.At)},
      {"kind", e.Kind},
      {"sure", e.Sure},
      {"tool", e.Tool},
      {"what", e.What},
  });
}

std::vector<Effect> Classify(std::string_view tool, std::string_view command, std::string_view input) {
  // MCP tools are kept out of the command test: `mcp__box__run` with the command `git push` is a
  // remote write, not a push. Another tool that carries a command, even one with an unknown name,
  // is judged by the shell rules.
  if (ShellTools().contains(tool) || (!command.empty() && !base::HasPrefix(tool, "mcp__"))) {
    return ShellEffects(tool, command);
  }
  if (LocalTools().contains(tool)) return {};
  if (Delegating().contains(tool)) {
    return {effect("delegated", false, tool, "a subagent did the work: its calls are in its own log")};
  }
  if (tool == "Artifact") return artifactEffect(input);
  if (RemoteTriggers().contains(tool)) return {effect("remote-write", true, tool, std::string(tool))};
  if (base::HasPrefix(tool, "mcp__")) return mcpEffect(tool);
  return {effect("tool", false, tool, std::string(tool) + ": effect unknown")};
}

std::string ShellText(std::string_view raw) {
  auto doc = base::Unmarshal(raw);
  if (!doc || !doc->is_object()) return "";
  const base::Json* cmd = doc->find("cmd");
  // A `cmd` of another type ends the search; a null or empty one falls through to `command`.
  if (cmd != nullptr && !cmd->is_null() && !cmd->is_string()) return "";
  if (cmd != nullptr && cmd->is_string() && !cmd->as_string().empty()) return cmd->as_string();
  const base::Json* command = doc->find("command");
  if (command == nullptr) return "";
  if (command->is_string()) return command->as_string();
  if (!command->is_array() || command->empty()) return "";
  std::vector<std::string> parts;
  for (const auto& p : command->as_array()) {
    if (!p.is_string()) return "";
    parts.push_back(p.as_string());
  }
  // Without a slash `find_last_of` gives npos, and npos + 1 wraps to 0, so the whole word is kept;
  // `/bin/zsh` becomes `zsh`.
  const std::string prog(base::TrimSuffix(base::ToLower(parts[0].substr(parts[0].find_last_of("/\\") + 1)), ".exe"));
  static const Set kShells = {"sh", "cmd", "zsh", "bash", "dash", "pwsh", "powershell"};
  // The third part is the script and is taken as it is. The flag in `cmd /c dir` has no dash, so
  // that command is joined with blanks and opened later by the shell rules.
  if (parts.size() > 2 && kShells.contains(prog) && base::HasPrefix(parts[1], "-")) return parts[2];
  return base::Join(parts, " ");
}

std::vector<Call> ClaudeCalls(std::string_view line) {
  auto doc = base::Unmarshal(line);
  if (!doc || !doc->is_object()) return {};
  const base::Json& type = (*doc)["type"];
  if (!type.is_string() || type.as_string() != "assistant") return {};
  const base::Json& content = (*doc)["message"]["content"];
  if (!content.is_array()) return {};
  std::vector<Call> out;
  for (const auto& b : content.as_array()) {
    // A malformed block drops the whole line, along with the calls already gathered from it.
    if (!b.is_object()) return {};
    const base::Json& bt = b["type"];
    const base::Json& name = b["name"];
    if ((!bt.is_null() && !bt.is_string()) || (!name.is_null() && !name.is_string())) return {};
    if (bt.as_string() != "tool_use" || name.as_string().empty()) continue;
    const base::Json* input = b.find("input");
    Call c;
    c.Tool = name.as_string();
    if (input != nullptr) {
      // The input is written out again from the parsed value. `command` is taken only when it is
      // text; otherwise Command stays empty and, outside the shell tools, the name decides.
      c.Input = base::Marshal(*input);
      if (const base::Json* cmd = input->is_object() ? input->find("command") : nullptr; cmd != nullptr && cmd->is_string()) {
        c.Command = cmd->as_string();
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<Call> CodexCalls(std::string_view line) {
  auto doc = base::Unmarshal(line);
  if (!doc || !doc->is_object()) return {};
  const base::Json& payload = (*doc)["payload"];
  if (!payload.is_object()) return {};
  const std::string& type = payload["type"].as_string();
  if (type == "local_shell_call") {
    const base::Json* action = payload.find("action");
    // The action object is written back to JSON so that ShellText can read it the way it reads a
    // function call's arguments. A missing action gives an empty command and so no effect.
    return {Call{.Tool = "local_shell", .Command = action ? ShellText(base::Marshal(*action)) : "", .Input = {}}};
  }
  if (type != "function_call" && type != "custom_tool_call") return {};
  auto text = [&](std::string_view key) -> std::string {
    const base::Json* v = payload.find(key);
    if (v == nullptr || v->is_null()) return "";
    return v->is_string() ? v->as_string() : base::Marshal(*v);
  };
  // Arguments usually come as a JSON text inside a string; a string that
  // decodes to a string again holds the arguments one level deeper.
  std::string args = text("arguments");
  // An empty or missing `arguments` falls back to `input`, where a custom tool call may hold its
  // arguments.
  if (args.empty()) args = text("input");
  if (auto inner = base::Unmarshal(args); inner && inner->is_string()) args = inner->as_string();
  std::string name = payload["name"].as_string();
  if (name.empty()) name = type;
  return {Call{.Tool = std::move(name), .Command = ShellText(args), .Input = args}};
}

EffectScan Effects(std::string_view agent, const std::string& path) {
  EffectScan scan;
  std::optional<TurnLine> (*reader)(std::string_view) = nullptr;
  std::vector<Call> (*calls)(std::string_view) = nullptr;
  if (agent == "claude") {
    reader = &ReadClaude;
    calls = &ClaudeCalls;
  } else if (agent == "codex") {
    reader = &ReadCodex;
    calls = &CodexCalls;
  } else {
    return scan;
  }
  auto done = EachLine(path, [&](std::string_view raw) {
    auto line = reader(raw);
    if (!line) return;
    // Counted before the calls are read, so that they carry the number of their own line. A call
    // in a line that is no message gets the number of the last one counted.
    if (line->Message) ++scan.Turns;
    for (const auto& c : calls(raw)) {
      for (auto& e : Classify(c.Tool, c.Command, c.Input)) {
        e.Turn = scan.Turns;
        e.At = line->At;
        // Picks one of the two counters for each effect, so Known plus Unknown equals the size of
        // List.
        ++(e.Sure ? scan.Known : scan.Unknown);
        scan.List.push_back(std::move(e));
      }
    }
  });
  if (!done) scan.Err = done.error();
  return scan;
}

}  // namespace qvl::agentlog
