// TLS for the client's connections ("rediss"): OpenSSL over a pair of
// memory buffers, so the client keeps owning the socket, its deadlines
// and its cancellation. Part of the client only.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace qvl::redis {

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

  struct State;

 private:
  explicit TlsSession(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

}  // namespace qvl::redis
