// What a git run leaves behind when the process that ran it dies. git
// itself then gets SIGTERM and ends, but what it started (a hook, and what
// the hook started in turn, a detached maintenance run) runs on with nobody
// to end it. Every git run carries a mark of the home it runs for and the
// record of the process that ran it, in its environment, which all it
// starts inherits; a runner ends, at its start and at its end, what carries
// its home's mark and is held by no other live process.
//
//   if (int n = proc::EndMarkedUnownedEach({gitrun::LeftRuns(home)})[0]; n > 0) log(...);
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proc/marked.hpp"

namespace qvl::gitrun {

// The environment entry of every git run of a process whose home is
// `home`: "QVL_GIT_RUN=<home>". Runners of other homes never touch what
// carries it. Empty for an empty home.
[[nodiscard]] std::string RunMark(std::string_view home);
// The variable beside the mark that names the process whose git run it is
// (proc::FormatMark): several runners may share one home, and each ends
// only what no other live one holds.
inline constexpr std::string_view kRunOwner = "QVL_GIT_RUN_OWNER";

// The entries every git run of this process carries: the mark of its home
// and this process as their owner (the owner left out when /proc does not
// say, and what carries the mark is then anyone's leftover). Worked out at
// the first call; none without a home.
[[nodiscard]] const std::vector<std::string>& RunEntries();

// The mark and the owner variable by which a sweep
// (proc::EndMarkedUnownedEach, beside other marks in the same walk) ends
// every process of this user that carries the mark of `home` and is not
// held by another process that still runs: at a runner's start, what git
// runs of an earlier runner of the same home left running when it crashed
// or was killed; at its end, what its own left. For an empty home the
// entry is empty and matches nothing.
// What carries the mark gets SIGTERM first and kLeftRunGrace to end on its
// own before it is killed.
[[nodiscard]] proc::OwnedMark LeftRuns(std::string_view home);
inline constexpr base::Duration kLeftRunGrace = std::chrono::seconds(2);

}  // namespace qvl::gitrun
