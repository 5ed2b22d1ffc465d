// The "calls" runner feature: screen frames, signalling, desks and voice.
//
// The feature's handlers are not built yet. Its route table is registered
// in full, every pattern behind the host's guard, and each route answers
// 503 with the code "calls_off", as the feature does while its port is
// missing, so clients see a clear refusal rather than a 404.
//
//   runnerkit::Feature f = qvl::features::calls::Feature();
//   if (auto r = f.Routes(mux, host); !r) return r;   // a conflicting pattern fails here
#pragma once

#include <span>
#include <string_view>

#include "platform/runnerkit/feature.hpp"
#include "runner/internal/features/featurehost/ports.hpp"

namespace qvl::features::calls {

// The feature's name.
inline constexpr std::string_view kName = "calls";
// The code of the 503 answer while the feature is off.
inline constexpr std::string_view kOffCode = "calls_off";

// Agents seen on the screen. Its operations arrive with the feature's
// handlers, which are not built yet; until then the feature answers every
// route as it does while the port is missing.
class Port {
 public:
  virtual ~Port() = default;
};
// The key of the port "ScreenAgents"; `Mount` asks the runner's server for
// it when the wiring gives none.
inline constexpr featurehost::PortKey<Port> kScreenAgentsPort{"ScreenAgents"};

// Desks, screen and voice handlers. Its operations arrive with the feature's
// handlers, which are not built yet; until then the feature answers every
// route as it does while the port is missing.
class Machine {
 public:
  virtual ~Machine() = default;
};
// The key of the port "Calls"; `Mount` asks the runner's server for
// it when the wiring gives none.
inline constexpr featurehost::PortKey<Machine> kCallsPort{"Calls"};

// One route of the feature: its pattern and its methods (space-separated),
// with the code and message of its 503 answer while the feature is off.
using Route = runnerkit::OffRoute;

// The feature's routes in registration order.
[[nodiscard]] std::span<const Route> RouteTable();

// The feature record: `Name` "calls", `Routes` registering the route
// table through `Host::Guard`, and an empty answers table.
[[nodiscard]] runnerkit::Feature Feature();

}  // namespace qvl::features::calls
