// Parking a session: an agent sets its work aside on this machine
// (`session_park`: the working copy's git state, its live claims over the
// changed files, the next step and the Claude Code session to resume, as
// one "park" event of the machine journal, plus a handoff text for another
// machine) and a later session finds it again (`session_parked`).
//
//   join(all, mcptools::SessionTools(root, journal_path));
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/base/time.hpp"
#include "runner/internal/mcp/mcplocal/tool.hpp"

namespace qvl::mcptools {

// The clock and the home folder the park tools read; each empty member
// means the machine's own.
struct ParkSources {
  std::function<base::Time()> now{};
  std::function<std::string()> home{};
};

// session_parked, then session_park, over the repository `root` and the
// machine journal at `journal_path`.
[[nodiscard]] std::vector<mcplocal::Tool> SessionTools(const std::string& root, const std::string& journal_path,
                                                       ParkSources sources = {});

}  // namespace qvl::mcptools
