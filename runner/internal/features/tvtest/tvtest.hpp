// A television played in tests: a TLS WebSocket server on loopback with a
// self-signed certificate of its own, speaking the television's protocol
// as far as the remote uses it. It knows one client key; a stranger's
// registration shows the prompt, which the person accepts or declines.
//
// Compiled once here, so the tests that play a television include no
// Asio, Beast or OpenSSL of their own.
//
//   tvtest::Television tv;                     // listens on a free loopback port
//   TV paired{.Host = tv.URL(), .Key = "k-old", .Pin = tv.Pin()};
//   tv.Requests();                             // what it was asked, in order
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/json.hpp"

namespace qvl::tvtest {

class Television {
 public:
  // Whether a stranger's registration is accepted at the prompt.
  std::atomic<bool> accept = true;

  // Listens on `address`:`port` (0: a free one) of the calling thread's
  // network.
  explicit Television(const std::string& address = "127.0.0.1", int port = 0);
  ~Television();
  Television(const Television&) = delete;
  Television& operator=(const Television&) = delete;

  // "wss://<address>:<port>/".
  [[nodiscard]] std::string URL() const;
  // The SHA-256 of its certificate, as a pairing pins it.
  [[nodiscard]] std::string Pin() const;
  // The requests it was sent (not the registrations), in order.
  [[nodiscard]] std::vector<base::Json> Requests();
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvl::tvtest
