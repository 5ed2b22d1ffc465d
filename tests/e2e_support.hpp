// What the end-to-end tests share: a free loopback port, and a small HTTP
// server on loopback that plays a peer of the programs under test.
//
//   qvl::e2e::LoopbackHost host;
//   (void)host.mux().Handle("GET /{name}", handler);
//   host.Start();                        // serves until the host is destroyed
//   env.push_back("PEER_URL=" + host.url());
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/base/context.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/server.hpp"

namespace qvl::e2e {

// A port on 127.0.0.1 that nothing listens on right now.
inline int FreePort() {
  auto ln = net::Listen("127.0.0.1:0");
  EXPECT_TRUE(ln);
  return ln ? ln->Port() : 0;
}

// An HTTP server on a free loopback port, serving its router on its own
// thread from Start until it is destroyed.
class LoopbackHost {
 public:
  LoopbackHost() = default;
  LoopbackHost(const LoopbackHost&) = delete;
  LoopbackHost& operator=(const LoopbackHost&) = delete;
  ~LoopbackHost() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
  }

  // The router; add the routes before Start.
  net::Mux& mux() { return mux_; }

  void Start() {
    auto ln = net::Listen("127.0.0.1:0");
    ASSERT_TRUE(ln);
    port_ = ln->Port();
    server_ = std::make_unique<net::Server>(mux_.AsHandler());
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::jthread([this, ctx = ctx, ln = std::move(*ln)]() mutable { (void)server_->Serve(ctx, std::move(ln)); });
  }

  // "http://127.0.0.1:<port>", without a trailing "/".
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  net::Mux mux_;
  std::unique_ptr<net::Server> server_;
  std::jthread thread_;
  std::function<void()> cancel_;
  int port_ = 0;
};

}  // namespace qvl::e2e
