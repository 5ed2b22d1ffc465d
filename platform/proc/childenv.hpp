// What is taken out of the environment a child process of the runner gets:
// the runner's own secrets and the markers of an enclosing Claude Code
// session. proc::ChildEnv() is the process's environment after Strip, and
// what every proc::Command without an environment of its own gets; Strip
// itself is for an environment that comes from elsewhere:
//
//   std::vector<std::string> env = qvl::proc::childenv::Strip(saved_env);
//
// Only exact names are removed (TERMINAL_TOKEN, QUORVEL_M2M_TOKEN,
// LINEAR_API_KEY, ORCHESTRATOR_TOKEN, CLAUDECODE, CLAUDE_CODE_SESSION_ID,
// ...); there are no prefix rules.
#pragma once

#include <string>
#include <vector>

namespace qvl::proc::childenv {

// A copy of `env` ("NAME=value" entries) without the entries whose name is
// one of the removed names. Entries without "=" and all others stay, in
// their order.
[[nodiscard]] std::vector<std::string> Strip(const std::vector<std::string>& env);

}  // namespace qvl::proc::childenv
