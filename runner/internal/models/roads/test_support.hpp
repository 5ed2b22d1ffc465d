// A model server on loopback for the roads' tests: it answers each POST
// with what the test scripted (a status, a body and how to cut it), and
// keeps what it was sent.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/procnet.hpp"

namespace qvl::roads::testing {

// What the server answers next.
struct Script {
  int status = 200;
  std::string content_type = "text/event-stream";
  std::string body;
  // Byte offsets at which the body is flushed as a piece of its own.
  std::vector<size_t> cuts;
  // Runs after the first piece was flushed, before the rest is written.
  std::function<void()> after_first;
};

// What one request carried.
struct Seen {
  std::string path;
  net::Header header;
  std::string body;
};

class ModelServer {
 public:
  ModelServer() {
    (void)mux_.Handle("POST /", [this](net::ResponseWriter& w, net::Request& r) { Serve(w, r); });
    server_ = std::make_unique<net::testing::TestServer>(mux_.AsHandler());
  }

  // The base URL, without a trailing "/".
  [[nodiscard]] std::string URL() const { return server_->URL(""); }

  void Next(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  [[nodiscard]] std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  [[nodiscard]] Seen Last() {
    std::lock_guard lock(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }

 private:
  void Serve(net::ResponseWriter& w, net::Request& r) {
    Script s;
    {
      std::lock_guard lock(mu_);
      auto body = r.ReadBody(8 << 20);
      seen_.push_back({r.Path(), r.Header(), body ? *body : std::string()});
      s = script_;
    }
    w.Header().Set("Content-Type", s.content_type);
    w.WriteHeader(s.status);
    size_t at = 0;
    bool first = true;
    for (size_t cut : s.cuts) {
      if (cut < at || cut > s.body.size()) continue;
      if (!w.Write(std::string_view(s.body).substr(at, cut - at)) || !w.Flush()) return;
      at = cut;
      if (first && s.after_first) s.after_first();
      first = false;
    }
    if (!w.Write(std::string_view(s.body).substr(at))) return;
    (void)w.Flush();
  }

  std::mutex mu_;
  Script script_;
  std::vector<Seen> seen_;
  net::Mux mux_;
  std::unique_ptr<net::testing::TestServer> server_;
};

// A server that answers one request with a head and part of a chunked body,
// then drops the connection: a stream cut in the middle.
class CutServer {
 public:
  explicit CutServer(std::string partial) : partial_(std::move(partial)) {
    fd_ = testutil::ListenLoopback(4, &port_);
    thread_ = std::jthread([this] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      char hex[32];
      std::snprintf(hex, sizeof hex, "%zx\r\n", partial_.size() + 100);
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        std::string(hex) + partial_;
      (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~CutServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_ = {};
    ::close(fd_);
  }
  [[nodiscard]] std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string partial_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

}  // namespace qvl::roads::testing
