// The "usage" runner feature: the shares of the Claude subscription slices.
//
// GET /claude/slices answers the meter's report and the owner's shares;
// PUT saves new shares and answers the same. Without the slices port every
// route of the table answers 503 with the code "usage_off", so clients see
// a clear refusal rather than a 404.
//
//   runnerkit::Feature f = qvl::features::usage::Feature(port);
//   if (auto r = f.Routes(mux, host); !r) return r;   // a conflicting pattern fails here
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "platform/runnerkit/feature.hpp"
#include "runner/internal/features/featurehost/homeports.hpp"

namespace qvl::features::usage {

// The feature's name.
inline constexpr std::string_view kName = "usage";
// The code of the 503 answer while the feature is off.
inline constexpr std::string_view kOffCode = "usage_off";

// One route of the feature: its pattern and its methods (space-separated),
// with the code and message of its 503 answer while the feature is off.
using Route = runnerkit::OffRoute;

// The feature's routes in registration order.
[[nodiscard]] std::span<const Route> RouteTable();

// The feature record: `Name` "usage", `Routes` registering the route
// table through `Host::Guard`, and an empty answers table.
[[nodiscard]] runnerkit::Feature Feature();
// The feature serving the slices route over `port` (none: as Feature()).
[[nodiscard]] runnerkit::Feature Feature(std::shared_ptr<featurehost::SlicesPort> port);

}  // namespace qvl::features::usage
