#include "platform/proc/childenv.hpp"

#include <array>
#include <span>
#include <string_view>

#include "platform/base/text.hpp"

namespace qvl::proc::childenv {
namespace {

// Every secret the runner reads for its own use: its token, the control
// plane's, the tracker's, the orchestrator's, those of its delivery, issue
// and night-shift adapters, the web archive's crawler key, the search
// index's and the embedder's tokens, and the password of the database it
// provisions knowledge brains on. No child of the runner needs them; a
// secret that a child is meant to have (an agent program's own provider
// key) is not one of them.
constexpr std::array<std::string_view, 11> kSecrets = {
    "TERMINAL_TOKEN",    "QUORVEL_M2M_TOKEN",  "LINEAR_API_KEY",      "ORCHESTRATOR_TOKEN",
    "FORGEJO_API_TOKEN", "JIRA_API_KEY",       "QUORVEL_REDIS_URL",   "FIRECRAWL_API_KEY",
    "RECALL_CLOUD_TOKEN", "RECALL_EMBED_TOKEN", "ZERRIN_HOST_PG_PASSWORD"};

// What marks a process as running inside a Claude Code session; a child
// that inherits them would think it is a nested session.
constexpr std::array<std::string_view, 12> kAgentMarkers = {
    "CLAUDECODE",
    "CLAUDE_CODE_CHILD_SESSION",
    "CLAUDE_CODE_SESSION_ID",
    "CLAUDE_CODE_ENTRYPOINT",
    "CLAUDE_CODE_SESSION_ATTENDED",
    "CLAUDE_CODE_EXECPATH",
    "CLAUDE_CODE_MESSAGING_TOKEN",
    "CLAUDE_CODE_MESSAGING_SOCKET",
    "CLAUDE_PID",
    "CLAUDE_PROJECT_DIR",
    "CLAUDE_PLUGIN_ROOT",
    "CLAUDE_PLUGIN_DATA",
};

// Every other variable known to hold a credential, whatever its shape:
// the model roads' keys and headers, the product's service tokens, the
// forges', clouds' and databases' (a database or Redis address carries
// its password).
constexpr std::array<std::string_view, 46> kCredentials = {
    // model roads
    "QUORVEL_LLM_KEY", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_CUSTOM_HEADERS",
    "CLAUDE_CODE_OAUTH_TOKEN", "OPENAI_API_KEY", "OPENAI_COMPAT_API_KEY", "XAI_API_KEY", "DEEPSEEK_API_KEY",
    "OPENROUTER_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_GENERATIVE_AI_API_KEY", "CODEX_API_KEY",
    "CODEX_ACCESS_TOKEN", "CLOUD_LLM_API_KEY", "VOYAGE_API_KEY", "ZEROENTROPY_API_KEY", "FIRECRAWL_API_KEY",
    "CLOUDFLARE_API_TOKEN", "API_KEY", "API_TOKEN",
    // the product's doors and services
    "QUORVEL_MCP_TOKEN", "QUORVEL_CLOUD_TOKEN", "QUORVEL_CODEX_DOOR_KEY", "MCP_TOKEN", "RECALL_EMBED_TOKEN",
    "RECALL_CLOUD_TOKEN", "QVL_GAME_TOKEN", "QVL_BRISLE_TOKEN", "QA_USER_BUYER_TOKEN", "FORGEJO_TOKEN",
    "ZERRIN_DATABASE_URL", "ZERRIN_HOST_PG_PASSWORD", "ZERRIN_HTTP_RATE_LIMIT_TOKEN", "ZERRIN_ADMIN_BOOTSTRAP_TOKEN",
    // forges, clouds and registries
    "GITHUB_TOKEN", "GH_TOKEN", "GITLAB_TOKEN", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
    "NPM_TOKEN", "DOPPLER_TOKEN", "DATABASE_URL", "REDIS_URL"};

constexpr std::array<std::string_view, 4> kShapes = {"_TOKEN", "_SECRET", "_PASSWORD", "_API_KEY"};

// What one image of the runner tells the next through its exec in place:
// the path of the hand-over file. It is for that one process; a child of
// the new image (a shell, git, an agent, a runner started from a shell)
// would take the runner's own hand-over for its own.
constexpr std::array<std::string_view, 1> kOwnMarks = {"QVL_HANDOVER_STATE"};

bool removed(std::string_view name) {
  for (auto n : kSecrets) {
    if (n == name) return true;
  }
  for (auto n : kAgentMarkers) {
    if (n == name) return true;
  }
  for (auto n : kOwnMarks) {
    if (n == name) return true;
  }
  return false;
}

std::vector<std::string> Without(const std::vector<std::string>& env, bool (*drop)(std::string_view)) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& e : env) {
    auto eq = e.find('=');
    if (eq != std::string::npos && drop(std::string_view(e).substr(0, eq))) continue;
    out.push_back(e);
  }
  return out;
}

}  // namespace

std::vector<std::string> Strip(const std::vector<std::string>& env) { return Without(env, removed); }

std::span<const std::string_view> RunnerSecrets() { return kSecrets; }

bool IsNamedCredential(std::string_view name) {
  if (name.empty()) return false;
  for (auto n : kSecrets) {
    if (n == name) return true;
  }
  for (auto n : kCredentials) {
    if (base::EqualFoldASCII(n, name)) return true;
  }
  return false;
}

bool IsCredential(std::string_view name) {
  if (IsNamedCredential(name)) return true;
  for (auto s : kShapes) {
    if (name.size() > s.size() && base::EqualFoldASCII(name.substr(name.size() - s.size()), s)) return true;
  }
  return false;
}

std::vector<std::string> WithoutCredentials(const std::vector<std::string>& env) {
  return Without(env, [](std::string_view n) { return removed(n) || IsCredential(n); });
}

}  // namespace qvl::proc::childenv
