// `qvl tasks sync`: one tasks board mirror pass from the command line,
// without the runner, over a working copy named by --dir or found from the
// current folder. The machine given is the feature host's stand-alone one,
// which reaches the control plane with this machine's credential and
// answers the privacy zones.
//
//   auto machine = featurehost::NewMachine();
//   return board::RunTasks(*machine, {"sync", "--dry"}, std::cout, std::cerr);
//
// Exit codes: 0 when the pass ran (cards that failed are listed), 2 for a
// usage error or a working copy that cannot be found, 3 when the pass as a
// whole failed.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "features/board/runner/mirror.hpp"
#include "platform/runnerkit/feature.hpp"

namespace qvl::features::board {

// Runs the words after `tasks`; returns the exit code.
[[nodiscard]] int RunTasks(runnerkit::Machine& m, const std::vector<std::string>& args, std::ostream& out,
                           std::ostream& err);

// The text summary of a pass: one line of counts, then one line per
// diverged and failed task.
[[nodiscard]] std::string TaskSyncWords(const TaskBoardReply& r);

}  // namespace qvl::features::board
