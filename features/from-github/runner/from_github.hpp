// The "from-github" runner feature: the forge hub: accounts, pull requests,
// issues and Actions.
//
// Of its handlers only browser sign-in is built: with a port, POST
// /github/accounts/device starts a device sign-in to the public GitHub host
// and GET /github/accounts/device/{handle} polls it. Every other route (and
// every route while the port is missing) is registered behind the host's
// guard and answers 503 "from_github_off", so clients see a clear refusal
// rather than a 404.
//
//   runnerkit::Feature f = qvl::features::from_github::Feature(port);
//   if (auto r = f.Routes(mux, host); !r) return r;   // a conflicting pattern fails here
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/json.hpp"
#include "platform/runnerkit/feature.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/ports.hpp"

namespace qvl::features::from_github {

// The feature's name.
inline constexpr std::string_view kName = "from-github";
// The code of the 503 answer while the feature is off.
inline constexpr std::string_view kOffCode = "from_github_off";

// An answer written with status 200, or a door error written as its status
// with {error, message}.
using Answer = std::expected<base::Json, runnerkit::DoorError>;

// Forge accounts and the REST hub. Only the sign-in operations exist yet;
// each answers 503 "from_github_off" until an implementation overrides it.
class Port {
 public:
  virtual ~Port() = default;
  // Whether the runner keeps forge accounts at all.
  [[nodiscard]] virtual bool AccountsReady();
  // Starts a device sign-in for `host` (the public GitHub host).
  [[nodiscard]] virtual Answer DeviceStart(const Context& ctx, std::string_view host);
  // Polls the sign-in `handle`.
  [[nodiscard]] virtual Answer DevicePoll(const Context& ctx, std::string_view handle);
};
// The key of the port "GitHub"; `Mount` asks the runner's server for
// it when the wiring gives none.
inline constexpr featurehost::PortKey<Port> kGitHubPort{"GitHub"};

// One route of the feature: its pattern and its methods (space-separated),
// with the code and message of its 503 answer while the feature is off.
using Route = runnerkit::OffRoute;

// The feature's routes in registration order.
[[nodiscard]] std::span<const Route> RouteTable();

// The feature record: `Name` "from-github", `Routes` registering the route
// table through `Host::Guard` (the two device routes over `port` when it is
// given), and an empty answers table.
[[nodiscard]] runnerkit::Feature Feature(std::shared_ptr<Port> port = nullptr);

}  // namespace qvl::features::from_github
