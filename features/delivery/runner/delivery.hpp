// The "delivery" runner feature: delivery lanes, QA proofs and script runs.
//
// Served through the delivery port: the script runs and runnables of a
// workspace; the dispatch of a CI run or deploy to the self-hosted
// delivery adapter, the build server's board and the delivery lanes of a
// workspace's cards (without an adapter or board those two answer their
// "_unconfigured" refusals). A workspace's QA view (its configuration,
// scenarios and problems), the saving of a recorded scenario, the list of
// QA proofs with the files inside a proof folder, and the QA live show
// (announced frames, kept in memory, listed and streamed) are served with
// or without the port, and so are the seen questions, which go to the
// control plane. The other routes answer 503 "delivery_off" while the
// port is missing, so clients see a clear refusal rather than a 404.
//
//   runnerkit::Feature f = qvl::features::delivery::Feature(port);
//   if (auto r = f.Routes(mux, host); !r) return r;   // a conflicting pattern fails here
#pragma once

#include <expected>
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
#include "platform/runnerkit/reply.hpp"
#include "platform/runnerkit/feature.hpp"
#include "runner/internal/delivery/lanegather/lanegather.hpp"
#include "runner/internal/features/featurehost/ports.hpp"
#include "runner/internal/workspaces/scriptruns/scriptruns.hpp"

namespace qvl::features::delivery {

// The feature's name.
inline constexpr std::string_view kName = "delivery";
// The code of the 503 answer while the feature is off.
inline constexpr std::string_view kOffCode = "delivery_off";

// An answer, or a refusal written as its status with {error, message}.
using Answer = std::expected<base::Json, runnerkit::DoorError>;
// Raw JSON bytes, or a refusal.
using RawAnswer = std::expected<std::string, runnerkit::DoorError>;

// The delivery port: the script runs and runnables of the server, and its
// delivery adapter, build-server board and lanes.
class Port {
 public:
  virtual ~Port() = default;
  // Dispatches the one JSON action of `body` (already cut at 4,096 bytes):
  // {queued: true, kind, environment, sha}. Without an adapter 503
  // "delivery_unconfigured"; a body that is not an action 400 "bad_request"
  // "valid delivery action required"; the adapter's failure 502
  // "dispatch_failed".
  [[nodiscard]] virtual Answer Dispatch(const Context& ctx, std::string_view body);
  // The build server's board for `shas` (none: all), as it gives it.
  // Without a board 503 "ci_board_unconfigured"; a failed read 503
  // "ci_board_unavailable".
  [[nodiscard]] virtual RawAnswer CIBoard(const Context& ctx, const std::vector<std::string>& shas);
  // The lanes report of the working copy `folder` (empty: none), narrowed
  // to `card` when it is given.
  [[nodiscard]] virtual Answer Lanes(const Context& ctx, const std::string& folder, std::string_view card);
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

// What the runner's port reaches beyond the script runs; each may be
// absent.
struct DeliveryDeps {
  std::shared_ptr<lanegather::Delivery> delivery;
  std::shared_ptr<lanegather::CIBoard> ciBoard;
  // The control-plane call of the lanes (absent: the task tools' call).
  lanegather::CloudFn lanesCloud;
  // Where a failed board read is logged.
  std::function<void(const Error&)> logBoard;
};
// The port over the server's script-run registry and `deps`.
[[nodiscard]] std::shared_ptr<Port> NewScriptPort(std::shared_ptr<scriptruns::Registry> runs,
                                                  DeliveryDeps deps = {});
// The key of the port "Delivery"; `Mount` asks the runner's server for
// it when the wiring gives none.
inline constexpr featurehost::PortKey<Port> kDeliveryPort{"Delivery"};

// One route of the feature: its pattern and its methods (space-separated),
// with the code and message of its 503 answer while the feature is off.
using Route = runnerkit::OffRoute;

// The feature's routes in registration order.
[[nodiscard]] std::span<const Route> RouteTable();

// The feature record: `Name` "delivery", `Routes` registering the route
// table through `Host::Guard` (the script-run, runnables, dispatch, CI
// board and lanes routes served over `port` when it is given), and the
// answers table: the empty record of each answer the clients read, with or
// without `port`.
[[nodiscard]] runnerkit::Feature Feature(std::shared_ptr<Port> port = nullptr);

}  // namespace qvl::features::delivery
