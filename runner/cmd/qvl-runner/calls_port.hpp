// The runner's `Machine` of the calls feature: the screen asks, frames,
// the frames WebSocket and the WebRTC sockets of the machine's own screen,
// with remote input held while the person has stopped the agents.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "features/calls/runner/calls.hpp"
#include "runner/internal/memory/journal/mirror.hpp"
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
