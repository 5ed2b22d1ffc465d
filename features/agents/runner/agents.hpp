// The "agents" runner feature: code contracts of a working copy, and the
// account-bound run route of the fleet.
//
// GET /contracts counts the drafts and confirmed contracts of
// `.quorvel/contracts.json`, GET /contracts/pending lists the drafts, and
// POST /contracts/confirm and /contracts/reject confirm drafts (stamped with
// the time and a content hash) or move one into the rejected log. Only a
// person in the desktop window does the last two: the request must carry
// one of the runner's own browser origins and not come through the relay.
//
//   runnerkit::Feature f = qvl::features::agents::Row(runs);
//   if (auto r = f.Routes(mux, host); !r) return r;   // a conflicting pattern fails here
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "platform/net/http.hpp"
#include "platform/runnerkit/feature.hpp"
#include "runner/internal/features/featurehost/ports.hpp"

namespace qvl::features::agents {

// The feature's name.
inline constexpr std::string_view kName = "agents";
// The code of the 503 answer while the feature is off.
inline constexpr std::string_view kOffCode = "agents_off";

// Starts a background run bound to an account and its computer; answers
// the request itself.
class AccountRunsPort {
 public:
  virtual ~AccountRunsPort() = default;
  // Handles POST /runs/account-bound.
  virtual void CreateAccountRun(net::ResponseWriter& w, net::Request& r) = 0;
};
// The key of the port "AccountRuns"; `Mount` asks the runner's server for
// it when the wiring gives none.
inline constexpr featurehost::PortKey<AccountRunsPort> kAccountRunsPort{"AccountRuns"};

// One route of the feature: its pattern and its methods (space-separated),
// with the code and message of its 503 answer while the feature is off.
using Route = runnerkit::OffRoute;

// The feature's routes in registration order.
[[nodiscard]] std::span<const Route> RouteTable();

// The feature record: `Name` "agents", `Routes` registering the four
// contract routes through `Host::Guard`, and an empty answers table.
[[nodiscard]] runnerkit::Feature Feature();

// The 503 answer of POST /runs/account-bound without an `AccountRuns` port.
inline constexpr std::string_view kFleetDisabledCode = "fleet_disabled";
inline constexpr std::string_view kFleetDisabledMessage = "Run support is unavailable on this computer.";

// The feature's row in the runner's table: `Feature()` whose `Routes`
// registers POST /runs/account-bound (behind `Host::Guard`) right after the
// feature's own routes, handing each request to `runs`, or answering 503
// "fleet_disabled" when `runs` is null.
[[nodiscard]] runnerkit::Feature Row(std::shared_ptr<AccountRunsPort> runs);

}  // namespace qvl::features::agents
