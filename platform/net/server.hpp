// The HTTP/1.1 server: listeners, connections, graceful shutdown.
//
// Every connection is served by its own thread, so a slow or streaming
// handler never holds up another request. Connections are kept alive
// between requests; request headers must arrive within
// `read_header_timeout` and fit in `max_header_bytes` (431 otherwise).
//
//   auto ln = qvl::net::Listen("127.0.0.1:0");
//   if (!ln) return qvl::Fail(ln.error());
//   int port = ln->Port();
//   qvl::net::Server server(mux.AsHandler());
//   std::thread t([&] { (void)server.Serve(ctx, std::move(*ln)); });  // ErrServerClosed
//   ...
//   auto [sctx, cancel] = qvl::WithTimeout(qvl::Context::Background(), 10s);
//   (void)server.Shutdown(sctx);  // waits for running handlers
//   t.join();
//
// Every socket is close-on-exec, the accepted ones too; a listener handed
// over by a previous process comes in through ListenerFromFD.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "platform/net/http.hpp"

namespace qvl::net {

struct ServerOptions {
  // How long a client may take to send a request's header, from its first
  // byte (and, for a new connection, from the accept).
  base::Duration read_header_timeout = std::chrono::seconds(10);
  // The largest request header (request line and fields) accepted.
  size_t max_header_bytes = 1 << 20;
  // How long a kept-alive connection may wait for its next request; zero
  // means no limit.
  base::Duration idle_timeout{0};
};

// A listening TCP socket. Move-only; closes the socket on destruction.
class Listener {
 public:
  Listener() = default;
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // The bound address, "127.0.0.1:7681" ("[::1]:7681" for IPv6).
  [[nodiscard]] const std::string& Addr() const { return addr_; }
  // The bound port.
  [[nodiscard]] int Port() const { return port_; }
  // The socket descriptor (close-on-exec), or -1 after Close.
  [[nodiscard]] int Fd() const { return fd_; }
  // Closes the socket now.
  void Close();

 private:
  friend Result<Listener> Listen(std::string addr);
  friend Result<Listener> ListenerFromFD(int fd);
  Listener(int fd, std::string addr, int port) : fd_(fd), addr_(std::move(addr)), port_(port) {}
  int fd_ = -1;
  std::string addr_;
  int port_ = 0;
};

// Listens on TCP `addr`, "host:port": "127.0.0.1:7681", "[::1]:0",
// "localhost:8080", ":8080" (every address). Port 0 picks a free one.
[[nodiscard]] Result<Listener> Listen(std::string addr);
// Adopts `fd`, a listening stream socket (for instance inherited from the
// process that started this one); marks it close-on-exec. Fails with
// ErrInvalid when `fd` is not a listening socket; the caller keeps it then.
[[nodiscard]] Result<Listener> ListenerFromFD(int fd);

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Closes the server (as Close) and waits for the connection threads that
  // were not taken over.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds a listener to serve; listeners added while serving are served too.
  void AddListener(Listener listener);
  // Serves every added listener until Shutdown or Close, then returns
  // ErrServerClosed. When `ctx` ends the server closes as Close does.
  // Request contexts carry the values of `ctx`.
  [[nodiscard]] Result<> Serve(const qvl::Context& ctx);
  // AddListener(listener), then Serve(ctx).
  [[nodiscard]] Result<> Serve(const qvl::Context& ctx, Listener listener);
  // Graceful shutdown: stops accepting, closes idle connections, waits for
  // running handlers to finish, then closes. When `ctx` ends first, the
  // remaining connections are closed (their request contexts end) and the
  // context's error is returned.
  [[nodiscard]] Result<> Shutdown(const qvl::Context& ctx);
  // Closes listeners and every connection at once; running handlers see
  // their request context end and their writes fail.
  void Close();
  // Addresses of the listeners, in the order added.
  [[nodiscard]] std::vector<std::string> Addrs() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qvl::net
