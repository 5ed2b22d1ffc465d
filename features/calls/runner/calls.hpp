// The "calls" runner feature: everything a remote viewer needs to see,
// control and talk to this machine: the screen asks, single frames and the
// frames WebSocket (with remote input on its control path), and, once
// their doors are built, the screen agents, WebRTC signalling, desks and
// the voice.
//
// The feature is thin: each route decodes its request, makes one call of
// the runner's `Machine` and writes the answer. Without a `Machine` every
// machine route answers 503 "calls_off"; the routes whose doors this
// runner does not have yet answer the same way, so clients see a clear
// refusal rather than a 404. Every route is behind the host's guard.
//
//   runnerkit::Feature f = qvl::features::calls::New(agents, machine);   // either may be null
//   if (auto r = f.Routes(mux, host); !r) return r;
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/context.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/net/http.hpp"
#include "platform/runnerkit/feature.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/ports.hpp"

namespace qvl::features::calls {

// The feature's name.
inline constexpr std::string_view kName = "calls";
// The code of the 503 answer while the feature is off.
inline constexpr std::string_view kOffCode = "calls_off";
// Its message while the runner gives no `Machine`.
inline constexpr std::string_view kOffMessage = "this runner serves no screen, desks or voice doors";

// What the agents list answers.
struct AgentsView {
  // The announcements of the last 30 seconds, newest first, as JSON.
  base::Json agents{};
  bool paused = false;
  // The end of a timed pause; zero while held or not paused.
  base::Time until{};
};

// Agents seen on the screen: their announcements, the person's pause and
// the stop switch's hold.
class Port {
 public:
  virtual ~Port() = default;
  [[nodiscard]] virtual AgentsView Agents() = 0;
  // The stop switch's sentence for agents, or "".
  [[nodiscard]] virtual std::string Halt() = 0;
  virtual std::pair<bool, base::Time> Pause(bool on) = 0;
  [[nodiscard]] virtual base::Duration PauseFor() = 0;
  virtual std::pair<bool, base::Time> Touch(std::string session, std::string agent, std::string project,
                                            std::string tool, std::string doing) = 0;
};
// The key of the port "ScreenAgents".
inline constexpr featurehost::PortKey<Port> kScreenAgentsPort{"ScreenAgents"};

// The machine's doors: the screen as the runner serves it.
class Machine {
 public:
  virtual ~Machine() = default;
  // The ask view: {asking, waiting, since?, control?, watching}.
  [[nodiscard]] virtual base::Json ScreenAsk() = 0;
  // One PNG frame, or the refusal to answer.
  [[nodiscard]] virtual std::expected<std::string, runnerkit::DoorError> ScreenFrame(const Context& ctx) = 0;
  // Serves the frames WebSocket on `/screen/stream` and
  // `/screen/control/stream`.
  virtual void ScreenStream(net::ResponseWriter& w, net::Request& r) = 0;
  // Serves a viewer's WebRTC signalling socket.
  virtual void ScreenRTC(net::ResponseWriter& w, net::Request& r) = 0;
  // Serves the socket of the machine's own screen host.
  virtual void ScreenRTCHost(net::ResponseWriter& w, net::Request& r) = 0;
  // POST /screen/grants/ask with its body: the status and answer.
  [[nodiscard]] virtual std::expected<std::pair<int, base::Json>, runnerkit::DoorError> GrantsAsk(
      std::string_view body) = 0;
  // The desks answer: {supported, max?, size?, fps?, desks, control,
  // error?, message?}.
  [[nodiscard]] virtual base::Json Desks(const Context& ctx) = 0;
  // Creates a desk from the request body (none when the request declared
  // an empty body).
  [[nodiscard]] virtual std::expected<base::Json, runnerkit::DoorError> DeskNew(std::optional<std::string> body) = 0;
  // Removes the desk `name`: {removed}.
  [[nodiscard]] virtual std::expected<base::Json, runnerkit::DoorError> DeskRemove(std::string_view name) = 0;
  // {ready, installed, bin, voiceDir, voices}.
  [[nodiscard]] virtual base::Json VoiceStatus() = 0;
  // The WAV of `text` spoken with the voice `voice` in `lang`.
  [[nodiscard]] virtual std::expected<std::string, runnerkit::DoorError> VoiceSay(const Context& ctx,
                                                                                  std::string_view text,
                                                                                  std::string_view voice,
                                                                                  std::string_view lang) = 0;
  // Writes a door's refusal.
  virtual void WriteErr(net::ResponseWriter& w, const runnerkit::DoorError& e) = 0;
};
// The key of the port "Calls".
inline constexpr featurehost::PortKey<Machine> kCallsPort{"Calls"};

// One route of the feature: its pattern and its methods (space-separated),
// with the code and message of its 503 answer while it is off.
using Route = runnerkit::OffRoute;

// The feature's routes in registration order.
[[nodiscard]] std::span<const Route> RouteTable();

// The message of the agents routes' 503 while the runner gives no `Port`.
inline constexpr std::string_view kAgentsOffMessage = "this runner does not keep the agents at the screen";

// The feature over the runner's ports (either may be null).
[[nodiscard]] runnerkit::Feature New(std::shared_ptr<Port> agents, std::shared_ptr<Machine> machine);

// The feature record without ports: every route answers 503.
[[nodiscard]] runnerkit::Feature Feature();

}  // namespace qvl::features::calls
