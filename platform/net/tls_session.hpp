// A TLS client session over a socket its caller owns: OpenSSL over a pair
// of memory buffers, so the caller keeps the socket, its deadlines and its
// cancellation (the Redis client's "rediss" connections). libssl is opened
// on first use, as for the WebSocket client.
//
//   struct Sock : qvl::net::TlsSocket { ... };         // blocking read/write
//   auto tls = qvl::net::TlsSession::Handshake(sock, "db.example", false);
//   if (!tls) return qvl::Fail(tls.error());            // tls: ...
//   (void)(*tls)->Write(sock, request);
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace qvl::net {

// The socket under a TLS session: blocking reads and writes within the
// caller's deadline.
struct TlsSocket {
  virtual ~TlsSocket() = default;
  // Up to `n` bytes, at least one; an error at the end of the stream.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Result<> Write(std::string_view data) = 0;
};

class TlsSession {
 public:
  // Runs the client's handshake over `sock` and checks the server's
  // certificate against the system's roots and `host` (unless
  // `skip_verify`).
  [[nodiscard]] static Result<std::unique_ptr<TlsSession>> Handshake(TlsSocket& sock, const std::string& host,
                                                                     bool skip_verify);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Decrypted bytes, at least one.
  [[nodiscard]] Result<size_t> Read(TlsSocket& sock, char* buf, size_t n);
  [[nodiscard]] Result<> Write(TlsSocket& sock, std::string_view data);
  // The lowercase hexadecimal SHA-256 of the server's certificate (its DER
  // form), for pinning a certificate that no authority signed; "" when the
  // server sent none.
  [[nodiscard]] std::string PeerCertificateSHA256() const;

  struct State;

 private:
  explicit TlsSession(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

}  // namespace qvl::net
