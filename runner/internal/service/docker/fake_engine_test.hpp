// A stand-in container engine for tests: an HTTP server on a unix socket in
// a test folder that answers each "METHOD /path" (the path as the engine
// decodes it, without the query) with a set status and body, and records
// every request target it was sent exactly as it arrived.
//
//   FakeEngine engine(dir);
//   engine.Answer("GET /containers/json", 200, R"([{"Id":"abc"}])");
//   docker::Client c(engine.Socket(), std::chrono::seconds(10));
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/net/http.hpp"
#include "platform/net/server.hpp"

namespace qvl::docker::testing {

class FakeEngine {
 public:
  explicit FakeEngine(const std::string& dir) : socket_(dir + "/engine.sock") {
    ::unlink(socket_.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    ok_ = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 64) == 0;
    auto ln = net::ListenerFromFD(fd);
    ok_ = ok_ && ln.has_value();
    server_ = std::make_unique<net::Server>([this](net::ResponseWriter& w, net::Request& r) { serve(w, r); });
    if (ok_) {
      server_->AddListener(std::move(*ln));
      thread_ = std::jthread([this] { (void)server_->Serve(ctx_); });
    }
  }
  ~FakeEngine() {
    cancel_();
    server_->Close();
    if (thread_.joinable()) thread_.join();
    ::unlink(socket_.c_str());
  }
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  // Whether the socket is listening.
  [[nodiscard]] bool Ok() const { return ok_; }
  [[nodiscard]] const std::string& Socket() const { return socket_; }

  // Answers `key` ("GET /containers/json") with `status` and `body`.
  void Answer(const std::string& key, int status, std::string body) {
    std::lock_guard lock(mu_);
    answers_[key] = {status, std::move(body)};
  }
  // The body of the last request to `key` ("POST /containers/create").
  [[nodiscard]] std::string Body(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = bodies_.find(key);
    return it == bodies_.end() ? std::string() : it->second;
  }
  // Every request as "METHOD target", the target as sent.
  [[nodiscard]] std::vector<std::string> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  struct Reply {
    int status = 404;
    std::string body;
  };
  void serve(net::ResponseWriter& w, net::Request& r) {
    Reply reply{404, R"({"message":"page not found"})"};
    std::string body;
    // Room for a build context with a program in it: a sanitized build's
    // desk host alone is past 64 MiB. A body that cannot be read fails the
    // test rather than reading as empty.
    if (auto b = r.ReadBody(size_t{512} << 20)) {
      body = std::move(*b);
    } else {
      ADD_FAILURE() << "the fake engine could not read " << r.Method() << " " << r.Path() << ": "
                    << b.error().Message();
    }
    {
      std::lock_guard lock(mu_);
      seen_.push_back(r.Method() + " " + r.RequestURI());
      bodies_[r.Method() + " " + r.Path()] = body;
      if (auto it = answers_.find(r.Method() + " " + r.Path()); it != answers_.end()) reply = it->second;
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(reply.status);
    (void)w.Write(reply.body);
  }

  std::string socket_;
  bool ok_ = false;
  std::pair<Context, std::function<void()>> ctx_pair_ = WithCancel(Context::Background());
  Context& ctx_ = ctx_pair_.first;
  std::function<void()>& cancel_ = ctx_pair_.second;
  mutable std::mutex mu_;
  std::map<std::string, Reply> answers_;
  std::vector<std::string> seen_;
  std::map<std::string, std::string> bodies_;
  std::unique_ptr<net::Server> server_;
  std::jthread thread_;
};

}  // namespace qvl::docker::testing
