// WebSocket connections, accepted from a handler or dialled out.
//
//   void Echo(qvl::net::ResponseWriter& w, qvl::net::Request& r) {
//     auto ws = qvl::net::AcceptWebSocket(w, r);   // answers 400 itself on a bad upgrade
//     if (!ws) return;
//     while (auto msg = (*ws)->Read()) {
//       if (!(*ws)->Write(msg->data, msg->binary)) break;
//     }
//   }
//
//   auto ws = qvl::net::DialWebSocket(ctx, "wss://relay.example/v1/node", header);
//
// Read is for one reader thread; Write, Ping and Close may be called from
// any thread, also while a Read is blocked. Ping frames are answered by the
// reader as they arrive. Close sends a close frame and waits for the
// peer's; a blocked Read then returns ErrClosed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/net/http.hpp"

namespace qvl::net {

// Close codes in common use.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kClosePolicyViolation = 1008;
inline constexpr int kCloseTooBig = 1009;
inline constexpr int kCloseInternalError = 1011;

// One data message.
struct Message {
  bool binary = false;
  std::string data;
};

// The code and reason of a close frame.
struct CloseStatus {
  int code = 0;
  std::string reason;
};

class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  // Drops the connection without a close handshake if Close was not called.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Waits for the next text or binary message. After the peer's close frame
  // (or after Close), fails with ErrClosed ("websocket: close 1000: bye"),
  // and PeerClose() tells the peer's code and reason; a dropped connection
  // fails with ErrEOF.
  [[nodiscard]] Result<Message> Read();
  // As Read, but gives up when no whole message arrived within `limit`:
  // then fails with ErrTimeout ("websocket: read timed out") and the
  // connection is dropped, since a frame may have been cut in two.
  [[nodiscard]] Result<Message> Read(std::chrono::milliseconds limit);
  // Sends one message (text unless `binary`). Thread-safe.
  [[nodiscard]] Result<> Write(std::string_view data, bool binary = false);
  // Sends a ping frame. Thread-safe.
  [[nodiscard]] Result<> Ping(std::string_view payload = "");
  // Sends a close frame with `code` and `reason` and waits for the peer's.
  // Thread-safe; later calls do nothing.
  Result<> Close(int code = kCloseNormal, std::string_view reason = "");
  // The peer's close frame, once one has arrived.
  [[nodiscard]] std::optional<CloseStatus> PeerClose() const;
  // The largest message Read accepts (default 64 MiB); a bigger one closes
  // the connection with 1009.
  void SetReadLimit(size_t bytes);
  // Called on the reader thread for every pong that arrives.
  void OnPong(std::function<void(std::string_view payload)> fn);
  // Drops the connection at once, without a close handshake: a Read, Write
  // or Close in progress fails. Thread-safe; for a peer that stopped
  // reading, whose writes would otherwise wait for ever.
  void Drop();
  // As Drop, and what is still queued for the peer is discarded with a
  // reset rather than kept by the system for a peer that takes nothing.
  void Reset();

 private:
  std::unique_ptr<Impl> impl_;
};

// Completes a WebSocket handshake on the request's connection, which is
// taken over from the server. A request that is not a valid upgrade is
// answered 400 and fails with ErrInvalid. Origin checks are the caller's.
[[nodiscard]] Result<std::unique_ptr<WebSocket>> AcceptWebSocket(ResponseWriter& w, Request& r);
// What a server said when it answered the upgrade with a plain HTTP status
// instead of switching protocols: the status and the first 4,096 bytes of
// its body, as sent.
struct DialRefusal {
  int status = 0;
  std::string body;
};
inline constexpr size_t kRefusalBodyLimit = 4096;

// Opens a WebSocket to `url` ("ws://host:port/path" or "wss://...", TLS
// peer verified) with extra handshake `header` fields. `ctx` bounds the
// connect and handshake.
// TLS trusts the system's roots, or those OpenSSL's SSL_CERT_FILE and
// SSL_CERT_DIR name, and checks the server's name against `url`'s host.
[[nodiscard]] Result<std::unique_ptr<WebSocket>> DialWebSocket(const qvl::Context& ctx, std::string url,
                                                               Header header = {});
// As above; when the server refuses the upgrade with an HTTP status, the
// dial fails (kind ErrRefused) and `refusal` receives the status and body.
[[nodiscard]] Result<std::unique_ptr<WebSocket>> DialWebSocket(const qvl::Context& ctx, std::string url,
                                                               Header header, DialRefusal* refusal);

// The kind of a dial error whose server answered the upgrade with an HTTP
// status other than 101.
inline constexpr Sentinel ErrRefused{"websocket upgrade refused"};

// Decides on a TLS server's certificate, given its DER bytes: true to go on.
using CertCheck = std::function<bool(std::string_view der)>;

// How to dial, beyond the URL.
struct DialOptions {
  // Extra handshake fields.
  Header header{};
  // Receives the status and body of a refused upgrade (may be null).
  DialRefusal* refusal = nullptr;
  // When set, the one judge of a "wss://" server's certificate, in place of
  // the chain and name checks: for a device that makes its own
  // certificate, which the caller pins. Called once, after the TLS
  // handshake and before anything is sent over it.
  CertCheck check_cert{};
  // When set, the connection goes to this unix socket, whatever the URL's
  // host (which still names the Host header); only for "ws://".
  std::string unix_socket{};
};

// The kind of a dial error whose server presented no certificate, or one
// that `DialOptions::check_cert` refused.
inline constexpr Sentinel ErrCertRefused{"tls: certificate refused"};

// As above, with `opts`.
[[nodiscard]] Result<std::unique_ptr<WebSocket>> DialWebSocket(const qvl::Context& ctx, std::string url,
                                                               const DialOptions& opts);

}  // namespace qvl::net
