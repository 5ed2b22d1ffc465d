// The OpenCode local driver and the prompt stamp.
#include <string>
#include <vector>

#include "platform/base/crypto.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/blocks/prompts/prompts.hpp"
#include "runner/internal/workspaces/agentproc/agentproc.hpp"
#include "runner/internal/workspaces/drivers/drivers.hpp"

namespace qvl::drivers {

namespace {

// Runs the OpenCode CLI once against a model served by Ollama on this machine and reduces its JSON
// event lines to one result object. `runOpenCodeLocal` leads: it normalises the model name, builds
// the agent's settings as JSON, hands them over in the environment with the prompt on stdin, then
// has `parseOpenCodeResult` read the collected lines. The prefix below ties the steps together:
// the command line needs the model name with it, the provider settings need it without. The hash
// functions stamp the same prompt text that the settings carry.
constexpr std::string_view kOllamaPrefix = "ollama/";

}  // namespace

std::string_view localAgentPrompt() { return prompts::OpenCodeLocal(); }

std::string promptHash(std::string_view text) { return prompts::Hash(text); }

// The hash covers the very text a driver sends, so it changes whenever that prompt does. Any name
// beginning with `opencode-local` shares one prompt, hence the prefix test; a driver not listed
// here gets an empty string, meaning no stamp.
std::string promptHashOf(std::string_view driver) {
  if (driver == "claude-chat" || driver == "claude-resume") return promptHash(chatSystemPrompt());
  if (driver.starts_with("opencode-local")) return promptHash(localAgentPrompt());
  return "";
}

// The result starts with the prefix whatever comes in, and callers cut it off by length on that
// promise. " llama3 " becomes "ollama/llama3", "ollama/llama3" stays as it is, and a blank name
// becomes "ollama/quorvel-code:latest".
std::string openCodeModel(std::string_view model) {
  std::string m = base::TrimSpace(model);
  if (m.empty()) m = "quorvel-code:latest";
  if (!m.starts_with(kOllamaPrefix)) m = std::string(kOllamaPrefix) + m;
  return m;
}

Result<std::string> openCodeConfig(std::string_view bare_model, bool chat) {
  base::Json permission = base::Json::object();
  // Denial is the default, so a tool without an entry of its own is refused. In chat mode `edit`
  // and `bash` get no entry and fall under this rule, which leaves the agent read-only.
  permission["*"] = "deny";
  for (const char* k : {"read", "glob", "grep", "list", "lsp"}) permission[k] = "allow";
  for (const char* k : {"external_directory", "task", "webfetch", "websearch", "question"}) permission[k] = "deny";
  if (!chat) {
    permission["edit"] = "allow";
    base::Json bash = base::Json::object();
    // Shell commands work the other way round from tools: allowed unless a pattern names them. The
    // patterns hold back commands that publish or commit, such as "git push origin main".
    bash["*"] = "allow";
    for (const char* p : {"git push*", "git commit*", "wrangler deploy*", "pnpm deploy*", "npm run deploy*",
                          "npx wrangler*", "cloudflare deploy*"}) {
      bash[p] = "deny";
    }
    permission["bash"] = std::move(bash);
  }
  base::Json agent = base::Json::object();
  agent["description"] = "QOR local agent \u2014 Ollama with honest project tools";
  agent["mode"] = "primary";
  agent["temperature"] = 0.1;
  agent["steps"] = 32;
  agent["prompt"] = std::string(localAgentPrompt());
  agent["permission"] = std::move(permission);
  base::Json models = base::Json::object();
  // The key must equal the model name after "ollama/" on the command line, or OpenCode finds no
  // such model under this provider.
  models[std::string(bare_model)] = base::Json{{"name", std::string(bare_model) + " \u00b7 local"}};
  base::Json ollama = base::Json::object();
  ollama["npm"] = "@ai-sdk/openai-compatible";
  ollama["name"] = "Ollama on this machine";
  ollama["options"] = base::Json{{"baseURL", "http://127.0.0.1:11434/v1"}};
  ollama["models"] = std::move(models);
  base::Json config = base::Json::object();
  // The agent and provider keys are referred to from outside this JSON: "quorvel-local" by the
  // --agent argument and "ollama" by the model prefix. Rename them only together.
  config["agent"] = base::Json{{"quorvel-local", std::move(agent)}};
  config["provider"] = base::Json{{"ollama", std::move(ollama)}};
  return base::Marshal(base::SortKeys(std::move(config)));
}

// Unwraps an answer that is one fenced block from start to end, so that JSON inside it can be
// parsed. "```json\n{\"a\":1}\n```" gives "{\"a\":1}"; text with words before or after the fence
// comes back merely trimmed.
std::string stripOpenCodeFences(std::string_view text) {
  std::string s = base::TrimSpace(text);
  if (s.size() <= 2 || !s.starts_with("```") || !s.ends_with("```")) return s;
  const size_t nl = s.find('\n');
  // A fence opened and closed on a single line has no language line to drop, so it is left alone.
  if (nl == std::string::npos) return s;
  s.erase(0, nl + 1);
  if (s.size() > 2 && s.ends_with("```")) s.resize(s.size() - 3);
  return base::TrimSpace(s);
}

base::Json parseOpenCodeResult(const std::vector<std::string>& lines) {
  base::Json result = succeededResult("opencode-ollama", base::Join(lines, "\n"));
  std::vector<std::string> texts;
  for (const auto& line : lines) {
    auto j = base::Unmarshal(line);
    // Lines that are not JSON objects add nothing to the answer, yet they stay in the joined text
    // given to `succeededResult` above.
    if (!j || !j->is_object()) continue;
    const std::string type = j->value("type", "");
    if (type == "text") {
      const base::Json* part = j->find("part");
      if (part != nullptr && part->is_object() && part->value("type", "") == "text") {
        std::string t = part->value("text", "");
        if (!base::TrimSpace(t).empty()) texts.push_back(std::move(t));
      }
    } else if (type == "error") {
      // Reading goes on after an error event: later text still counts towards the answer, and a
      // later error replaces the message of an earlier one.
      result["status"] = "failed";
      if (const base::Json* e = j->find("error"); e != nullptr && !e->is_null()) {
        result["error"] = e->is_string() ? e->as_string() : base::Marshal(*e);
      }
    }
  }
  const std::string answer = base::TrimSpace(base::Join(texts, "\n\n"));
  if (answer.empty()) {
    // An error event has already set the status and may have set a more exact message, so the
    // general one is used only when nothing else went wrong.
    if (result.value("status", "") == "succeeded") {
      result["status"] = "failed";
      result["error"] = "OpenCode local agent produced no answer";
    }
    return result;
  }
  const std::string stripped = stripOpenCodeFences(answer);
  auto parsed = base::Unmarshal(stripped);
  // A JSON object becomes structured `outputs`; anything else, including a JSON array or number,
  // is kept as text in `output`.
  if (parsed && parsed->is_object()) {
    result["outputs"] = std::move(*parsed);
  } else {
    result["output"] = stripped;
  }
  return result;
}

Result<base::Json> runOpenCodeLocal(const Context& ctx, const std::string& program, const std::string& dir,
                                    const std::string& prompt, std::string_view model, bool chat,
                                    const LineFunc& on_line) {
  const std::string prefixed = openCodeModel(model);
  const std::string bare = prefixed.substr(kOllamaPrefix.size());
  auto config = openCodeConfig(bare, chat);
  if (!config) return Fail(Wrap(config.error(), "build OpenCode local config"));
  // An empty `program` leaves the lookup of "opencode" to the search path.
  std::vector<std::string> argv{program.empty() ? "opencode" : program,
                                "run", "--pure", "--format", "json", "--auto", "--thinking", "--model", prefixed,
                                "--agent", "quorvel-local", "--dir", dir};
  std::vector<std::string> env = AgentEnvOf(ctx);
  // Later entries win; the two settings go last so that nothing inherited
  // changes them.
  std::erase_if(env, [](const std::string& e) {
    return e.starts_with("OPENCODE_CONFIG_CONTENT=") || e.starts_with("OPENCODE_DISABLE_PROJECT_CONFIG=");
  });
  env.push_back("OPENCODE_CONFIG_CONTENT=" + *config);
  env.push_back("OPENCODE_DISABLE_PROJECT_CONFIG=1");
  auto out = agentproc::Stream(
      ctx, agentproc::Command{.argv = std::move(argv), .dir = dir, .env = std::move(env), .stdin_data = prompt},
      on_line);
  if (!out) return Fail(out.error());
  // Lines cut short by a read error could pass for a complete answer, so this check comes before
  // the parsing.
  if (out->read_error) return Fail(*out->read_error);
  base::Json result = parseOpenCodeResult(out->lines);
  // The exit code has the last word: a run that printed a good answer and then exited with 1 is
  // failed, though its output stays in the result.
  if (out->exit_code != 0) {
    result["status"] = "failed";
    result["error"] = out->AbnormalText();
  }
  return result;
}

}  // namespace qvl::drivers
