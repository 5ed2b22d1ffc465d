// The runner's `Machine` of the calls feature: the screen asks, frames,
// the frames WebSocket and the WebRTC sockets of the machine's own screen,
// with remote input held while the person has stopped the agents; and the
// desks, on Linux with a container engine: each desk's screen host reaches
// its own broker through a door, a unix socket in the desk's folder that
// is its only pass. At start the doors of the desks the engine still runs
// are opened again, so no desk of an earlier run goes unseen.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "features/calls/runner/calls.hpp"
#include "runner/internal/service/docker/client.hpp"
#include "runner/internal/foundation/journal/mirror.hpp"
#include "runner/internal/sharing/screenagents/screenagents.hpp"

namespace qvl::runner {

// What the port needs of the runner.
struct CallsDeps {
  // Whether remote input is held: the person has stopped the agents or
  // paused the screen agents.
  std::function<bool()> stopped{};
  // Journals a note of a remote-control session (title, body).
  std::function<void(std::string_view title, std::string_view body)> note{};
  // Where its log lines go.
  std::function<void(std::string_view)> log{};
  // The container engine (none: the machine holds no desks), the product
  // home under which each desk has its folder, and the screen host program
  // that goes into the built-in desk image.
  std::shared_ptr<const docker::Client> docker{};
  std::string home{};
  std::string hostProgram{};
};

[[nodiscard]] std::shared_ptr<features::calls::Machine> NewCallsPort(CallsDeps deps);

// The screen agents' port over the runner's one list and the stop
// switch's (stopped, watch silent) view.
[[nodiscard]] std::shared_ptr<features::calls::Port> NewScreenAgentsPort(
    std::shared_ptr<screenagents::List> list, std::function<std::pair<bool, bool>()> halt);

// The journal note of a remote-control session: one "action" event of the
// source "screen"; a failed append is logged and otherwise ignored, and
// without a journal nothing is written.
[[nodiscard]] std::function<void(std::string_view, std::string_view)> ScreenNote(
    std::shared_ptr<journal::Mirrored> journal, std::function<void(std::string_view)> log);

}  // namespace qvl::runner
