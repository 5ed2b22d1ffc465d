// Test helpers for doors: a stand-in provider that records the last
// request it took, and one request through a door.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/net/client.hpp"
#include "platform/net/test_support.hpp"
#include "runner/internal/capacity/guestdoor/guestdoor.hpp"

namespace qvl::guestdoor::doortest {

// Answers with `reply` and keeps the path and fields of the last request.
struct RecordingProvider {
  explicit RecordingProvider(std::function<void(net::ResponseWriter&)> answer) : reply(std::move(answer)) {}
  [[nodiscard]] std::string origin() const { return "http://127.0.0.1:" + std::to_string(server.Port()); }

  std::function<void(net::ResponseWriter&)> reply;
  std::mutex mu;
  std::string path;
  net::Header seen;
  net::testing::TestServer server{[this](net::ResponseWriter& w, net::Request& r) {
    {
      std::lock_guard lock(mu);
      path = r.Path();
      seen = r.Header();
    }
    reply(w);
  }};
};

// One request to `path` of `door` with `fields` set; an empty answer (and
// a failed expectation) when the door cannot be reached.
inline net::ClientResponse Post(const Door& door, const std::string& path,
                                const std::map<std::string, std::string>& fields, std::string body = "{}",
                                std::string method = "POST") {
  using namespace std::chrono_literals;
  net::ClientRequest req;
  req.method = std::move(method);
  req.url = door.URL() + path;
  for (const auto& [k, v] : fields) req.header.Set(k, v);
  req.body = std::move(body);
  req.timeout = 30s;
  auto resp = net::Client().Do(Context::Background(), req);
  EXPECT_TRUE(resp) << resp.error().Message();
  return resp ? *resp : net::ClientResponse{};
}

}  // namespace qvl::guestdoor::doortest
