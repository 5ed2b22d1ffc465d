// What the relay replays against the local runner: one-shot requests,
// WebSockets, event streams, and the answers to the hub's probes.
//
// A `request` envelope becomes an ordinary HTTP request on the loopback
// listener, so the runner's own guard and handlers judge it, behind the
// relay's refusals (relaygate). A `socket_open` becomes a WebSocket (or, for
// the four event streams, a streaming GET) whose messages travel as
// `socket_data` until one side ends and a `socket_close` reports it.
//
//   envelope answer = forward(ctx, cfg, request_env);   // never fails
//   auto socks = std::make_shared<relaySockets>(ctx, cfg, send);   // per session
//   socks->openSocket(env);  socks->writeSocket(env);  socks->closeSocket(env);
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <vector>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/service/relay/envelope.hpp"
#include "runner/internal/service/relay/relay.hpp"

namespace qvl::net {
class Header;
class LoopWebSocket;
struct DialRefusal;
}  // namespace qvl::net

namespace qvl::relay {

// The largest body relayed either way, once decoded.
inline constexpr size_t kMaxBodyBytes = 8388608;
// The most frames waiting for one local socket.
inline constexpr size_t kMaxQueuedFrames = 512;
// The most bytes waiting for one local socket: a stalled socket holds no
// more than this of the hub's messages before it is closed.
inline constexpr size_t kMaxQueuedBytes = size_t{64} << 20;
// The largest piece of an event stream in one `socket_data`.
inline constexpr size_t kStreamChunk = 32768;
// The most of a refused upgrade's body passed back.
inline constexpr size_t kRefusedBodyBytes = 1024;

// Replays one `request` envelope against the local runner; every problem
// becomes a status in the `response` envelope.
[[nodiscard]] envelope forward(const Context& ctx, const Config& cfg, const envelope& req);
// Copies each of `names` whose value in `from`, trimmed, is not empty, to
// `to` under its canonical form.
void copyHeader(net::Header& to, const std::map<std::string, std::string>& from,
                std::initializer_list<std::string_view> names);
// The runner's Content-Type, ETag and Cache-Control, under lower-case names.
[[nodiscard]] std::map<std::string, std::string> pickResponseHeaders(const net::Header& h);
// GETs a local JSON route with the token (as a local call): the decoded body
// when the runner answered 200, nothing otherwise.
[[nodiscard]] std::optional<base::Json> localJSON(const Context& ctx, std::string_view path, const Config& cfg);
// As above, within `limit` and reading at most `max` bytes of the answer.
[[nodiscard]] std::optional<base::Json> localJSON(const Context& ctx, std::string_view path, const Config& cfg,
                                                  base::Duration limit, size_t max);

// The path a guest may open, escapes kept as they were judged: the shared
// terminal's guest view with its `access` and no other query; or why not.
[[nodiscard]] Result<std::string> guestSocketPath(std::string_view path, std::string_view access);
// The local WebSocket address for a requested path, with the local token in
// its `token` parameter; or why there is none.
[[nodiscard]] Result<std::string> localSocketURL(std::string_view local_url, std::string_view path,
                                                 std::string_view token);
// Whether a requested path is one of the four event streams.
[[nodiscard]] bool eventStreamPath(std::string_view path);
// The local address of an event stream, any `token` parameter removed.
[[nodiscard]] Result<std::string> localStreamURL(std::string_view local_url, std::string_view path);
// The status and body for the `socket_close` of an upgrade the runner
// refused; `refusal` null means there was no answer at all (502). The
// `local_token` the upgrade carried is hidden wherever the body repeats it.
[[nodiscard]] std::pair<int64_t, std::string> refusedUpgrade(const net::DialRefusal* refusal,
                                                             std::string_view local_token);
// Answers a `probe`: its stamps with the runner's own, handed to `post`,
// which sends from a task of its own so the read loop never waits for the
// write lock; false when `env` is not a probe.
bool handleProbe(const std::function<void(envelope)>& post, const envelope& env);

// One message for the runner's side of a socket.
struct socketFrame {
  bool binary = false;
  std::string data;
};

// The most relayed sockets and event streams one session keeps open; the
// next `socket_open` is answered at once with a `socket_close` of status
// 503 and the node_busy body, as the request after the 256th is.
inline constexpr size_t kMaxSockets = 256;
// The most bytes waiting for the local sides of all of a session's sockets
// together: past it the socket whose frame does not fit is closed, as one
// whose own queue is full.
inline constexpr size_t kMaxSessionQueuedBytes = size_t{256} << 20;
// The most `socket_close` answers to refused opens waiting for the hub at
// once: the session reads no further until the hub takes some, and a hub
// that still takes none after a while gets no more answers.
inline constexpr size_t kMaxPendingRefusals = 1024;

// One relayed socket: the frames waiting for the local side (or on their
// way to it), the local connection once it is open, and the signal that
// fires once when it closes.
class relaySocket : public std::enable_shared_from_this<relaySocket> {
 public:
  // `session_bytes`, when given, counts the bytes waiting for every socket
  // of the session, which may not pass `session_limit` together.
  relaySocket(bool guest, std::string access, std::string screen_owner,
              std::shared_ptr<std::atomic<size_t>> session_bytes = nullptr,
              size_t session_limit = kMaxSessionQueuedBytes)
      : guest(guest), access(std::move(access)), screenOwner(std::move(screen_owner)),
        session_bytes_(std::move(session_bytes)), session_limit_(session_limit) {}
  ~relaySocket();
  enum class Offer { kQueued, kFull, kClosed };
  // Queues a frame without waiting, or hands it to the local connection
  // when that is open; it counts against the limits until it went out.
  Offer offer(socketFrame f);
  // Takes the oldest frame not yet handed on; nothing once the socket is
  // closed or while none waits. What it takes no longer counts.
  std::optional<socketFrame> next();
  // The local connection is open: the frames that waited go to it in
  // order, then every later one. False (and nothing kept) once closed.
  bool attach(std::shared_ptr<net::LoopWebSocket> ws);
  // Fires the closed signal once and drops the local connection at once;
  // later calls do nothing.
  void close();
  [[nodiscard]] bool closed() const;
  // Runs `fn` when the socket closes (at once when it has).
  void onClose(std::function<void()> fn);
  // True the first time only: the socket's one `socket_close` is sent.
  bool markReported() { return !reported_.exchange(true); }

  const bool guest;
  const std::string access;
  const std::string screenOwner;

 private:
  void sendLocked(socketFrame f);
  void sent(size_t bytes, const Result<>& r);

  mutable std::mutex mu_;
  std::deque<socketFrame> frames_;
  size_t count_ = 0;  // frames waiting or on their way
  size_t bytes_ = 0;  // their bytes
  bool closed_ = false;
  std::shared_ptr<net::LoopWebSocket> ws_;
  std::shared_ptr<std::atomic<size_t>> session_bytes_;
  const size_t session_limit_;
  std::vector<std::function<void()>> on_close_;
  std::atomic<bool> reported_{false};
};

// The sockets of one relay session. Their local connections wait in the
// network layer's event loop, so an open socket holds no thread; what they
// send towards the hub is written, in order, by one task of the session
// that runs while there is something to write.
class relaySockets : public std::enable_shared_from_this<relaySockets> {
 public:
  using SendFunc = std::function<Result<>(const envelope&)>;
  relaySockets(Context ctx, Config cfg, SendFunc send);
  ~relaySockets();

  // `socket_open`: checks a guest and the cap, registers the socket and
  // starts it; never waits.
  void openSocket(const envelope& env);
  // `socket_data`: queues the hub's message for the local side.
  void writeSocket(const envelope& env);
  // `socket_close`: closes the socket with that id.
  void closeSocket(const envelope& env);
  // Closes every socket (the session ended); nothing more goes to the hub.
  void closeSockets();

  // Installs a new socket under `id`, closing the one that held it.
  std::shared_ptr<relaySocket> registerSocketWith(const std::string& id, bool guest, std::string access,
                                                  std::string screen_owner = "");
  // Closes `s` and removes it when the map still holds it under `id`.
  void dropSocket(const std::string& id, const std::shared_ptr<relaySocket>& s);
  // Starts a registered socket: the refusal, the event stream or the dial
  // of the local WebSocket; its end is reported with one `socket_close`.
  void startSocket(const std::string& id, const std::string& path, const std::shared_ptr<relaySocket>& s);
  // How many sockets are open.
  [[nodiscard]] size_t size() const;

 private:
  struct hubOut;
  void log(std::string_view line) const;
  // The open socket `id`, or null.
  [[nodiscard]] std::shared_ptr<relaySocket> socketOf(const std::string& id) const;
  void pipeEventStream(const std::string& id, const std::string& path, const std::shared_ptr<relaySocket>& s);
  // Drops `s` and sends its one `socket_close` after everything it sent.
  void report(const std::string& id, const std::shared_ptr<relaySocket>& s, int64_t status = 0, std::string body = "");
  void carry(const std::string& id, const std::shared_ptr<relaySocket>& s, std::shared_ptr<net::LoopWebSocket> ws);

  Context ctx_;
  Config cfg_;
  SendFunc send_;
  std::shared_ptr<hubOut> out_;
  std::shared_ptr<std::atomic<size_t>> queued_bytes_ = std::make_shared<std::atomic<size_t>>(0);
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<relaySocket>> sockets_;
  bool full_ = false;  // the cap was reached, and said so in the log
};

}  // namespace qvl::relay
