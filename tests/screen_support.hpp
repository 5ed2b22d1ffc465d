// What the screen tests that start the built runner share: a WebSocket to
// the runner with its token, the wait for a message of one type on it, and
// where the pointer is on an X display.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The pointer's position on `display`; -1 for what xdotool did not say.
inline std::pair<int, int> PointerOn(const std::string& display) {
  auto out = proc::Run(Context::Background(),
                       proc::Command{.argv = {"xdotool", "getmouselocation", "--shell"},
                                     .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "DISPLAY=" + display},
                                     .timeout = std::chrono::seconds(10)});
  int x = -1, y = -1;
  if (!out) return {x, y};
  for (const auto& line : base::Split(out->out, "\n")) {
    if (line.starts_with("X=")) x = std::atoi(line.c_str() + 2);
    if (line.starts_with("Y=")) y = std::atoi(line.c_str() + 2);
  }
  return {x, y};
}

}  // namespace qvl::e2e
