#include "platform/proc/childenv.hpp"

#include <array>
#include <string_view>

namespace qvl::proc::childenv {
namespace {

// The runner's own credentials: its token, the control plane's, the
// tracker's and the orchestrator's.
constexpr std::array<std::string_view, 4> kSecrets = {"TERMINAL_TOKEN", "QUORVEL_M2M_TOKEN", "LINEAR_API_KEY",
                                                      "ORCHESTRATOR_TOKEN"};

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

bool removed(std::string_view name) {
  for (auto n : kSecrets) {
    if (n == name) return true;
  }
  for (auto n : kAgentMarkers) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> Strip(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& e : env) {
    auto eq = e.find('=');
    if (eq != std::string::npos && removed(std::string_view(e).substr(0, eq))) continue;
    out.push_back(e);
  }
  return out;
}

}  // namespace qvl::proc::childenv
