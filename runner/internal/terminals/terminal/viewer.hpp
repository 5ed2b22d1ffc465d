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
// The most bytes that wait for one viewer (the backlog included); a viewer
// further behind is dropped as too slow. A viewer that reads, only slower
// than a program prints in a burst (a `cat` of a big file), stays.
inline constexpr size_t kViewerBudget = kFrameQueue * 65536;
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
  // Output this viewer's queue gathered while its sends were behind.
  std::string own{};
  [[nodiscard]] std::string_view bytes() const { return data ? std::string_view(*data) : std::string_view(own); }
};

// Output queued behind an output frame joins it up to this size, so a
// burst of small reads fills few frames of a viewer that is behind.
inline constexpr size_t kCoalesce = 65536;

// The wheel state as one viewer was last told it: 1 holds it, 2 another
// holds it (or a guest), 3 free; 0 never told.
enum class WheelTold : int { kNever = 0, kHolder = 1, kOther = 2, kFree = 3 };

// One viewer of a live terminal. It holds no thread: frames wait in its
// queue and go out one send at a time, each send's completion starting the
// next.
class Viewer : public std::enable_shared_from_this<Viewer> {
 public:
  Viewer(std::shared_ptr<ViewerConn> conn, bool guest, bool wheel, std::weak_ptr<Live> live);
  ~Viewer();
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // Offers a frame without waiting; false when the queue is full (by
  // frames or by bytes).
  bool offer(ViewerFrame f);
  // Closes the queue once; when `status` is given the connection is closed
  // with it after what is queued is sent (or at once, `flush` false).
  void closeQueue(std::optional<std::pair<int, std::string>> status = std::nullopt, bool flush = true);
  // Since when a send is in progress, Unix milliseconds; 0 when none.
  [[nodiscard]] int64_t writingSince() const { return writing_since_.load(); }
  // Whether the viewer has been let go (its queue is closed).
  [[nodiscard]] bool letGo();
  // Bytes waiting in the queue.
  [[nodiscard]] size_t queuedBytes();
  // Keeps the connection alive: a ping every 20 s, and the connection
  // closed when a ping had no answer for 40 s.
  void keepAlive(int64_t now_ms);

  const std::shared_ptr<ViewerConn> conn;
  const bool guest;
  const bool wheel;
  std::string access;
  // Guarded by the session lock.
  uint16_t rows = 0, cols = 0;
  WheelTold told = WheelTold::kNever;
  base::Time toldAt;

 private:
  // Starts the next send, or the close once the queue is drained.
  void next();
  void sent(const Result<>& r);

  const std::weak_ptr<Live> live_;
  std::mutex mu_;
  std::deque<ViewerFrame> frames_;
  size_t queued_ = 0;
  bool sending_ = false;
  bool failed_ = false;
  bool closed_ = false;
  bool finished_ = false;
  std::optional<std::pair<int, std::string>> status_;
  std::atomic<int64_t> writing_since_{0};
  int64_t ping_sent_ = 0;
  int64_t next_ping_ = 0;
};

// Looks after every viewer, listed in a session or not: resets the
// connection of one whose send has been stuck, or whose peer has taken
// nothing of what the system holds for it, for more than 10 s, or, once
// the viewer was let go (dropped as too slow, or its session ended), for
// more than 2 s; pings the others and closes those that stopped answering.
void tendViewers(int64_t now_ms);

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

// The most viewer sockets the runner serves at once, over all terminals:
// each costs a descriptor and its queue, so the number follows the
// descriptors this process may open (at most 512).
[[nodiscard]] int maxViewers();
// Why one more viewer of `live` (of any terminal when null) is refused;
// nullopt when there is room.
[[nodiscard]] std::optional<std::string> viewerRefusal(Live* live);
// Answers HTTP 503 "too_many_viewers" with `why`.
void refuseViewer(net::ResponseWriter& w, std::string_view why);

// The attach socket: query `hello` = "1" asks for the hello, `take` = "0"
// attaches without the wheel, `wheel` = "1" marks a wheel-aware viewer.
// The socket is served by the event loop once the handler returns.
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
