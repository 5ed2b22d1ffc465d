// A Redis client: commands as argument vectors, replies as values.
//
// The client owns its sockets (TCP, a unix socket, or TLS over TCP for
// "rediss") and keeps a small pool of connections, so one `Client` is safe
// for concurrent use by any number of threads; each call takes a
// connection of its own for the length of one command. Commands are
// formatted and replies parsed by hiredis, which stays inside this
// package. A reply that is larger than the client's budget, or nested
// deeper than Redis ever nests, ends that connection with an error.
//
//   auto c = qvl::redis::Client::Open("redis://:secret@127.0.0.1:6379/0");
//   if (!c) return qvl::Fail(c.error());        // redis: bad url ...
//   auto r = (*c)->Do(ctx, {"GET", "night:lock"});
//   if (!r) return qvl::Fail(r.error());        // I/O, or the server's error reply
//   if (r->IsNil()) { /* no such key */ }
//   std::string owner = r->str;
//
// A URL names the scheme ("redis", "rediss" or "unix"), an optional user
// and password, the host and port (default 6379) or, for "unix", the
// socket's path, the database as the path ("/2") or as `db`, and the
// options `dial_timeout`, `read_timeout`, `write_timeout` (durations such
// as "5s"), `pool_size`, `password`, `username` and, for TLS, `skip_verify`
// as query parameters. `Redact` gives the URL fit for a log line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"

namespace qvl::redis {

// The kind of an error reply of the server ("WRONGTYPE ...", "NOSCRIPT ...").
inline constexpr Sentinel ErrServer{"redis: server error"};

// The kind of a failure to reach the server or to hear from it: the dial,
// a read or write of the socket, the server closing it, a time limit of
// the socket. The message is the failure's own. Such a command may or may
// not have run; a server that is back answers the next one.
inline constexpr Sentinel ErrConnection{"redis: connection failed"};

// One reply. A missing value (a nil bulk string or nil array) is kNil,
// never an empty string.
struct Reply {
  // kError: an error reply inside an array (a script's or a transaction's
  // element); an error reply of a command itself is returned as an error.
  enum class Type { kNil, kStatus, kInteger, kString, kArray, kError };
  Type type = Type::kNil;
  // The text of a status, string or error reply.
  std::string str{};
  // The value of an integer reply.
  int64_t integer = 0;
  // The elements of an array reply.
  std::vector<Reply> elements{};

  [[nodiscard]] bool IsNil() const { return type == Type::kNil; }
};

// Where and how to connect; what a URL says.
struct Options {
  // "tcp" or "unix".
  std::string network = "tcp";
  // host:port, or the socket's path for "unix".
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string path{};
  std::string username{};
  std::string password{};
  int db = 0;
  bool tls = false;
  // Take any certificate (a test server of one's own); off by default.
  bool tls_skip_verify = false;
  base::Duration dial_timeout = std::chrono::seconds(5);
  base::Duration read_timeout = std::chrono::seconds(3);
  base::Duration write_timeout = std::chrono::seconds(3);
  // Connections kept idle for reuse.
  int pool_size = 10;
  // The most bytes one reply may take.
  size_t max_reply_bytes = size_t{64} << 20;
};

// Reads a connection URL. Errors name what is wrong, never the password.
[[nodiscard]] Result<Options> ParseURL(std::string_view url);

// The URL with its password (in the user part or a `password` option)
// replaced by "xxxxx"; text that is no URL is given back with everything
// between "://" and the last "@" replaced.
[[nodiscard]] std::string Redact(std::string_view url);

class Client {
 public:
  // A client for `opts`; nothing is connected until the first command.
  [[nodiscard]] static std::unique_ptr<Client> New(Options opts);
  // A client for the URL (ParseURL).
  [[nodiscard]] static Result<std::unique_ptr<Client>> Open(std::string_view url);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one command and returns its reply. An error reply of the server
  // is an error of kind ErrServer with the server's text; a connection
  // that fails or times out is closed and its error returned, of kind
  // ErrConnection (nothing is retried, as the command may have run), and
  // the idle connections go with it; one cancelled with `ctx` is closed
  // with the context's error. An idle connection the server has closed
  // meanwhile is never used again.
  [[nodiscard]] Result<Reply> Do(const Context& ctx, const std::vector<std::string>& args);

  // Closes the idle connections; calls after it fail with ErrClosed.
  void Close();

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvl::redis
