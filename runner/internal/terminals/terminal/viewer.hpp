// Viewers of a live terminal over one WebSocket each: the hello, the
// backlog, output as it comes, keystrokes and window sizes from the viewer,
// the wheel (one viewer owns input and size) and guests (watch or drive,
// at most 8 per terminal). The handlers choose the session and hand the
// upgraded request here:
//
//   if (auto live = reg.Attach(sid, scope)) terminal::ServeLive(w, r, live, /*resumed=*/true);
//   else terminal::ServeGone(w, r, sid, record);
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/terminals/terminal/registry.hpp"

namespace qvl::net {
class ResponseWriter;
class Request;
class WebSocket;
}  // namespace qvl::net

namespace qvl::terminal {

// The most frames that wait for one viewer.
inline constexpr size_t kFrameQueue = 256;
// The most guests of one terminal.
inline constexpr int kMaxGuests = 8;
// The most viewers (guests included) one terminal serves at once.
inline constexpr int kMaxViewersPerTerminal = 32;
// The refusal past the viewer limits (HTTP 503, before any upgrade).
inline constexpr const char* kTooManyViewers = "too_many_viewers";
// The largest message a viewer may send.
inline constexpr size_t kViewerReadLimit = size_t{1} << 20;

// One frame on its way to a viewer: a JSON control message or output.
struct ViewerFrame {
  bool text = false;
  // Shared by every viewer of one delivered chunk.
  std::shared_ptr<const std::string> data;
  // Output this viewer's queue gathered while its writer was behind.
  std::string own{};
  [[nodiscard]] std::string_view bytes() const { return data ? std::string_view(*data) : std::string_view(own); }
};

// Output queued behind an output frame joins it up to this size, so a
// burst of small reads fills few frames of a viewer that is behind.
inline constexpr size_t kCoalesce = 65536;

// The wheel state as one viewer was last told it: 1 holds it, 2 another
// holds it (or a guest), 3 free; 0 never told.
enum class WheelTold : int { kNever = 0, kHolder = 1, kOther = 2, kFree = 3 };

// One viewer of a live terminal.
class Viewer {
 public:
  Viewer(std::shared_ptr<ViewerConn> conn, bool guest, bool wheel);

  // Offers a frame without waiting; false when the queue is full.
  bool offer(ViewerFrame f);
  // Closes the queue once; when `status` is given the writer closes the
  // connection with it after sending what is queued (or at once, `flush`
  // false).
  void closeQueue(std::optional<std::pair<int, std::string>> status = std::nullopt, bool flush = true);
  // The writer task's body: merges output, writes frames, pings.
  void writeLoop(Live& live, const std::shared_ptr<Viewer>& self);
  // Since when a write is in progress, Unix milliseconds; 0 when none.
  [[nodiscard]] int64_t writingSince() const { return writing_since_.load(); }
  // Whether the viewer has been let go (its queue is closed).
  [[nodiscard]] bool letGo();

  const std::shared_ptr<ViewerConn> conn;
  const bool guest;
  const bool wheel;
  std::string access;
  // Guarded by the session lock.
  uint16_t rows = 0, cols = 0;
  WheelTold told = WheelTold::kNever;
  base::Time toldAt;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ViewerFrame> frames_;
  bool closed_ = false;
  bool flush_ = true;
  std::optional<std::pair<int, std::string>> status_;
  std::atomic<int64_t> writing_since_{0};
};

// Resets the connection of every viewer whose writer has been stuck in one
// write for more than 10 s, or, once the viewer was let go (dropped as too
// slow, or its session ended), for more than 2 s. Every running writer is
// looked at, listed in a session or not.
void dropStuckWriters(int64_t now_ms);

// A viewer connection over a WebSocket.
[[nodiscard]] std::shared_ptr<ViewerConn> WebSocketConn(std::unique_ptr<net::WebSocket> ws);

// The transcript record of an ended session, as the gone message shows it.
struct GoneRecord {
  std::string Cmd{};
  std::string Reason{};
  std::optional<int> Code{};
  base::Time Ended{};
  int64_t Bytes = 0;
  std::string Cwd{};
  std::string Preview{};
  std::string Thread{};
  std::string Agent{};
};

// The attach socket: query `hello` = "1" asks for the hello, `take` = "0"
// attaches without the wheel, `wheel` = "1" marks a wheel-aware viewer.
// The most viewer sockets the runner serves at once, over all terminals:
// each costs a few descriptors and threads, so the number follows the
// descriptors this process may open (at most 512).
[[nodiscard]] int maxViewers();
// Why one more viewer of `live` (of any terminal when null) is refused;
// nullopt when there is room.
[[nodiscard]] std::optional<std::string> viewerRefusal(Live* live);
// Answers HTTP 503 "too_many_viewers" with `why`.
void refuseViewer(net::ResponseWriter& w, std::string_view why);

void ServeLive(net::ResponseWriter& w, net::Request& r, const std::shared_ptr<Live>& live, bool resumed);
// The guest socket; `access` must be "watch" or "drive" (else 400 before
// any upgrade).
void ServeGuest(net::ResponseWriter& w, net::Request& r, const std::shared_ptr<Live>& live, std::string_view access);
// Sends the gone message of `sid` and closes.
void ServeGone(net::ResponseWriter& w, net::Request& r, std::string_view sid, const GoneRecord& rec);
// Sends the refused message and closes.
void ServeRefused(net::ResponseWriter& w, net::Request& r, std::string_view code, std::string_view message,
                  std::string_view thread);

// A viewer's control message: `type`, `cols`, `rows`.
struct ControlMsg {
  std::string type;
  uint64_t cols = 0;
  uint64_t rows = 0;
};
// The control message in `text`; nullopt for anything that is not a JSON
// object with a text `type` and 16-bit `cols` and `rows` (it is ignored).
[[nodiscard]] std::optional<ControlMsg> parseControl(std::string_view text);

// The messages, as sent.
[[nodiscard]] std::string helloMsg(std::string_view sid, std::string_view cmd, bool resumed, std::string_view thread,
                                   bool first, uint16_t cols, uint16_t rows);
[[nodiscard]] std::string guestHello(std::string_view sid, std::string_view cmd, std::string_view access);
[[nodiscard]] std::string wheelMsg(WheelTold state, uint16_t cols, uint16_t rows);
[[nodiscard]] std::string goneMsg(std::string_view sid, const GoneRecord& rec);
[[nodiscard]] std::string refusedMsg(std::string_view code, std::string_view message, std::string_view thread);

}  // namespace qvl::terminal
