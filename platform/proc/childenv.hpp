// The environment a child process of the runner gets: the runner's own
// secrets and the markers of an enclosing Claude Code session removed.
//
//   cmd.env = qvl::proc::childenv::Strip(qvl::proc::Environ());
//
// Only exact names are removed (TERMINAL_TOKEN, QUORVEL_M2M_TOKEN,
// LINEAR_API_KEY, CLAUDECODE, CLAUDE_CODE_SESSION_ID, ...); there are no
// prefix rules.
#pragma once

#include <string>
#include <vector>

namespace qvl::proc::childenv {

// A copy of `env` ("NAME=value" entries) without the entries whose name is
// one of the removed names. Entries without "=" and all others stay, in
// their order.
[[nodiscard]] std::vector<std::string> Strip(const std::vector<std::string>& env);

}  // namespace qvl::proc::childenv
