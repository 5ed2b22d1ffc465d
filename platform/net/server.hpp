// The HTTP/1.1 server: listeners, connections, graceful shutdown.
//
// Connections wait in a few event loops while they are idle or still
// sending their request's header, without a thread of their own. A request
// whose header is complete runs on the thread driving its loop; a handler
// that runs longer than a moment keeps that thread and the loop passes to
// another one, from a pool that grows while every thread is busy (so a
// streaming handler never starves the others) and shrinks back when they
// idle. Connections are kept alive
// between requests and closed after `idle_timeout` without one; a header
// must arrive within `read_header_timeout` and fit in `max_header_bytes`
// (431 otherwise), and unfinished headers of all connections together
// fit in `max_header_memory`. Past `max_connections` the longest-waiting
// idle connection makes room, and when there is none the new connection
// gets a 503 and is closed. Serving raises the process's soft limit on
// open files to its hard limit.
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
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/fd.hpp"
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
  base::Duration idle_timeout = std::chrono::seconds(90);
  // Open connections at most (taken-over ones not counted); also kept
  // below the open-file limit.
  size_t max_connections = 10000;
  // Bytes of unfinished request headers held for all connections together.
  // Past it, a connection whose header has grown beyond a few KiB gets 431
  // and is closed; small headers always get through.
  size_t max_header_memory = size_t{64} << 20;
  // Threads running handlers at once at most (besides the few driving the
  // event loops); requests beyond them wait for a free one.
  size_t max_workers = 2048;
  // How long a thread beyond the few kept warm waits for work before it
  // ends.
  base::Duration worker_idle_timeout = std::chrono::seconds(30);
  // When set, a request that came in on a listener bound to a loopback
  // address and whose Host does not name this machine (IsLoopbackHostHeader)
  // goes to this handler instead of the server's, so a web page on a name
  // that rebinds to 127.0.0.1 never reaches a route. Requests on listeners
  // bound to other addresses are not checked.
  Handler foreign_host;
};

// A snapshot of what a server holds, for tests and diagnostics.
struct ServerStats {
  size_t connections = 0;       // open, not taken over
  size_t idle_connections = 0;  // waiting for a request
  size_t workers = 0;           // threads alive for the event loops and handlers
  size_t busy_workers = 0;      // of them, running a handler or a loop
  size_t header_bytes = 0;      // unfinished request headers held
  // The watcher of long handlers sleeps until a handler starts (none has
  // run for a few looks).
  bool watcher_asleep = false;
};

// A listening TCP socket. Move-only; closes the socket on destruction.
class Listener {
 public:
  Listener() = default;
  Listener(Listener&& other) noexcept = default;
  Listener& operator=(Listener&& other) noexcept = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() = default;

  // The bound address, "127.0.0.1:7681" ("[::1]:7681" for IPv6).
  [[nodiscard]] const std::string& Addr() const { return addr_; }
  // The bound port.
  [[nodiscard]] int Port() const { return port_; }
  // The socket descriptor (close-on-exec), or -1 after Close.
  [[nodiscard]] int Fd() const { return fd_.get(); }
  // Closes the socket now.
  void Close();

 private:
  friend Result<Listener> Listen(std::string addr);
  friend Result<Listener> ListenerFromFD(int fd);
  Listener(int fd, std::string addr, int port) : fd_(fd), addr_(std::move(addr)), port_(port) {}
  base::Fd fd_;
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

// Raises this process's soft limit on open files to its hard limit and
// returns the soft limit now in force. Serve calls it.
[[nodiscard]] Result<uint64_t> RaiseOpenFileLimit();

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Closes the server (as Close) and waits for every running handler,
  // those that took their connection over included.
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
  // running handlers to finish, then closes. An event stream (a running
  // reply that went out without a Content-Length) has its request context
  // ended, so that its handler finishes too. When `ctx` ends first, the
  // remaining connections are closed (their request contexts end) and the
  // context's error is returned.
  [[nodiscard]] Result<> Shutdown(const qvl::Context& ctx);
  // Readies the server for another process to take its listeners over
  // (an upgrade in place): stops accepting but leaves every listener open,
  // so new clients wait in the backlog for whoever serves the socket next;
  // closes kept-alive connections that wait for a request; lets every
  // request already accepted (or whose header is still coming in) finish
  // and closes its connection after the answer, which says
  // "Connection: close". Returns once only event streams remain (a handler
  // still running whose reply went out without a Content-Length) and
  // connections taken over by their handler, which are left as they are;
  // when `ctx` ends first, returns its error and leaves the rest running.
  // Resume undoes it.
  [[nodiscard]] Result<> Pause(const qvl::Context& ctx);
  // Accepts on the listeners again and keeps connections alive after a
  // Pause (for when the other process did not come).
  void Resume();
  // Closes listeners and every connection at once; running handlers see
  // their request context end and their writes fail. Handlers that took
  // their connection over see their request context end too.
  void Close();
  // Addresses of the listeners, in the order added.
  [[nodiscard]] std::vector<std::string> Addrs() const;
  // What the server holds right now.
  [[nodiscard]] ServerStats Stats() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qvl::net
