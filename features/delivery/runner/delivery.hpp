// The "delivery" runner feature: delivery lanes, QA proofs and script runs.
//
// The script runs and runnables of a workspace are served through the
// delivery port; the delivery lanes and QA proofs are not built yet and
// answer 503 with the code "delivery_off", as every route does while the
// port is missing, so clients see a clear refusal rather than a 404.
//
//   runnerkit::Feature f = qvl::features::delivery::Feature();
//   if (auto r = f.Routes(mux, host); !r) return r;   // a conflicting pattern fails here
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/json.hpp"
#include "platform/runnerkit/feature.hpp"
#include "runner/internal/features/featurehost/ports.hpp"
#include "runner/internal/workspaces/scriptruns/scriptruns.hpp"

namespace qvl::features::delivery {

// The feature's name.
inline constexpr std::string_view kName = "delivery";
// The code of the 503 answer while the feature is off.
inline constexpr std::string_view kOffCode = "delivery_off";

// The delivery port: the script runs and runnables of the server.
class Port {
 public:
  virtual ~Port() = default;
  using Run = std::variant<scriptruns::ScriptRun, scriptruns::DoorError>;
  // Starts a script run in the workspace folder (the default time limit).
  [[nodiscard]] virtual Run ScriptRunStart(const std::string& folder, std::string_view name, std::string_view cmd,
                                           std::string_view cwd, const base::Json& secrets) = 0;
  // Every run, newest first.
  [[nodiscard]] virtual std::vector<scriptruns::ScriptRun> ScriptRuns() = 0;
  [[nodiscard]] virtual Run ScriptRun(std::string_view id) = 0;
  [[nodiscard]] virtual Run ScriptRunCancel(std::string_view id) = 0;
  [[nodiscard]] virtual std::optional<scriptruns::DoorError> ScriptRunRemove(std::string_view id) = 0;
  // Hands the run's lines on until it ends: its final status and true.
  virtual std::pair<std::string, bool> ScriptRunFollow(
      const Context& ctx, std::string_view id, const std::function<void(const std::vector<std::string>&)>& on) = 0;
  // The runnables of the workspace folder.
  [[nodiscard]] virtual std::vector<scriptruns::Runnable> Runnables(const std::string& folder) = 0;
};

// The port over the server's script-run registry.
[[nodiscard]] std::shared_ptr<Port> NewScriptPort(std::shared_ptr<scriptruns::Registry> runs);
// The key of the port "Delivery"; `Mount` asks the runner's server for
// it when the wiring gives none.
inline constexpr featurehost::PortKey<Port> kDeliveryPort{"Delivery"};

// One route of the feature: its pattern and its methods (space-separated),
// with the code and message of its 503 answer while the feature is off.
using Route = runnerkit::OffRoute;

// The feature's routes in registration order.
[[nodiscard]] std::span<const Route> RouteTable();

// The feature record: `Name` "delivery", `Routes` registering the route
// table through `Host::Guard` (the script-run and runnables routes served
// over `port` when it is given), and an empty answers table.
[[nodiscard]] runnerkit::Feature Feature(std::shared_ptr<Port> port = nullptr);

}  // namespace qvl::features::delivery
