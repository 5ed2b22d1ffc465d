// A server made for one test, its routes registered on a mux of its own and
// asked the way the runner's own clients ask: with its bearer token.
//
//   testing::RoutedServer served(root, "routes-token", {WithMemory(store)});
//   auto [status, body] = served.Do("POST", "/companion/memory", R"({"kind":"pref","fact":"tabs"})");
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/json.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/test_host.hpp"
#include "runner/internal/server/server/server.hpp"

namespace qvl::server::testing {

class RoutedServer {
 public:
  // The server over the workspaces root `root` with `options`; `configure`,
  // when given, sees it before its routes are registered.
  RoutedServer(std::string root, std::string token, std::vector<ServerOption> options = {},
               const std::function<void(Server&)>& configure = nullptr)
      : token_(std::move(token)),
        srv_(NewServer(Manager{.Root = std::move(root)}, token_, {}, nullptr, std::move(options))) {
    if (configure) configure(*srv_);
    registered_ = srv_->Register(mux_).has_value();
    EXPECT_TRUE(registered_) << "the server's routes did not register";
  }
  ~RoutedServer() { srv_->Close(); }
  RoutedServer(const RoutedServer&) = delete;
  RoutedServer& operator=(const RoutedServer&) = delete;

  // Whether every route registered.
  [[nodiscard]] bool Registered() const { return registered_; }

  // The answer to one request with the token, and the relay's mark when
  // `relayed`: its status and its body decoded (null when it is not JSON).
  [[nodiscard]] std::pair<int, base::Json> Do(const std::string& method, const std::string& target,
                                              std::string body = "", bool relayed = false) const {
    std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + token_}};
    if (relayed) headers.emplace_back("X-Quorvel-Via", "relay");
    return runnerkit::testing::ServeJSON(mux_, method, target, std::move(body), headers);
  }

  [[nodiscard]] Server& server() const { return *srv_; }

 private:
  std::string token_;
  std::unique_ptr<Server> srv_;
  net::Mux mux_;
  bool registered_ = false;
};

}  // namespace qvl::server::testing
