// The "git" runner feature: the git routes of a workspace and the unpushed-
// work report.
//
// The feature's handlers are not built yet. Its route table is registered
// in full, every pattern behind the host's guard, and each route answers
// 503 with the code "git_off", as the feature does while its port is
// missing, so clients see a clear refusal rather than a 404.
//
//   runnerkit::Feature f = qvl::features::git::Feature();
//   if (auto r = f.Routes(mux, host); !r) return r;   // a conflicting pattern fails here
#pragma once

#include <span>
#include <string_view>

#include "platform/runnerkit/feature.hpp"
#include "runner/internal/features/featurehost/ports.hpp"

namespace qvl::features::git {

// The feature's name.
inline constexpr std::string_view kName = "git";
// The code of the 503 answer while the feature is off.
inline constexpr std::string_view kOffCode = "git_off";

// The unpushed-work report and push. Its operations arrive with the feature's
// handlers, which are not built yet; until then the feature answers every
// route as it does while the port is missing.
class Port {
 public:
  virtual ~Port() = default;
};
// The key of the port "Unpushed"; `Mount` asks the runner's server for
// it when the wiring gives none.
inline constexpr featurehost::PortKey<Port> kUnpushedPort{"Unpushed"};

// The git handlers. Its operations arrive with the feature's handlers, which
// are not built yet; until then the feature answers every route as it does
// while the port is missing.
class Repo {
 public:
  virtual ~Repo() = default;
};
// The key of the port "GitRepo"; `Mount` asks the runner's server for
// it when the wiring gives none.
inline constexpr featurehost::PortKey<Repo> kGitRepoPort{"GitRepo"};

// One route of the feature: its pattern and its methods (space-separated),
// with the code and message of its 503 answer while the feature is off.
using Route = runnerkit::OffRoute;

// The feature's routes in registration order.
[[nodiscard]] std::span<const Route> RouteTable();

// The feature record: `Name` "git", `Routes` registering the route
// table through `Host::Guard`, and an empty answers table.
[[nodiscard]] runnerkit::Feature Feature();

}  // namespace qvl::features::git
