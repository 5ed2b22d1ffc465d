// Helpers for this package's tests: a server on a free loopback port and a
// raw socket client that speaks HTTP/1.1 by hand.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "platform/net/server.hpp"
#include "platform/net/websocket.hpp"

namespace qvl::net::testing {

// A server on 127.0.0.1:0 serving on a background thread.
class TestServer {
 public:
  explicit TestServer(Handler h, ServerOptions opts = {}) : server_(std::move(h), opts) {
    auto ln = Listen("127.0.0.1:0");
    EXPECT_TRUE(ln.has_value());
    port_ = ln->Port();
    listener_fd_ = ln->Fd();
    server_.AddListener(std::move(*ln));
    thread_ = std::thread([this] { serve_result_ = server_.Serve(qvl::Context::Background()); });
  }
  ~TestServer() {
    server_.Close();
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] int ListenerFd() const { return listener_fd_; }
  [[nodiscard]] std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  Server& server() { return server_; }
  // Waits for the Serve call to return and gives its result.
  Result<> Join() {
    if (thread_.joinable()) thread_.join();
    return serve_result_;
  }

 private:
  Server server_;
  int port_ = 0;
  int listener_fd_ = -1;
  std::thread thread_;
  Result<> serve_result_;
};

// Connects the TCP socket `fd` to 127.0.0.1:`port`; whether it did.
inline bool ConnectLoopback(int fd, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// A websocket upgrade of `path` on 127.0.0.1:`port`, written by hand.
inline std::string UpgradeRequest(const std::string& path, int port) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// A raw TCP client; every read has a generous limit so a broken server
// fails the test instead of hanging it.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connected_ = ConnectLoopback(fd_, port);
  }
  ~RawClient() { Close(); }
  [[nodiscard]] bool Connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Send(std::string_view data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Reads until `needle` appears in what was received (kept in buffer());
  // false on EOF or after the limit.
  bool ReadUntil(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (buf_.find(needle) == std::string::npos) {
      if (!ReadSome(end)) return false;
    }
    return true;
  }
  // Reads one response with a Content-Length body, each of its head and
  // its body within `limit`; returns it whole and removes it from the
  // buffer. Nothing when the connection ended or the limit passed first:
  // what came stays in buffer() and EndReason() says why.
  std::optional<std::string> ReadWholeResponse(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (!ReadUntil("\r\n\r\n", limit)) return std::nullopt;
    size_t head_end = buf_.find("\r\n\r\n") + 4;
    std::string head = buf_.substr(0, head_end);
    size_t cl = 0;
    auto pos = head.find("Content-Length: ");
    if (pos != std::string::npos) cl = std::stoul(head.substr(pos + 16));
    auto end = std::chrono::steady_clock::now() + limit;
    while (buf_.size() < head_end + cl) {
      if (!ReadSome(end)) return std::nullopt;
    }
    std::string out = buf_.substr(0, head_end + cl);
    buf_.erase(0, head_end + cl);
    return out;
  }
  // ReadWholeResponse, but a response cut short in its body is returned
  // as far as it came (and the buffer emptied); "" when its head did not
  // come whole.
  std::string ReadResponse() {
    if (auto whole = ReadWholeResponse()) return std::move(*whole);
    if (buf_.find("\r\n\r\n") == std::string::npos) return "";
    return std::exchange(buf_, {});
  }
  // How the last read that brought nothing ended: "closed" by the
  // server, "timed out", or the error of the failed read.
  [[nodiscard]] const std::string& EndReason() const { return end_reason_; }
  // True when the server closed the connection (EOF) within the limit.
  bool WaitEOF(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      switch (ReadOnce(end)) {
        case Got::kBytes:
          continue;
        case Got::kEnd:
          return true;
        case Got::kTimeout:
          return false;
      }
    }
  }
  std::string& buffer() { return buf_; }
  [[nodiscard]] int Fd() const { return fd_; }

 private:
  bool ReadSome(std::chrono::steady_clock::time_point end) { return ReadOnce(end) == Got::kBytes; }

  // What one read before `end` gave: bytes (appended to the buffer), the
  // end of the connection (or a failed read), or nothing in time.
  enum class Got { kBytes, kEnd, kTimeout };
  Got ReadOnce(std::chrono::steady_clock::time_point end) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0) {
      end_reason_ = "timed out";
      return Got::kTimeout;
    }
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      end_reason_ = n == 0 ? "closed" : std::strerror(errno);
      return Got::kEnd;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return Got::kBytes;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
  std::string end_reason_;
};

// A one-shot flag a test thread can wait on (with a generous limit).
class Latch {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return set_; });
  }
  bool IsSet() {
    std::lock_guard lock(mu_);
    return set_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// A websocket peer on 127.0.0.1:`port` that upgrades `path` by hand and
// then reads nothing more, with a receive buffer so small that what the
// server sends stays with the server.
struct DeafPeer {
  int fd = -1;
  std::string status;  // the status line of the answer to the upgrade

  DeafPeer(int port, const std::string& path) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 2048;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    EXPECT_TRUE(ConnectLoopback(fd, port));
    const std::string req = UpgradeRequest(path, port);
    EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    // The answer's head, byte by byte, so that nothing after it is taken.
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
    status = head.substr(0, head.find("\r\n"));
  }
  ~DeafPeer() {
    if (fd >= 0) ::close(fd);
  }
  DeafPeer(const DeafPeer&) = delete;
  DeafPeer& operator=(const DeafPeer&) = delete;
  // Sends one text message (masked, as a client must, with a zero mask).
  void Say(const std::string& text) {
    std::string f;
    f += static_cast<char>(0x81);
    f += static_cast<char>(0x80 | text.size());
    f.append(4, '\0');
    f += text;
    EXPECT_EQ(::write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
  }
  // Whether the server has reset the connection (a closed socket whose
  // peer was never told shows as still established).
  [[nodiscard]] bool Reset() const {
    tcp_info ti{};
    socklen_t n = sizeof ti;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &n) == 0 && ti.tcpi_state == TCP_CLOSE;
  }
};

// Reads binary output of `ws` until `want` shows up, collecting control
// messages in `texts`; false when the socket ends, a read waits longer than
// `limit` (when given) or 400 messages pass without it. The binary output
// read is appended to `seen` when given.
inline bool ReadWebSocketUntil(WebSocket& ws, std::string_view want, std::string* texts = nullptr,
                               std::optional<std::chrono::milliseconds> limit = std::nullopt,
                               std::string* seen = nullptr) {
  std::string own;
  std::string& out = seen != nullptr ? *seen : own;
  const size_t from = out.size();
  for (int i = 0; i < 400; ++i) {
    auto m = limit ? ws.Read(*limit) : ws.Read();
    if (!m) return false;
    if (!m->binary) {
      if (texts) *texts += m->data + "\n";
      continue;
    }
    out += m->data;
    if (out.find(want, from) != std::string::npos) return true;
  }
  return false;
}

}  // namespace qvl::net::testing
