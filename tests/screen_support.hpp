// What the screen tests that start the built runner share: a WebSocket to
// the runner with its token, the wait for a message of one type on it, and the
// end of a stream the runner refuses.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/websocket.hpp"
#include "platform/proc/proc.hpp"
#include "tests/e2e_support.hpp"

namespace qvl::e2e {

// A WebSocket to `path` on the runner, with its token and `header`; null
// (and the test fails) when the dial fails within thirty seconds.
inline std::unique_ptr<net::WebSocket> DialRunner(const RunnerProcess& runner, std::string_view token,
                                                  const std::string& path, net::Header header = {}) {
  header.Set("Authorization", "Bearer " + std::string(token));
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto ws = net::DialWebSocket(ctx, "ws://127.0.0.1:" + std::to_string(runner.port()) + path, header);
  cancel();
  EXPECT_TRUE(ws) << (ws ? "" : ws.error().Message());
  return ws ? std::move(*ws) : nullptr;
}

// The header with which a viewer dials as the screen's owner.
inline net::Header OwnerHeader() {
  net::Header header;
  header.Set("X-Quorvel-Screen-Owner", "owner@example.com");
  return header;
}

// Reads text messages until one whose `type` is `type`, reading `most` at
// the most (binary messages and other types are skipped, and each text one
// is kept in `seen` when given); nullopt when the socket ends first.
inline std::optional<base::Json> AwaitType(net::WebSocket& ws, std::string_view type, int most = 200,
                                           std::vector<base::Json>* seen = nullptr) {
  for (int i = 0; i < most; ++i) {
    auto m = ws.Read(std::chrono::seconds(20));
    if (!m) return std::nullopt;
    if (m->binary) continue;
    auto j = base::Unmarshal(m->data);
    if (!j) continue;
    if (seen) seen->push_back(*j);
    if ((*j)["type"].as_string() == type) return std::move(*j);
  }
  return std::nullopt;
}

// Reads a stream the runner ends to its end: a status with `code` (within
// `most` messages), then the runner's close with `code` as its reason.
inline void ExpectEnded(net::WebSocket& ws, std::string_view code, int most = 200) {
  auto status = AwaitType(ws, "status", most);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["code"].as_string(), code);
  (void)ws.Read(std::chrono::seconds(10));  // answers the runner's close
  ASSERT_TRUE(ws.PeerClose());
  EXPECT_EQ(ws.PeerClose()->reason, code);
}

// The built runner with a HOME of the test's own (its product folder made),
// on the X11 display `display` (none when empty), and what the screen tests
// ask of it: the product folder's switch files, a request and a WebSocket,
// each with the runner's token.
struct ScreenRunner {
  ScreenRunner(std::string_view prefix, std::string_view runner_token, const std::string& display)
      : home(prefix), token(runner_token) {
    EXPECT_TRUE(base::MkdirAll(home.sub(".quorvel"), 0700));
    std::vector<std::string> env;
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    runner.emplace(RunnerOptions{.home = home.path(), .token = token, .env = env});
    EXPECT_TRUE(runner->WaitHealthy());
  }

  testutil::TempDir home;
  std::string token;
  std::optional<RunnerProcess> runner;

  // The file `name` in the product folder.
  std::string flag(std::string_view name) const { return base::Join(home.sub(".quorvel"), name); }
  void on(std::string_view name, std::string_view body = "") const {
    ASSERT_TRUE(base::WriteFileAtomic(flag(name), body, 0600));
  }
  void off(std::string_view name) const { ASSERT_TRUE(base::Remove(flag(name))); }

  net::ClientResponse Do(std::string method, std::string path, std::string body = "") const {
    return Call(*runner, token, std::move(method), std::move(path), std::move(body));
  }
  std::unique_ptr<net::WebSocket> Dial(const std::string& path, net::Header header = {}) const {
    return DialRunner(*runner, token, path, std::move(header));
  }
};

}  // namespace qvl::e2e
