// Hashes, MACs, randomness and signature checks (backed by OpenSSL, which
// stays inside crypto.cpp).
//
//   std::string id = qvl::base::Sha256Hex(body);          // 64 lower-case hex digits
//   std::string token = qvl::base::RandomHex(32);          // 64 hex digits
//   if (!qvl::base::ConstantTimeEqual(given, token)) { /* refuse */ }
//   bool ok = qvl::base::Ed25519Verify(pub, manifest, sig);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace qvl::base {

// SHA-1 of `data` as 40 lower-case hex digits.
[[nodiscard]] std::string Sha1Hex(std::string_view data);

// SHA-256 of `data` as 64 lower-case hex digits.
[[nodiscard]] std::string Sha256Hex(std::string_view data);

// SHA-256 of `data` as 32 raw bytes.
[[nodiscard]] std::string Sha256(std::string_view data);

// SHA-256 of a stream fed piece by piece, for data too large to hold at
// once (a downloaded model file):
//
//   qvl::base::Sha256Stream h;
//   while (...) h.Update(chunk);
//   std::string hex = h.FinishHex();
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  // Adds `data` to the digest.
  void Update(std::string_view data);
  // The digest of everything added, as 64 lower-case hex digits; the
  // stream then starts afresh.
  [[nodiscard]] std::string FinishHex();

 private:
  void* ctx_;
};

// The SHA-256 of the bytes `fd` has left to read, read a block at a time to
// its end, and how many there were. `name` is the file as an error names
// it: a failed read is "read <name>: <reason>" with the errno kept.
struct ReadDigest {
  std::string sha256{};  // 64 lower-case hex digits
  int64_t size = 0;
};
[[nodiscard]] Result<ReadDigest> Sha256ReadToEnd(int fd, std::string_view name);

// HMAC-SHA256 of `data` under `key`, as 32 raw bytes.
[[nodiscard]] std::string HmacSha256(std::string_view key, std::string_view data);

// Opens and starts libcrypto now rather than at the first digest or random
// draw (the library is opened on first use, which takes tens of
// milliseconds). A server calls it from a background task as it starts, so
// that the first request or start-up step that needs crypto finds it ready;
// calls after the first return at once, and a call while another is under
// way waits for it. Aborts as the first use would where libcrypto is missing.
void OpenCrypto();

// `n` bytes from the operating system's secure random source. The process
// aborts when no secure randomness is available: continuing with weak
// randomness would be worse.
[[nodiscard]] std::string RandomBytes(size_t n);

// `nbytes` secure random bytes as 2*nbytes lower-case hex digits.
[[nodiscard]] std::string RandomHex(size_t nbytes);

// Lower-case hex of arbitrary bytes.
[[nodiscard]] std::string HexEncode(std::string_view data);

// True when `a` and `b` hold the same bytes. The time taken depends only on
// the length, never on where the bytes differ; different lengths are false.
[[nodiscard]] bool ConstantTimeEqual(std::string_view a, std::string_view b);

// True when `sig` (64 bytes) is a valid Ed25519 signature of `msg` under the
// public key `pub` (32 raw bytes). Wrong sizes give false.
[[nodiscard]] bool Ed25519Verify(std::string_view pub, std::string_view msg, std::string_view sig);

}  // namespace qvl::base
