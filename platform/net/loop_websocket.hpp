// Server WebSockets that wait in one shared event loop instead of holding
// threads: a connection costs its descriptor, its buffers and what is queued
// for it, whether it is idle, reading or writing. Every callback runs on the
// loop's one thread and must not wait there (hand slow work to a task and
// call Resume when it is done).
//
//   auto ws = qvl::net::AcceptLoopWebSocket(w, r, 1 << 20);  // answers 400 itself
//   if (!ws) return;
//   (*ws)->Start({.message = [ws = *ws](qvl::net::Message m) {
//                   ws->Send(std::make_shared<const std::string>(m.data), m.binary, {});
//                   ws->Resume();
//                 },
//                 .ended = [](const qvl::Error&) {}});
//   // the handler returns; the connection lives on in the loop
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/net/http.hpp"
#include "platform/net/websocket.hpp"

namespace qvl::net {

class LoopWebSocket {
 public:
  struct Impl;
  struct Handlers {
    // Each data message. The next one is read only after Resume().
    std::function<void(Message)> message;
    // Each pong.
    std::function<void()> pong;
    // Once, when reading ends: the peer closed (ErrClosed), the connection
    // failed or was dropped (ErrEOF), or a message was too big
    // (ErrTooLarge, answered with close 1009). The handlers are released
    // after it.
    std::function<void(const qvl::Error&)> ended;
  };

  explicit LoopWebSocket(std::shared_ptr<Impl> impl);
  // Drops the connection (as Drop) unless a close is on its way.
  ~LoopWebSocket();
  LoopWebSocket(const LoopWebSocket&) = delete;
  LoopWebSocket& operator=(const LoopWebSocket&) = delete;

  // Starts reading with `h`. Call once.
  void Start(Handlers h);
  // Reads the next message. Thread-safe.
  void Resume();
  // Sends one message after everything queued before it; `done` (may be
  // empty) is called once on the loop's thread, never inside Send, when it
  // went out or failed. Thread-safe.
  void Send(std::shared_ptr<const std::string> data, bool binary, std::function<void(Result<>)> done);
  // Sends a ping after what is queued. Thread-safe.
  void Ping();
  // Sends a close frame with `code` and `reason` after what is queued,
  // waits at most 2 s for the peer's, then closes the socket. Thread-safe;
  // later calls do nothing.
  void Close(int code, std::string_view reason);
  // Closes the socket at once: what is in flight fails. Thread-safe.
  void Drop();
  // As Drop, and what the system still holds for the peer is discarded.
  void Reset();
  // Since when (Unix milliseconds) the system has held bytes for the peer
  // that the peer takes none of; 0 while nothing waits or it moves. Each
  // call has the loop look again, and answers what the last look found, so
  // a caller that asks every so often sees a peer that stopped reading
  // whether or not more is sent to it. Thread-safe.
  [[nodiscard]] int64_t StalledSinceMs();

 private:
  std::shared_ptr<Impl> impl_;
};

// A descriptor watched in the same event loop as the LoopWebSockets, so
// that what becomes readable there reaches a LoopWebSocket without a hand
// over between threads. `ready` runs on the loop's thread each time the
// descriptor becomes readable; it reads a share of what is there, never
// waits, and answers whether more may be left, in which case it runs again
// after the loop's other work. The descriptor stays the caller's.
//
//   auto watch = qvl::net::WatchInLoop(fd, [&] { return drainSome(fd) > 0; });
//   watch->reset();   // once it returns, `ready` is not running and is not called again
class LoopWatch {
 public:
  struct Impl;
  explicit LoopWatch(std::shared_ptr<Impl> impl);
  // Stops the watch (waiting for a call of `ready` under way on another
  // thread to return).
  ~LoopWatch();
  LoopWatch(const LoopWatch&) = delete;
  LoopWatch& operator=(const LoopWatch&) = delete;

 private:
  std::shared_ptr<Impl> impl_;
};
[[nodiscard]] Result<std::unique_ptr<LoopWatch>> WatchInLoop(int fd, std::function<bool()> ready);

// How a dial in the event loop ended: the connection, or why there is
// none. When the server answered the upgrade with a plain HTTP status, the
// error is of kind ErrRefused and the refusal holds that status and the
// first 4,096 bytes of the body.
using LoopDialDone = std::function<void(Result<std::shared_ptr<LoopWebSocket>>, DialRefusal refusal)>;

// Opens a plain "ws://" WebSocket to `url` in the event loop, so that a
// connection costs no thread while it dials, waits or carries messages:
// connect, the upgrade with the extra `header` fields, then `done`, called
// once on the loop's thread (never inside this call). The dial fails when
// `ctx` ends or after 30 s. Messages beyond `read_limit` close the
// connection with 1009. Start it with Start, as an accepted one.
//
//   net::DialLoopWebSocket(ctx, "ws://127.0.0.1:7681/ws", header, 1 << 20,
//                          [](auto ws, net::DialRefusal refused) { if (ws) (*ws)->Start({...}); });
void DialLoopWebSocket(const qvl::Context& ctx, std::string url, Header header, size_t read_limit,
                       LoopDialDone done);

// Completes a WebSocket handshake on the request's connection, which is
// taken over from the server and moved to the event loop; messages beyond
// `read_limit` bytes close the connection with 1009. A request that is not
// a valid upgrade is answered 400 and fails with ErrInvalid.
[[nodiscard]] Result<std::shared_ptr<LoopWebSocket>> AcceptLoopWebSocket(ResponseWriter& w, Request& r,
                                                                         size_t read_limit);

}  // namespace qvl::net
