/*
 * Runs the Claude Code and Codex command-line tools as child processes and reduces their output to
 * one JSON result with a status, a runner, the logs and the answer. Choices for a run, such as
 * model, environment, client tools and sandbox, travel in the Context: the With functions store
 * them and the run functions read them while building arguments and environment. A streamed run
 * passes through agentproc::Stream, then a reducer over its lines, then applyEnd, which comes
 * after the reducer because it corrects a success that the end of the process contradicts. A
 * stream that cannot be run is returned as an error, while a failed turn is an ordinary result
 * whose status is failed.
 */
#include "runner/internal/workspaces/drivers/drivers.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "platform/base/json.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/sys/toolpath.hpp"
#include "runner/internal/capacity/accounts/runaccount.hpp"
#include "runner/internal/capacity/accounts/store.hpp"
#include "runner/internal/blocks/prompts/prompts.hpp"
#include "runner/internal/workspaces/agentproc/agentproc.hpp"

namespace qvl::drivers {

namespace {

constexpr std::string_view kModelKey = "fleet.model";
constexpr std::string_view kEnvKey = "fleet.agentEnv";

// Puts the answer into `result`: a JSON object as `outputs`, else the text
// as `output`.
void shapeAnswer(base::Json& result, std::string_view answer) {
  // Trimmed again because stripFences leaves the newline that stood before the closing fence.
  const std::string text = base::TrimSpace(stripFences(answer));
  auto parsed = base::Unmarshal(text);
  // An array or a number is valid JSON but no object, so `[1]` is kept as text.
  if (parsed && parsed->is_object()) {
    result["outputs"] = *parsed;
  } else {
    result["output"] = text;
  }
}

// Picks the most specific text there is: the event's own message, then an error string, then the
// error's message member, then the error as JSON. An error of `{"code":5}` gives `Codex turn
// failed: {"code":5}`. The text is never empty, which lets reduceCodex use an empty string for no
// failure.
std::string codexErrorMessage(std::string_view message, const base::Json* raw) {
  if (!base::TrimSpace(message).empty()) return std::string(message);
  if (raw == nullptr || raw->is_null()) return "Codex turn failed";
  if (raw->is_string() && !base::TrimSpace(raw->as_string()).empty()) return raw->as_string();
  if (raw->is_object()) {
    if (std::string m = raw->value("message", ""); !base::TrimSpace(m).empty()) return m;
  }
  return "Codex turn failed: " + base::TrimSpace(base::Marshal(*raw));
}

// The Codex reduction of an `exec --json` stream.
base::Json reduceCodex(const std::vector<std::string>& lines) {
  // Starts as a success; thread id, failure and answer are each overwritten as the lines go by, so
  // the last one seen counts.
  base::Json result = succeededResult("openai-codex", base::Join(lines, "\n"));
  std::string failure;
  std::string answer;
  for (const auto& line : lines) {
    auto j = base::Unmarshal(line);
    // Lines that are not JSON objects are passed over here but remain in the logs.
    if (!j || !j->is_object()) continue;
    if (std::string tid = j->value("thread_id", ""); !tid.empty()) result["threadId"] = tid;
    const std::string type = j->value("type", "");
    if (type == "turn.failed" || type == "error") {
      failure = codexErrorMessage(j->value("message", ""), j->find("error"));
    } else if (type == "item.completed") {
      const base::Json* item = j->find("item");
      if (item != nullptr && item->is_object() && item->value("type", "") == "agent_message" &&
          !base::TrimSpace(item->value("text", "")).empty()) {
        // Earlier messages are dropped: only the last agent message with text is taken as the
        // answer.
        answer = item->value("text", "");
      }
    }
  }
  if (!failure.empty()) {
    result["status"] = "failed";
    result["error"] = failure;
  }
  // Done for a failed turn too, so an answer given before the failure is kept beside the error.
  if (!base::TrimSpace(answer).empty()) shapeAnswer(result, answer);
  return result;
}

// The failure rules shared by the Claude Code stream readers.
Result<base::Json> streamAndReduce(const Context& ctx, const agentproc::Command& cmd, const LineFunc& on_line) {
  auto out = agentproc::Stream(ctx, cmd, on_line);
  if (!out) return Fail(out.error());
  base::Json result = parseStreamResult(out->lines);
  applyEnd(result, *out);
  return result;
}

}  // namespace

// Expects a result whose status is already set. A read error replaces whatever the reducer found,
// because the lines are then incomplete. A non-zero exit code only overrules a success, so a more
// precise error taken from the stream is kept.
void applyEnd(base::Json& result, const agentproc::Outcome& out) {
  if (out.read_error) {
    result["status"] = "failed";
    result["error"] = "stream line exceeded scanner buffer: " + out.read_error->Message();
    return;
  }
  if (out.exit_code != 0 && result["status"] == "succeeded") {
    result["status"] = "failed";
    result["error"] = out.AbnormalText();
  }
}

// Runs the command just as given: unlike runClaudeStream it adds no flags or environment, does not
// retry and notes no account limit.
Result<base::Json> reduceStream(const Context& ctx, const agentproc::Command& cmd, const LineFunc& on_line) {
  return streamAndReduce(ctx, cmd, on_line);
}

namespace {
constexpr std::string_view kClientToolsKey = "fleet.clientTools";
constexpr std::string_view kSandboxKey = "fleet.taskSandbox";
}  // namespace

Context WithClientTools(const Context& ctx, ClientToolArgs args) {
  return WithValue(ctx, std::string(kClientToolsKey), std::move(args));
}

// Null when the context carries no tools, which the chat runners take as nothing to add.
const ClientToolArgs* ClientToolsOf(const Context& ctx) { return ctx.Value<ClientToolArgs>(kClientToolsKey); }

// Builds two halves that belong together: settings that allow writes to `cache` and network access
// to package hosts, and environment entries that move the package managers' caches into that
// directory. A cache left at its default place would not be covered by the write rule.
TaskSandbox newTaskSandbox(const std::string& cache) {
  base::Json hosts = base::Json::array();
  for (const char* h : {"registry.npmjs.org", "registry.yarnpkg.com", "pypi.org", "files.pythonhosted.org",
                        "proxy.golang.org", "sum.golang.org", "github.com", "codeload.github.com", "crates.io",
                        "index.crates.io", "static.crates.io"}) {
    hosts.push_back(h);
  }
  base::Json network = base::Json::object();
  network["allowedDomains"] = std::move(hosts);
  network["strictAllowlist"] = true;
  base::Json sandbox = base::Json::object();
  sandbox["allowUnsandboxedCommands"] = false;
  // A run without a terminal has nobody to answer a permission prompt, so sandboxed shell commands
  // are allowed without one.
  sandbox["autoAllowBashIfSandboxed"] = true;
  sandbox["enabled"] = true;
  sandbox["filesystem"] = base::Json{{"allowWrite", base::Json::array({cache})}};
  sandbox["network"] = std::move(network);
  TaskSandbox sb;
  sb.settings = base::Marshal(base::Json{{"sandbox", std::move(sandbox)}});
  // With the cache at `/c`, the first entry becomes `GOCACHE=/c/go-build`. A tool added here needs
  // its own subdirectory to keep the caches apart.
  for (const auto& [name, sub] : std::vector<std::pair<std::string, std::string>>{{"GOCACHE", "go-build"},
                                                                                  {"GOMODCACHE", "go-mod"},
                                                                                  {"npm_config_cache", "npm"},
                                                                                  {"npm_config_store_dir", "pnpm-store"},
                                                                                  {"XDG_CACHE_HOME", "xdg"},
                                                                                  {"CARGO_HOME", "cargo"}}) {
    sb.env.push_back(name + "=" + base::Join(cache, sub));
  }
  return sb;
}

Context WithTaskSandbox(const Context& ctx, TaskSandbox sb) {
  return WithValue(ctx, std::string(kSandboxKey), std::move(sb));
}

const TaskSandbox* TaskSandboxOf(const Context& ctx) { return ctx.Value<TaskSandbox>(kSandboxKey); }

std::vector<std::string> sandboxArgs(const Context& ctx, std::vector<std::string> args) {
  const TaskSandbox* sb = TaskSandboxOf(ctx);
  // Empty settings add no flag, yet sandboxEnv still applies the environment of the same sandbox.
  if (sb == nullptr || sb->settings.empty()) return args;
  args.push_back("--settings");
  args.push_back(sb->settings);
  return args;
}

std::vector<std::string> sandboxEnv(const Context& ctx, std::vector<std::string> env) {
  const TaskSandbox* sb = TaskSandboxOf(ctx);
  if (sb == nullptr) return env;
  const auto named = [&](const std::string& entry) {
    // Without an equals sign `find` returns npos, and the whole entry is taken as the name.
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    for (const auto& own : sb->env) {
      if (std::string_view(own).substr(0, own.find('=')) == name) return true;
    }
    return false;
  };
  // Inherited entries go before the sandbox's own are appended; otherwise a name could appear
  // twice, and which one counts would depend on the program reading it. An inherited
  // `GOCACHE=/home/u/go` thus gives way to the one under the cache.
  std::erase_if(env, named);
  env.insert(env.end(), sb->env.begin(), sb->env.end());
  return env;
}

Context WithModel(const Context& ctx, std::string model) {
  return WithValue(ctx, std::string(kModelKey), std::move(model));
}

// Empty means no choice was made; the runners then pass no `--model` and the tool uses its
// default.
std::string ModelOf(const Context& ctx) {
  const std::string* m = ctx.Value<std::string>(kModelKey);
  return m != nullptr ? *m : "";
}

Context WithAgentEnv(const Context& ctx, std::vector<std::string> env) {
  return WithValue(ctx, std::string(kEnvKey), std::move(env));
}

// An environment attached to the context is filtered through StripSecrets here, so callers of
// WithAgentEnv may hand in an unfiltered one.
std::vector<std::string> AgentEnvOf(const Context& ctx) {
  const auto* env = ctx.Value<std::vector<std::string>>(kEnvKey);
  return env != nullptr ? agentproc::StripSecrets(*env) : agentproc::AgentEnv();
}

Result<std::vector<std::string>> ClaudeRunEnv(const Context& ctx) {
  // Presence decides, not content: even an empty attached list takes precedence over the stored
  // account.
  if (ctx.Value<std::vector<std::string>>(kEnvKey) != nullptr) return AgentEnvOf(ctx);
  return accounts::claudeRunEnv(ctx, agentproc::AgentEnv());
}

Result<std::vector<std::string>> CodexRunEnv(const Context& ctx) {
  if (ctx.Value<std::vector<std::string>>(kEnvKey) != nullptr) return AgentEnvOf(ctx);
  auto env = accounts::codexRunEnv(ctx);
  if (!env) return Fail(env.error());
  // An empty list means the account lookup offered no environment, so the general agent
  // environment is used rather than starting Codex with none.
  if (env->empty()) return agentproc::AgentEnv();
  return agentproc::StripSecrets(std::move(*env));
}

namespace {

// A Claude Code failure that names a quota limits the stored account that
// pays for the machine's default sign-in. A run that carries an account of
// its own is left alone: that account, not the default one, hit the limit,
// and the run's owner marks it.
void watchClaudeLimit(const Context& ctx, const base::Json& result) {
  if (result.value("status", "") != "failed") return;
  const base::Json* err = result.find("error");
  if (err == nullptr || !err->is_string()) return;
  auto run = accounts::runAccountFrom(ctx, "claude");
  // A failed lookup is treated like a run with its own account: nothing is marked when it is
  // unclear who paid.
  if (!run || run->carries) return;
  // The wording is not tested here; any failure text of a run on the default sign-in is handed
  // over.
  accounts::noteAccountLimit("claude", err->as_string());
}

}  // namespace

// ---- prompts ----

std::string BuildPrompt(const base::Json& task) {
  // Each optional section appears only when its key is in the task, so the instruction-only task
  // built by promptFor yields the opening, the instruction and the reply rule.
  std::string p = "You are a Quorvel runner executing ONE block task.\n\n";
  if (std::string instr = task.value("instruction", ""); !instr.empty()) p += instr + "\n\n";
  if (const base::Json* it = task.find("inputs"); it != nullptr) {
    p += "Inputs (JSON):\n" + base::MarshalIndent(*it) + "\n\n";
  }
  if (const base::Json* it = task.find("expectedOutputs"); it != nullptr) {
    p += "Expected output keys:\n" + base::MarshalIndent(*it) + "\n\n";
  }
  // Only the JSON boolean true adds this section; the string `true` or the number 1 does not.
  if (const base::Json* it = task.find("requiresApproval"); it != nullptr && it->is_bool() && it->as_bool()) {
    p += "This is an EFFECT block: prepare the effect and describe the proposed result, but DO NOT COMMIT any "
         "irreversible external action — a human approves it via the review gate first.\n\n";
  }
  // The result readers depend on this rule: a reply that parses as an object fills `outputs`,
  // anything else ends up as plain text in `output`.
  p += "Reply with ONLY a JSON object of the expected output keys and their produced values. No prose, no code "
       "fences.";
  return p;
}

std::string promptFor(std::string_view driver, std::string_view instruction) {
  // Chat and resume drivers get the user's words unchanged, since the block frame would demand a
  // JSON object in place of a conversational reply.
  if (base::HasSuffix(driver, "-chat") || driver == "claude-resume") return std::string(instruction);
  return BuildPrompt(base::Json{{"instruction", std::string(instruction)}});
}

// The id becomes an argument of its own after `--model`, so a leading dash is refused because it
// could be read as another option. Explicit ASCII ranges keep the test independent of the locale.
// `a/b:1.2` passes; `-m`, a name with a space and one of 65 characters do not.
bool validModelID(std::string_view model) {
  if (model.empty() || model.size() > 64 || model.front() == '-') return false;
  for (char c : model) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == ':' || c == '-' || c == '/';
    if (!ok) return false;
  }
  return true;
}

std::string stripFences(std::string_view text) {
  std::string s = base::TrimSpace(text);
  if (s.size() <= 2 || !s.starts_with("```")) return s;
  // Drops the whole first line and with it a language tag, so a block opened with three backticks
  // and `json` loses both.
  if (auto nl = s.find('\n'); nl != std::string::npos) s = s.substr(nl + 1);
  s = base::TrimSpace(s);
  // A missing closing fence is accepted, so a block that was opened but never closed still gives
  // its content.
  if (s.size() > 2 && s.ends_with("```")) s.resize(s.size() - 3);
  return s;
}

// The shared starting point of the reducers: status is success until a line or the end of the
// process says otherwise.
base::Json succeededResult(std::string_view runner, std::string logs) {
  base::Json result = base::Json::object();
  result["status"] = "succeeded";
  result["runner"] = std::string(runner);
  result["logs"] = std::move(logs);
  return result;
}

// ---- Claude Code ----

base::Json parseStreamResult(const std::vector<std::string>& lines) {
  base::Json result = succeededResult("claude-code", base::Join(lines, "\n"));
  // Read from the end, where the result line is expected, which avoids decoding the whole stream;
  // with several result lines the last one counts. If there is none, the result stays a success
  // without an answer, and applyEnd may still change it.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    // Only lines that look like an object are decoded: most are partial
    // messages, and a result line always starts the object at once.
    if (it->empty() || (*it)[0] != '{') continue;
    auto j = base::Unmarshal(*it);
    if (!j || !j->is_object()) continue;
    const base::Json* type = j->find("type");
    if (type == nullptr || !type->is_string() || type->as_string() != "result") continue;
    const std::string text = j->value("result", "");
    const base::Json* is_error = j->find("is_error");
    // Only a boolean true marks a failure; a missing flag or one of another type is read as
    // success.
    if (is_error != nullptr && is_error->is_bool() && is_error->as_bool()) {
      result["status"] = "failed";
      result["error"] = text;
    } else {
      // No fences are stripped here, unlike in shapeAnswer: a fenced object is kept as text.
      auto parsed = base::Unmarshal(base::TrimSpace(text));
      if (parsed && parsed->is_object()) {
        result["outputs"] = *parsed;
      } else {
        result["output"] = text;
      }
    }
    break;
  }
  return result;
}

// Tells that the tool refused its command line, which the callers answer with a simpler set of
// flags. Requiring a failed status keeps a successful answer that merely quotes such a phrase from
// starting a second run.
bool unknownFlag(const base::Json& result) {
  if (!result.is_object() || result.value("status", "") != "failed") return false;
  const std::string logs = base::ToLower(result.value("logs", ""));
  // Several wordings are listed because argument parsers differ; the logs are lowered first, so
  // these must stay in lower case.
  for (std::string_view s : {"unknown option", "unknown argument", "unexpected argument", "unrecognized option"}) {
    if (base::Contains(logs, s)) return true;
  }
  return false;
}

// The prompt is not among the arguments, as it goes in on standard input. With `-p`, stream-json
// output needs `--verbose`. The partial-messages flag must keep this exact spelling, since
// runClaudeStream removes it by comparing the text.
std::vector<std::string> claudeStreamArgs(std::string_view permission_mode) {
  return {"-p",
          "--output-format",
          "stream-json",
          "--verbose",
          "--permission-mode",
          permission_mode.empty() ? std::string("acceptEdits") : std::string(permission_mode),
          "--include-partial-messages"};
}

Result<base::Json> runClaudeStream(const Context& ctx, const std::string& bin, const std::string& dir,
                                   const std::string& prompt, std::string_view permission_mode,
                                   const LineFunc& on_line) {
  const std::string model = ModelOf(ctx);
  // Resolved once, so both attempts run under the same account and environment.
  auto env = ClaudeRunEnv(ctx);
  if (!env) return Fail(env.error());
  *env = sandboxEnv(ctx, std::move(*env));
  // One run of the tool. The flag decides whether partial messages are requested; everything else
  // is the same in both attempts.
  const auto attempt = [&](bool partial) -> Result<base::Json> {
    std::vector<std::string> argv{bin};
    for (auto& a : claudeStreamArgs(permission_mode)) {
      if (!partial && a == "--include-partial-messages") continue;
      argv.push_back(std::move(a));
    }
    if (!model.empty()) {
      argv.push_back("--model");
      argv.push_back(model);
    }
    argv = sandboxArgs(ctx, std::move(argv));
    auto result = streamAndReduce(
        ctx, agentproc::Command{.argv = std::move(argv), .dir = dir, .env = *env, .stdin_data = prompt}, on_line);
    if (result) watchClaudeLimit(ctx, *result);
    return result;
  };
  auto first = attempt(true);
  // An error or any result other than a refused flag is final. Only a refused flag leads to the
  // second attempt, and the listener then receives the lines of both.
  if (!first || !unknownFlag(*first)) return first;
  return attempt(false);
}

std::string_view chatSystemPrompt() { return prompts::ClaudeChatSystem(); }

Result<base::Json> runClaudeChat(const Context& ctx, const std::string& bin, const std::string& dir,
                                 const std::string& prompt, const LineFunc& on_line) {
  const std::string model = ModelOf(ctx);
  // Tried in order, each set asking for less that a tool might not know. The first limits the run
  // to reading tools and sets its own system prompt, the second falls back to plan mode, and the
  // third also gives up partial messages.
  const std::vector<std::vector<std::string>> sets = {
      {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages", "--tools", "Read,Grep,Glob",
       "--system-prompt", std::string(chatSystemPrompt()), "--effort", "low", "--strict-mcp-config",
       "--disable-slash-commands", "--setting-sources", ""},
      {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages", "--permission-mode", "plan"},
      {"-p", "--output-format", "stream-json", "--verbose", "--permission-mode", "plan"},
  };
  auto env = ClaudeRunEnv(ctx);
  if (!env) return Fail(env.error());
  Result<base::Json> last = base::Json::object();
  for (const auto& set : sets) {
    std::vector<std::string> argv{bin};
    argv.insert(argv.end(), set.begin(), set.end());
    if (!model.empty()) {
      argv.push_back("--model");
      argv.push_back(model);
    }
    // Added to each set, so client tools survive the fallback; if one of these arguments is itself
    // unknown, all three sets are refused.
    if (const ClientToolArgs* tools = ClientToolsOf(ctx)) argv.insert(argv.end(), tools->Claude.begin(), tools->Claude.end());
    auto out = agentproc::Stream(
        ctx, agentproc::Command{.argv = std::move(argv), .dir = dir, .env = *env, .stdin_data = prompt}, on_line);
    // A run that fails at this level ends the chat at once, as fewer flags would not help.
    if (!out) return Fail(out.error());
    base::Json result = parseStreamResult(out->lines);
    result["runner"] = "claude-code-chat";
    applyEnd(result, *out);
    watchClaudeLimit(ctx, result);
    if (!unknownFlag(result)) return result;
    // Kept so that after three refusals the caller receives the failure of the last set, not the
    // empty starting value.
    last = std::move(result);
  }
  return last;
}

// ---- Codex ----

std::vector<std::string> CodexAgentMessages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  // Maps an item id to its place in `out`, so a later event for the same item replaces the text
  // without moving it. Events a `Hel`, b `x`, a `Hello` give `Hello`, `x`.
  std::map<std::string, size_t> at;
  for (const auto& line : lines) {
    auto j = base::Unmarshal(line);
    // Accepts any item event, not just completed ones as reduceCodex does, so a message whose
    // completion never arrived still counts with its latest text.
    if (!j || !j->is_object() || !base::HasPrefix(j->value("type", ""), "item.")) continue;
    const base::Json* item = j->find("item");
    if (item == nullptr || !item->is_object() || item->value("type", "") != "agent_message") continue;
    std::string text = base::TrimSpace(item->value("text", ""));
    // A blank update is skipped before the id is looked up, so it cannot erase text already
    // stored.
    if (text.empty()) continue;
    const std::string id = item->value("id", "");
    // A message without an id cannot be matched to an earlier one and is always appended.
    if (!id.empty()) {
      if (auto it = at.find(id); it != at.end()) {
        out[it->second] = std::move(text);
        continue;
      }
      at[id] = out.size();
    }
    out.push_back(std::move(text));
  }
  return out;
}

Result<base::Json> Codex::Execute(const Context& ctx, const base::Json& task) {
  return ExecutePrompt(ctx, BuildPrompt(task), nullptr);
}

Result<base::Json> Codex::ExecutePrompt(const Context& ctx, const std::string& prompt, const LineFunc& on_line) {
  std::vector<std::string> argv{Bin, "exec", "--json", "--ephemeral", "--sandbox",
                                Sandbox.empty() ? "workspace-write" : Sandbox};
  // Caller arguments must stand before the `--` added next, or Codex would take them as prompt
  // text.
  argv.insert(argv.end(), Args.begin(), Args.end());
  // Whatever the instruction says, it is the prompt and never an option.
  argv.push_back("--");
  argv.push_back(prompt);
  agentproc::Command cmd{.argv = std::move(argv), .dir = WorkDir, .env = std::nullopt, .stdin_data = std::nullopt};
  // An empty list counts as not set and leaves the choice of environment to agentproc.
  if (!Env.empty()) cmd.env = Env;
  auto out = agentproc::Stream(ctx, cmd, on_line);
  if (!out) return Fail(out.error());
  // Returned as an error here, so the applyEnd call below only has the exit code left to judge.
  if (out->read_error) return Fail(*out->read_error);
  base::Json result = reduceCodex(out->lines);
  applyEnd(result, *out);
  return result;
}

// Captures the output as a whole instead of streaming it, with the prompt on standard input. A
// process that could not be run also becomes a failed result, so this method never returns an
// error itself.
Result<base::Json> Claude::Execute(const Context& ctx, const base::Json& task) {
  std::vector<std::string> argv{Bin};
  argv.insert(argv.end(), Args.begin(), Args.end());
  argv.push_back("-p");
  agentproc::Command cmd{.argv = std::move(argv), .dir = WorkDir, .env = std::nullopt, .stdin_data = BuildPrompt(task)};
  if (!Env.empty()) cmd.env = Env;
  auto out = agentproc::Capture(ctx, cmd);
  base::Json result = base::Json::object();
  result["runner"] = "claude-code";
  if (!out) {
    result["status"] = "failed";
    result["error"] = out.error().Message();
    result["logs"] = "";
    return result;
  }
  // Stored before the checks, so failed and cut runs keep what was written.
  result["logs"] = out->output;
  if (out->exit_code != 0) {
    result["status"] = "failed";
    result["error"] = out->AbnormalText();
    return result;
  }
  // Only the beginning of a longer output was kept: an answer taken from
  // it would read as the whole one.
  if (out->truncated) {
    result["status"] = "failed";
    result["error"] = fmt::format(
        "Claude Code wrote more than {} bytes; the output was cut, so no answer is taken from it",
        agentproc::kMaxCapture);
    return result;
  }
  result["status"] = "succeeded";
  shapeAnswer(result, out->output);
  return result;
}

// Scans from the last word back, because the version usually follows the program name: `codex-cli
// 0.46.0` gives 0, 46, 0. A word that does not parse is passed over for the one before it, and a
// default version is returned when none fits.
CodexVersion parseCodexVersion(std::string_view output) {
  const std::vector<std::string> words = base::Fields(output);
  for (auto it = words.rbegin(); it != words.rend(); ++it) {
    std::string_view w = *it;
    if (w.starts_with('v')) w.remove_prefix(1);
    std::vector<std::string_view> parts;
    // Splits off at most three parts and leaves the rest in one piece. `v1.2.3-alpha.4` becomes
    // `1`, `2`, `3-alpha` and `4`; the leading digits of the third part give patch 3 and the
    // fourth is ignored.
    while (parts.size() < 3) {
      const size_t dot = w.find('.');
      if (dot == std::string_view::npos) break;
      parts.push_back(w.substr(0, dot));
      w.remove_prefix(dot + 1);
    }
    parts.push_back(w);
    if (parts.size() < 3) continue;
    std::string_view third = parts[2];
    size_t digits = 0;
    while (digits < third.size() && third[digits] >= '0' && third[digits] <= '9') ++digits;
    auto major = base::ParseInt(parts[0], 10);
    auto minor = base::ParseInt(parts[1], 10);
    auto patch = base::ParseInt(third.substr(0, digits), 10);
    if (major && minor && patch) return CodexVersion{.major = *major, .minor = *minor, .patch = *patch};
  }
  return CodexVersion{};
}

CodexVersion codexVersion(const Context& ctx, const std::string& bin) {
  // The time limit and the 64 KiB cap keep a candidate that hangs or floods its output from
  // holding up the choice.
  auto [limited, cancel] = WithTimeout(ctx, std::chrono::seconds(5));
  auto out = agentproc::Capture(limited, agentproc::Command{.argv = {bin, "--version"}}, size_t{64} << 10);
  cancel();
  // A failed, cancelled or timed-out probe counts as an unknown version, not as an error, so the
  // other candidates are still compared.
  if (!out || out->exit_code != 0 || out->canceled) return CodexVersion{};
  return parseCodexVersion(out->output);
}

std::string ResolveCodexBin(std::string_view explicit_path, std::string_view own_exe) {
  // An explicit choice is returned as given, without checking that it exists or asking its
  // version.
  if (!base::TrimSpace(explicit_path).empty()) return std::string(explicit_path);
  // Order matters: on equal versions the earlier candidate wins, so the one found on PATH comes
  // first.
  std::vector<std::string> candidates;
  // One place found twice is asked for its version once.
  const auto add = [&](std::string path) {
    if (std::find(candidates.begin(), candidates.end(), path) == candidates.end()) {
      candidates.push_back(std::move(path));
    }
  };
  if (auto on_path = proc::LookPath("codex")) add(*on_path);
  if (std::string found = sys::toolpath::Find({"codex"}); !found.empty()) add(std::move(found));
  if (!own_exe.empty()) {
    std::string beside = base::Join(base::Dir(std::string(own_exe)), "codex");
    if (auto info = base::Stat(beside); info && !info->is_dir) add(std::move(beside));
  }
  const std::string app = "/Applications/ChatGPT.app/Contents/Resources/codex";
  // Any execute bit, for owner, group or others, is enough to make this a candidate.
  if (auto info = base::Stat(app); info && info->is_regular && (info->mode & 0111) != 0) add(app);
  // The bare name leaves the lookup to the moment the process is started.
  if (candidates.empty()) return "codex";
  // With one candidate there is nothing to compare: no version is asked.
  if (candidates.size() == 1) return candidates[0];
  size_t best = 0;
  // The probes run one after another on a background context, each with its own five-second limit,
  // so four candidates can take about twenty seconds.
  CodexVersion best_version = codexVersion(Context::Background(), candidates[0]);
  for (size_t i = 1; i < candidates.size(); ++i) {
    const CodexVersion v = codexVersion(Context::Background(), candidates[i]);
    // Strictly greater, so a tie keeps the earlier candidate.
    if (v > best_version) {
      best = i;
      best_version = v;
    }
  }
  return candidates[best];
}

Result<base::Json> runCodexChat(const Context& ctx, const std::string& bin, const std::string& dir,
                                const std::string& prompt, const LineFunc& on_line) {
  Codex c;
  c.Bin = bin.empty() ? "codex" : bin;
  c.WorkDir = dir;
  // A chat answers questions about the workspace and must not change it.
  c.Sandbox = "read-only";
  auto env = CodexRunEnv(ctx);
  if (!env) return Fail(env.error());
  c.Env = std::move(*env);
  // This assigns the list, so it has to come before the tool arguments are inserted, or they would
  // be lost.
  if (std::string model = ModelOf(ctx); !model.empty()) c.Args = {"--model", model};
  if (const ClientToolArgs* tools = ClientToolsOf(ctx)) {
    c.Args.insert(c.Args.end(), tools->Codex.begin(), tools->Codex.end());
    for (const std::string& e : tools->CodexEnv) {
      // Splits at the first equals sign only, so `A=b=c` sets A to `b=c`; an entry without one is
      // skipped. Set after the account environment, so the tools' values replace those of the same
      // name.
      const size_t eq = e.find('=');
      if (eq != std::string::npos) c.Env = proc::SetEnv(std::move(c.Env), e.substr(0, eq), e.substr(eq + 1));
    }
  }
  // The lines are copied because a string_view handed to the callback need not outlive the call.
  std::vector<std::string> kept;
  auto result = c.ExecutePrompt(ctx, prompt, [&](std::string_view line) {
    kept.emplace_back(line);
    if (on_line) on_line(line);
  });
  if (!result) return result;
  (*result)["runner"] = "openai-codex-chat";
  // reduceCodex keeps only the last message, but a chat reader should see all of them, so they are
  // collected again and joined with blank lines.
  const std::string answer = base::TrimSpace(base::Join(CodexAgentMessages(kept), "\n\n"));
  if (!answer.empty()) {
    // A last message that happened to be a JSON object was filed as `outputs`; a chat answer is
    // text, so that reading is removed. With no messages the reduced result stays as it is.
    result->erase("outputs");
    (*result)["output"] = answer;
  }
  return result;
}

}  // namespace qvl::drivers
