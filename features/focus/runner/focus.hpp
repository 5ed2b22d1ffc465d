// The "focus" runner feature: the focus timer.
//
// The feature's handlers are not built yet. Its route table is registered
// in full, every pattern behind the host's guard, and each route answers
// 503 with the code "focus_off", as the feature does while its port is
// missing, so clients see a clear refusal rather than a 404.
//
//   runnerkit::Feature f = qvl::features::focus::Feature();
//   if (auto r = f.Routes(mux, host); !r) return r;   // a conflicting pattern fails here
#pragma once

#include <span>
#include <string_view>

#include "platform/runnerkit/feature.hpp"

namespace qvl::features::focus {

// The feature's name.
inline constexpr std::string_view kName = "focus";
// The code of the 503 answer while the feature is off.
inline constexpr std::string_view kOffCode = "focus_off";

// One route of the feature: its pattern and its methods (space-separated),
// with the code and message of its 503 answer while the feature is off.
using Route = runnerkit::OffRoute;

// The feature's routes in registration order.
[[nodiscard]] std::span<const Route> RouteTable();

// The feature record: `Name` "focus", `Routes` registering the route
// table through `Host::Guard`, and an empty answers table.
[[nodiscard]] runnerkit::Feature Feature();

}  // namespace qvl::features::focus
