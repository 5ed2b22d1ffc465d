// The "board" runner feature: the tasks board and its trackers.
//
// The task list reads a working copy's task files (`.quorvel/tasks`) with
// stages from git, kept 15 s per folder; "/board/card" passes one board
// card through to the control plane. The tracker routes list the foreign
// trackers of a working copy (each provider's key state and the landing
// rules), put and remove a provider's key in the machine's `.quorvel`, and
// pull the person's open tickets to answer how each would land. The
// tasks board route runs one mirror pass (mirror.hpp) between the task
// files and the control plane's tasks board.
//
//   runnerkit::Feature f = qvl::features::board::Feature();
//   if (auto r = f.Routes(mux, host); !r) return r;   // a conflicting pattern fails here
#pragma once

#include <span>
#include <string_view>

#include "platform/runnerkit/feature.hpp"

namespace qvl::features::board {

// The feature's name.
inline constexpr std::string_view kName = "board";
// The code of the 503 answer while the feature is off.
inline constexpr std::string_view kOffCode = "board_off";

// One route of the feature: its pattern and its methods (space-separated),
// with the code and message of its 503 answer while the feature is off.
using Route = runnerkit::OffRoute;

// The feature's routes in registration order, with the 503 answer each
// would give in a runner that leaves the feature off.
[[nodiscard]] std::span<const Route> RouteTable();

// The feature record: `Name` "board", `Routes` registering the route
// table through `Host::Guard`, and the answers table: the empty record of
// each answer of the tasks, tasks board and tracker routes.
[[nodiscard]] runnerkit::Feature Feature();

}  // namespace qvl::features::board
