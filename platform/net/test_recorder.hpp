// A record of what a test's fake server was asked.
//
//   struct Plane : net::testing::Recorder {
//     net::testing::TestServer server{[this](net::ResponseWriter& w, net::Request& r) {
//       std::lock_guard lock(mu);
//       const std::string key = Record(r);
//       ...
//     }};
//   };
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/net/server.hpp"

namespace qvl::net::testing {

// A fake server derives from it and calls Record from its handler while
// holding `mu`, which also guards whatever the handler answers from.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> asked;   // "METHOD raw-path", one a request
  std::vector<std::string> bodies;  // each request's body; empty when it could not be read

  // Notes `r` and its body, and gives its "METHOD raw-path".
  std::string Record(Request& r) {
    std::string key = r.Method() + " " + r.RawPath();
    asked.push_back(key);
    auto body = r.ReadBody(1 << 20);
    bodies.push_back(body ? *body : "");
    return key;
  }
  // The requests so far, taken under the lock.
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu);
    return asked;
  }
};

}  // namespace qvl::net::testing
