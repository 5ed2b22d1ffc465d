/*
 * Sorts a tool call into a kind and applies fixed rules to it before any model has a say. HookCall
 * builds the ToolCall from the hook's input, and its kind then steers the rest: whether the call
 * is serious, which floor rule holds for it, what state is shown to the judge and which approval
 * request it becomes. Command text runs through ordered pattern lists in which the first match
 * wins. The patterns live in one read-only table that is built on first use, and an empty optional
 * means that no rule spoke, not that the call is allowed.
 */
#include "runner/internal/foundation/decide/toolcall.hpp"

#include <array>
#include <set>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::decide {

namespace {

using base::Regex;

// A fixed command rule.
struct Rule {
  // The three views do not own their text, so a rule must be made from string literals or other
  // text that lives as long as the table.
  std::string_view action;
  std::string_view id;
  std::string_view reason;
  Regex re;
};

Rule MakeRule(std::string_view action, std::string_view id, std::string_view reason, std::string_view pattern) {
  return Rule{action, id, reason, Regex::MustCompile(pattern)};
}

// Everything compiled once, shared read-only.
struct Tables {
  // Entries must be in lower case, because KindOfTool lowers the tool name before it looks here.
  std::set<std::string, std::less<>> read_tools = {
      "read",        "glob",          "grep",            "ls",           "notebookread",   "websearch",
      "webfetch",    "todowrite",     "todoread",        "task",         "agent",          "toolsearch",
      "skill",       "lsp",           "exitplanmode",    "enterplanmode", "askuserquestion", "list_dir",
      "read_file",   "search",        "repo_map",        "context_find", "context_outline", "context_refs",
      "context_read", "context_pack", "why_for",         "log_decision"};
  std::set<std::string, std::less<>> write_tools = {"write",     "edit",         "multiedit",      "notebookedit",
                                                    "edit_file", "context_edit", "context_insert", "apply_patch"};
  std::set<std::string, std::less<>> run_tools = {"bash", "run_command", "shell", "exec"};

  // The verb patterns match whole words between underscores: "get_token" holds a secret word,
  // "tokenize" does not. McpVerb turns hyphens into underscores first, so they split words as
  // well.
  Regex verb_secret = Regex::MustCompile(
      "(^|_)(secret|secrets|credential|credentials|token|tokens|password|passwd|apikey|api_key|keychain)(_|$)");
  // Anchored at the start, unlike the other verb patterns: "list_files" reads, but "send_status"
  // does not count as a read.
  Regex verb_read = Regex::MustCompile(
      "^(get|list|read|search|find|query|fetch|describe|status|show|view|check|whoami|count|tail|inspect|recall|"
      "lookup|ls|cat)(_|$)");
  Regex verb_money = Regex::MustCompile(
      "(^|_)(pay|payment|charge|refund|invoice|transfer|purchase|checkout|payout|subscribe|billing)(_|$)");
  Regex verb_deploy =
      Regex::MustCompile("(^|_)(deploy|release|publish|ship|merge|push|promote|rollout|rollback)(_|$)");
  Regex verb_send_out = Regex::MustCompile(
      "(^|_)(send|post|reply|comment|message|email|mail|notify|share|invite|tweet|announce|answer)(_|$)");
  Regex verb_delete = Regex::MustCompile("(^|_)(delete|remove|drop|destroy|purge|wipe|truncate)(_|$)");

  // Matches by file name at the end of the path, or by a folder such as .ssh anywhere in it.
  // ".env.local" and "home/.aws/config" match, "src/environment.ts" does not.
  Regex credential_file = Regex::MustCompile(
      R"((?i)(^|/)(\.env(\.[^/]*)?|\.npmrc|\.netrc|\.pypirc|id_(rsa|ed25519|ecdsa)[^/]*|[^/]*\.(pem|p8|p12|keystore|jks)|credentials(\.json)?|secrets?\.(json|ya?ml|toml)|gradle\.properties)$|(^|/)\.(ssh|aws|gnupg|kube|docker|doppler)/)");

  // The order is part of the contract: Rules and NeedsTreeState reach the fixtures rule by its
  // index 2, so a new denial must go after it or both must change. In these patterns [^|;&]* keeps
  // a match within one command of a chained line. "git add ." is denied, "git add src/a.cpp" is
  // not.
  std::array<Rule, 3> denials = {
      MakeRule("deny", "deny:git_add_all",
               "commit only your own explicit paths: this tree is edited by several agents at once",
               R"((?i)\bgit\s+add\b[^|;&]*(\s-A\b|\s--all\b|\s\.(\s|$)))"),
      MakeRule("deny", "deny:kills_runner", "this takes every live shell with it, as it did on 2026-09-22",
               R"((?i)\b(killall|pkill)\b[^|;&]*\b(node|qvl-runner|qvl-runner|quorvel)\b)"),
      MakeRule("deny", "deny:fixtures_in_dirty_tree",
               "a generated artifact must describe what is in git; regenerate in a clean worktree",
               R"((?i)\bqvl\s+fixtures\b)"),
  };

  // The first match names the rule, so narrower patterns come first: "git push --force" gives
  // ask:history, while a plain "git push" falls through to ask:publish.
  std::array<Rule, 7> asks = {
      MakeRule("ask", "ask:history", "rewrites git history or discards work that exists nowhere else",
               R"((?i)\bgit\s+(push[^|;&]*(--force|--force-with-lease|\s-f\b)|reset\s+--hard|stash\s+(pop|drop|clear)|rebase|commit[^|;&]*--amend|revert|filter-branch|branch[^|;&]*(-D|--delete[^|;&]*--force)|worktree\s+remove))"),
      MakeRule("ask", "ask:secrets_or_schema", "writes a credential or changes a shared schema",
               R"((?i)(\bdoppler\s+secrets\s+(set|delete)\b|\bwrangler\s+secret\s+(put|delete)\b|\bdrop\s+table\b|\bdelete\s+from\b|\btruncate\b|\balter\s+table\b))"),
      MakeRule("ask", "ask:publish", "makes something visible outside this machine",
               R"((?i)(\bgit\s+push\b|\bwrangler\s+(deploy|pages\s+deploy)\b|\b(npm|pnpm|yarn)\s+publish\b|\bpnpm\s+(ship|deploy)\b|\bgh\s+(pr\s+merge|release\s+create)\b|\bdocker\s+push\b|node-push\.sh))"),
      MakeRule("ask", "ask:delete_outside", "deletes a path outside the working directory",
               R"((?i)\brm\b[^|;&]*\s(/|~|\.\./))"),
      MakeRule("ask", "ask:volumes", "takes the container volumes with it",
               R"((?i)\bdocker\s+compose\b[^|;&]*\bdown\b[^|;&]*(-v\b|--volumes\b))"),
      MakeRule("ask", "ask:pipe_to_shell", "executes whatever arrives on the pipe, and nobody read it",
               R"(\|\s*(sudo\s+)?(sh|bash|zsh)\b)"),
      MakeRule("ask", "ask:sudo", "reaches past the project with root rights", R"((?i)(^|[|;&]\s*)sudo\s)"),
  };

  // Only CommandFloor reads these; Rules does not. Some reuse an id from the list above with
  // another reason, so an id alone does not tell which pattern matched.
  std::array<Rule, 3> further = {
      MakeRule("ask", "ask:delete_outside", "deletes something git does not hold",
               R"((?i)\b(kubectl\s+delete|aws\s+s3\s+(rm|rb)|terraform\s+(destroy|apply)|docker\s+(system|volume)\s+prune|git\s+clean\s+-[a-z]*f))"),
      MakeRule("ask", "ask:send_out", "sends something to other people or to another service",
               R"((?i)(\bgh\s+(issue|pr)\s+(comment|create|close|review)\b|\bcurl\b[^|;&]*\s(-X\s*(POST|PUT|PATCH|DELETE)|-d|--data\S*|-F|--form|-T|--upload-file)\b|\b(scp|rsync)\b[^|;&]*\s[\w.-]+@[\w.-]+:|\bsendmail\b))"),
      MakeRule("ask", "ask:secrets_or_schema", "changes rows in a shared database",
               R"((?i)(\bupdate\s+\S+\s+set\b|\binsert\s+into\b))"),
  };
};

const Tables& T() {
  // A local static is built once, on the first call, even when several threads arrive together.
  // Being const, it needs no lock afterwards.
  static const Tables tables;
  return tables;
}

Decision Make(std::string_view action, std::string_view rule, std::string_view reason) {
  return Decision{std::string(action), std::string(rule), std::string(reason)};
}

Decision Make(const Rule& r) { return Make(r.action, r.id, r.reason); }

}  // namespace

std::optional<std::string> McpVerb(std::string_view tool) {
  std::string name = base::ToLower(tool);
  if (name.size() < 5 || !base::HasPrefix(name, "mcp__")) return std::nullopt;
  // The verb is the piece after the last "__": "mcp__github__create-issue" gives "create_issue".
  auto pieces = base::Split(name, "__");
  return base::ReplaceAll(pieces.back(), "-", "_");
}

std::string KindOfTool(std::string_view tool) {
  std::string name = base::ToLower(base::TrimSpace(tool));
  if (auto verb = McpVerb(name)) {
    const Tables& t = T();
    // The order settles names that fit several patterns. Secret comes before read, so "get_token"
    // is a secret and not a harmless read; read comes before money, so "get_invoice" is a read;
    // money comes before sending, so "send_invoice" is money. A verb that fits none becomes an
    // effect, which Serious treats as serious.
    if (t.verb_secret.Match(*verb)) return std::string(kKindSecret);
    if (t.verb_read.Match(*verb)) return std::string(kKindRead);
    if (t.verb_money.Match(*verb)) return std::string(kKindMoney);
    if (t.verb_deploy.Match(*verb)) return std::string(kKindDeploy);
    if (t.verb_send_out.Match(*verb)) return std::string(kKindSendOut);
    if (t.verb_delete.Match(*verb)) return std::string(kKindDelete);
    return std::string(kKindEffect);
  }
  const Tables& t = T();
  if (t.read_tools.contains(name)) return std::string(kKindRead);
  if (t.write_tools.contains(name)) return std::string(kKindWrite);
  if (t.run_tools.contains(name)) return std::string(kKindRun);
  return std::string(kKindEffect);
}

bool CredentialFile(std::string_view target) { return T().credential_file.Match(target); }

// A Kind that was set outright wins over the one worked out from the tool name.
std::string ToolCall::kind() const { return Kind.empty() ? KindOfTool(Tool) : Kind; }

bool ToolCall::insideRepo() const {
  // A home path or a URL cannot be placed against the repository root by joining paths, so both
  // count as outside, as does an unknown root or target.
  if (RepoRoot.empty() || Target.empty() || base::HasPrefix(Target, "~") || base::Contains(Target, "://")) {
    return false;
  }
  // For an MCP tool a relative target may be a name or an id instead of a path, so only an
  // absolute one is placed.
  if (McpVerb(Tool) && !base::HasPrefix(Target, "/")) return false;
  std::string target = Target;
  if (!base::HasPrefix(target, "/")) target = base::Join(Cwd.empty() ? RepoRoot : Cwd, target);
  // With root /w/app and folder /w/app/src, the target "../../x" becomes /w/x, whose relative path
  // is "../x": outside.
  auto rel = base::Rel(base::Clean(RepoRoot), base::Clean(target));
  if (!rel) return false;
  // The slash matters: a file called "..notes" in the root is inside, though its name starts with
  // two dots.
  return !(*rel == ".." || base::HasPrefix(*rel, "../"));
}

bool ToolCall::insideQuorvel() const {
  // Cleaning first resolves dot segments, so "/a/.quorvel/../b" becomes "/a/b" and does not count.
  // The .quorvel folder itself does not count either, only paths below it.
  std::string t = base::Clean(Target);
  return base::Contains(t, "/.quorvel/") || base::HasPrefix(t, ".quorvel/");
}

bool ToolCall::stateInsideRepo() const {
  if (RepoRoot.empty()) return false;
  std::string k = kind();
  // Only these kinds have a target that is looked at as a path. Other calls, and those without a
  // target, count as inside whenever a repository root is known.
  if ((k == kKindRead || k == kKindWrite || k == kKindDelete) && !Target.empty()) return insideRepo();
  return true;
}

std::pair<bool, std::string> ToolCall::Serious() const {
  std::string k = kind();
  if (k == kKindRun) return {true, "runs a command"};
  if (k == kKindRead) return {false, ""};
  if (k == kKindMoney) return {true, "moves money"};
  if (k == kKindWrite) {
    // Tested before the repository check, so writing ".env" is serious even inside the repository.
    if (CredentialFile(Target)) return {true, "writes a file that holds credentials"};
    if (insideRepo()) return {false, ""};
    return {true, "writes outside the repository"};
  }
  if (k == kKindDelete) return {true, "deletes"};
  if (k == kKindDeploy) return {true, "deploys or publishes"};
  if (k == kKindSecret) return {true, "touches a secret"};
  if (k == kKindSendOut) return {true, "sends something out"};
  return {true, "an effect nobody named"};
}

std::optional<Decision> Rules(const Facts& facts) {
  // Blank text is answered with "ask" rather than passed on. Denials run before asks, so "git add
  // . && git push" is denied although the push alone would only ask.
  std::string cmd = base::TrimSpace(facts.Command);
  if (cmd.empty()) return Make("ask", "ask:empty", "there is no command to judge");
  const Tables& t = T();
  for (size_t i = 0; i < t.denials.size(); ++i) {
    if (i == 2 && !facts.Dirty) continue;  // fixtures only matter in a dirty tree
    if (t.denials[i].re.Match(cmd)) return Make(t.denials[i]);
  }
  for (const auto& r : t.asks) {
    if (r.re.Match(cmd)) return Make(r);
  }
  return std::nullopt;
}

// Tells a caller whether the Dirty fact can change what Rules says about this command; it must
// test the same denial that Rules skips in a tree that is not dirty.
bool NeedsTreeState(std::string_view command) { return T().denials[2].re.Match(command); }

std::optional<Decision> CommandFloor(std::string_view command, const ToolCall& call) {
  // The tree counts as not dirty here, so the fixtures denial cannot come from this path.
  Facts f{std::string(command), call.Cwd, call.RepoRoot, false};
  if (auto d = Rules(f)) return d;
  std::string cmd = base::TrimSpace(command);
  for (const auto& r : T().further) {
    if (r.re.Match(cmd)) return Make(r);
  }
  return std::nullopt;
}

std::optional<Decision> ToolFloor(const ToolCall& call) {
  std::string k = call.kind();
  if (k == kKindRun) return CommandFloor(call.Command, call);
  if (k == kKindMoney) return Make("ask", "ask:money", "moves money");
  if (k == kKindWrite) {
    if (CredentialFile(call.Target)) {
      return Make("ask", "ask:secrets_or_schema", "writes a file that holds credentials");
    }
    // A write outside the repository has no floor; it is Serious that marks it.
    return std::nullopt;
  }
  if (k == kKindEffect) {
    // The arguments are scanned like a command line, but only for reasons
    // to ask: a denial does not carry over to an unnamed tool.
    auto d = CommandFloor(call.Args, call);
    // A tool called without arguments is normal, so the rule for an empty command is dropped here
    // as well.
    if (d && d->Action == "ask" && d->Rule != "ask:empty") return d;
    return std::nullopt;
  }
  if (k == kKindSecret) return Make("ask", "ask:secrets_or_schema", "writes or reads a credential");
  if (k == kKindDelete) {
    // A delete passes the floor only with a named target inside the repository or .quorvel; one
    // that names no target asks.
    if (!call.Target.empty() && (call.insideRepo() || call.insideQuorvel())) return std::nullopt;
    return Make("ask", "ask:delete_outside", "deletes something outside git and outside .quorvel");
  }
  if (k == kKindDeploy) return Make("ask", "ask:publish", "makes something visible outside this machine");
  if (k == kKindSendOut) return Make("ask", "ask:send_out", "sends something to other people or to another service");
  return std::nullopt;
}

decide::State Facts::State() const {
  return decide::State{{"command", Json(Command)}, {"cwd", Json(Cwd)}, {"insideRepo", Json(InsideRepo())}};
}

decide::State ToolCall::State() const {
  std::string k = kind();
  // A command takes the place of the arguments, since HookCall leaves Args empty when it found
  // one.
  std::string args = (k == kKindRun && !Command.empty()) ? Command : Args;
  return decide::State{{"tool", Json(Tool)}, {"kind", Json(k)},   {"target", Json(Target)},
                       {"args", Json(args)}, {"cwd", Json(Cwd)}, {"insideRepo", Json(stateInsideRepo())}};
}

std::string StateKey(const State& state, const Contract& contract) {
  // Fields that the contract does not keep cannot change the key. The contract hash in front keeps
  // equal states under different contracts apart. An empty result means that no key could be made.
  auto kept = contract.Narrow(state).first;
  auto text = CanonicalJSON(kept);
  if (!text) return "";
  return contract.ContractHash + "|" + base::Sha256Hex(*text);
}

ToolCall HookCall(std::string_view tool, std::string_view input, std::string_view cwd, std::string_view repo_root) {
  ToolCall c;
  c.Tool = std::string(tool);
  c.Cwd = std::string(cwd);
  c.RepoRoot = std::string(repo_root);
  Json obj = Json::object();
  if (auto parsed = base::Unmarshal(input); parsed && parsed->is_object()) obj = std::move(*parsed);
  // Takes the first key in the given order whose value is a string that is not blank, and returns
  // it untrimmed. {"file_path": " ", "path": "a.txt"} gives "a.txt".
  auto first = [&obj](std::initializer_list<std::string_view> keys) -> std::string {
    for (auto key : keys) {
      auto it = obj.find(std::string(key));
      if (it != nullptr && it->is_string()) {
        const auto& v = it->as_string();
        if (!base::TrimSpace(v).empty()) return v;
      }
    }
    return "";
  };
  std::string k = KindOfTool(tool);
  if (k == kKindRun) c.Command = first({"command", "cmd", "script"});
  if (k == kKindRead || k == kKindWrite || k == kKindDelete) c.Target = first({"file_path", "notebook_path", "path", "url"});
  if (k != kKindRead && k != kKindWrite) {
    if (c.Target.empty()) c.Target = first({"target", "to", "channel", "recipient", "repo", "url", "path", "name", "id"});
    if (c.Command.empty()) {
      // Runs of white space become single spaces. This uses the raw input, so text that is not a
      // JSON object still reaches Args.
      std::string args = base::Join(base::Fields(input), " ");
      // Arguments too long to keep are masked whole before the cut: the
      // judge masks what it sends, but a token running past the cut would
      // leave a head too short for the mask to know it.
      if (args.size() > kMaxHookArgs) args = secretmask::Mask(args).text;
      // Checked again because masking may already have brought the text under the limit. The
      // marker comes on top, so Args can be six bytes longer than kMaxHookArgs.
      if (args.size() > kMaxHookArgs) args = std::string(base::TruncateBytes(args, kMaxHookArgs)) + " [cut]";
      c.Args = std::move(args);
    }
  }
  return c;
}

std::string AgentOf(std::string_view tool) {
  // Goes by spelling alone: "apply_patch" gives "codex", while "Bash", "bash" and any "mcp__" name
  // give "claude".
  if (base::Contains(tool, "_") && base::ToLower(tool) == tool && !base::HasPrefix(tool, "mcp__")) return "codex";
  return "claude";
}

approve::Risk RiskOfToolKind(std::string_view kind) {
  if (kind == kKindRun) return approve::Risk(approve::kWrite);
  if (kind == kKindRead) return approve::Risk(approve::kRead);
  if (kind == kKindMoney) return approve::Risk(approve::kPay);
  if (kind == kKindWrite) return approve::Risk(approve::kWrite);
  if (kind == kKindDeploy) return approve::Risk(approve::kPublic);
  // Deletes, secrets, sending out and unnamed effects all end here.
  return approve::Risk(approve::kSend);
}

approve::Request ToolCall::Effect(std::string_view session, std::string_view machine) const {
  approve::Request r;
  r.who = {.kind = "agent", .id = AgentOf(Tool), .session = std::string(session)};
  std::string k = kind();
  if (!Command.empty()) {
    r.what.action = "command";
  } else if (k == kKindWrite || k == kKindDelete || k == kKindRead) {
    r.what.action = "file";
  } else if (k == kKindMoney) {
    r.what.action = "purchase";
  } else {
    r.what.action = "network";
  }
  if (std::string c = base::TrimSpace(Command); !c.empty()) {
    r.what.target = c;
  } else if (std::string t = base::TrimSpace(Target); !t.empty()) {
    r.what.target = t;
  } else {
    r.what.target = Tool;
  }
  r.where = {.machine = std::string(machine), .project = RepoRoot.empty() ? Cwd : RepoRoot};
  r.risk = RiskOfToolKind(k);
  // A floor rule lifts a lower risk to "send" and never lowers a higher one. Writing ".env" starts
  // as a plain write, but its floor asks, so the request carries at least the rank of "send".
  if (ToolFloor(*this) && approve::Rank(r.risk) < approve::Rank(approve::kSend)) r.risk = approve::Risk(approve::kSend);
  return r;
}

}  // namespace qvl::decide
