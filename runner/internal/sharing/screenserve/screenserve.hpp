// The screen as the runner serves it: the WebSocket of JPEG frames (with
// remote input on its control variant), single PNG frames, the work
// machine's gate, and the process-wide record of pending screen asks that
// a local client shows to the person at the machine.
//
//   screenserve::Deps deps{.held = [&] { return halt.haltView().first; }, .log = logf};
//   mux.Handle("/screen/stream", [&](auto& w, auto& r) { screenserve::HandleScreenStream(w, r, deps); });
//   auto png = screenserve::ScreenFrame(ctx);          // or the DoorError to answer
//
// When a viewer arrives while sharing is off the runner shows no dialog of
// its own: it counts the ask, tells the viewer it is asking, and waits up
// to two minutes for the person to make the switch file (or to decline).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/net/http.hpp"
#include "platform/runnerkit/reply.hpp"

namespace qvl::screenserve {

// The work gate's refusal.
inline constexpr Sentinel ErrWorkMachine{"this is a work machine: its screen does not leave it"};
// The control stream without a verified owner.
inline constexpr Sentinel ErrOwnerRequired{"a verified owner control session is required"};
// The person declined.
inline constexpr Sentinel ErrDeclined{"screen_declined"};
// The input ask ran out.
inline constexpr Sentinel ErrInputUnanswered{"screen_input_unanswered"};

// Nothing, or ErrWorkMachine: on a work machine nothing of the screen
// leaves unless `screen-work` exists.
[[nodiscard]] Result<> workGate();

// The code a viewer is told for `err`, or "" when nothing is told.
[[nodiscard]] std::string screenStreamCode(const Error& err);
// The frame rate of an `fps` query value: 8 unless a number 1..10 (above
// 10 gives 10).
[[nodiscard]] int streamFPS(std::string_view text);

// How long an ask waits, how often it looks, how long a silent viewer is
// kept. Process-wide, set at start.
struct Timing {
  base::Duration askWait = std::chrono::seconds(120);
  base::Duration askPoll = std::chrono::seconds(1);
  base::Duration idle = std::chrono::seconds(15);
};
[[nodiscard]] Timing timing();
void SetTiming(Timing t);

// The pending asks, one record per process, shared by every viewer.
class Asks {
 public:
  void begin(bool control);
  void end(bool control);
  // Counts one viewer; the returned function releases it (once).
  [[nodiscard]] std::function<void()> watch();
  // {asking, waiting, since?, control?, watching}, keys in that order.
  [[nodiscard]] base::Json view() const;

 private:
  std::atomic<int64_t> waiting_{0};
  std::atomic<int64_t> control_{0};
  std::atomic<int64_t> watching_{0};
  std::atomic<int64_t> since_{0};
};
[[nodiscard]] Asks& asks();

// The ask view for the local client: the empty view behind the work gate.
[[nodiscard]] base::Json ScreenAsk();

// Sends one JSON message to the viewer.
using Send = std::function<Result<>(const base::Json& msg)>;
// Tells the viewer `code`, then waits for `ready` (polled every ask poll)
// until the ask wait runs out (`timeout`), the context ends, the work gate
// shuts or the person declines (ErrDeclined). Counted in `asks()`.
[[nodiscard]] Result<> waitForConsent(const Context& ctx, const Send& send, std::string_view code, bool control,
                                      const std::function<bool()>& ready, const Error& timeout);

// What the stream handler needs of the runner.
struct Deps {
  // Whether the agents are held (the stop switch, a pause of the screen
  // agents): remote input stops while it says so.
  std::function<bool()> held{};
  // Where log lines go.
  std::function<void(std::string_view)> log{};
};

// The WebSocket handler of `/screen/stream` and `/screen/control/stream`.
void HandleScreenStream(net::ResponseWriter& w, net::Request& r, const Deps& deps);

// The person's pending permission ask ("screen", "accessibility"), one
// per process, shown in the ask view for ten minutes.
class Grants {
 public:
  // Records `names` (sorted, no duplicates) unless a request was made less
  // than 60 s ago: then (true, the seconds left rounded down plus one).
  std::pair<bool, int64_t> put(std::vector<std::string> names);
  // {need, since} of a request at most 600 s old, or null.
  [[nodiscard]] base::Json view();
  void SetClock(std::function<base::Time()> now);

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
  base::Time at_{};
  std::function<base::Time()> now_;
};
[[nodiscard]] Grants& grants();

// POST /screen/grants/ask with `body` (already limited to 1 MiB): the
// status (200 or 202) and answer, or the refusal.
[[nodiscard]] std::expected<std::pair<int, base::Json>, runnerkit::DoorError> GrantsAsk(std::string_view body);

// One PNG frame, or the answer of its refusal.
[[nodiscard]] std::expected<std::string, runnerkit::DoorError> ScreenFrame(const Context& ctx);

}  // namespace qvl::screenserve
