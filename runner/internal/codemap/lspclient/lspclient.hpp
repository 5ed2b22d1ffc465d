// Language servers as child processes, spoken to in JSON-RPC with
// Content-Length framing over their standard input and output.
//
// `Client` is one running server: `Call` sends a request and waits for the
// first of its answer, the server's exit or the context's end; `Notify`
// sends a notification. `StartLanguageServer` starts the server registered
// for a language in a repository's folder and greets it (`initialize`);
// `Pool` keeps one connection per (root, language) and closes it after it
// has stood idle. Closing a connection ends the server's process group.
//
//   qvl::lspclient::Pool pool(qvl::lspclient::StartLanguageServer, std::chrono::seconds(300));
//   auto conn = pool.Get(ctx, "/abs/repo", "go");
//   if (!conn) return qvl::Fail(conn.error());
//   auto syms = (*conn)->Call(ctx, "textDocument/documentSymbol", params);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::lspclient {

// The server's output ended while a request waited.
inline constexpr Sentinel ErrExited{"language server exited"};
// The kind of an error answer with code -32601 (method not found).
inline constexpr Sentinel ErrUnsupported{"language server does not support this request"};
// Get on a closed pool.
inline constexpr Sentinel ErrPoolClosed{"the language server pool is closed"};

// Splits a byte stream into Content-Length framed messages. Bounded: a
// header past 8 KiB or a body past the limit is an error, and so is a
// header without a valid Content-Length.
class FrameReader {
 public:
  explicit FrameReader(size_t max_body = 64u << 20) : max_body_(max_body) {}
  // Appends bytes read from the stream.
  void Feed(std::string_view bytes) { buf_.append(bytes); }
  // The next whole message body, none when more bytes are needed, or an
  // error (after which the stream cannot be trusted).
  [[nodiscard]] Result<std::optional<std::string>> Next();

 private:
  size_t max_body_;
  std::string buf_;
};

// The frame of one message: "Content-Length: N\r\n\r\n" and the body.
[[nodiscard]] std::string Frame(std::string_view body);

// A language-server connection.
class Conn {
 public:
  virtual ~Conn() = default;
  // Sends one request and waits for its answer; a null result is null. An
  // error answer becomes an error (of kind ErrUnsupported for -32601).
  [[nodiscard]] virtual Result<base::Json> Call(const Context& ctx, std::string_view method, base::Json params) = 0;
  // Sends one notification.
  [[nodiscard]] virtual Result<> Notify(std::string_view method, base::Json params) = 0;
  // "textDocument/didOpen" with version 1.
  [[nodiscard]] Result<> DidOpen(std::string_view uri, std::string_view language_id, std::string_view text);
  // Ends the server (shutdown, exit, then its process group).
  virtual Result<> Close() = 0;
  // False once the server's output has ended.
  [[nodiscard]] virtual bool Alive() const = 0;
};

// A server started as a child process.
class Client : public Conn {
 public:
  // Starts `argv` in `dir` with pipes on its standard input and output.
  [[nodiscard]] static Result<std::shared_ptr<Client>> Start(const Context& ctx, std::vector<std::string> argv,
                                                             std::string dir);
  ~Client() override;

  Result<base::Json> Call(const Context& ctx, std::string_view method, base::Json params) override;
  Result<> Notify(std::string_view method, base::Json params) override;
  Result<> Close() override;
  bool Alive() const override;

  struct State;

 private:
  explicit Client(std::shared_ptr<State> st);
  std::shared_ptr<State> st_;
};

// One row of the server table: the program, its arguments and how a
// person installs it.
struct ServerSpec {
  std::string program;
  std::vector<std::string> args;
  std::string hint;
};

// The server registered for a language, or none.
[[nodiscard]] std::optional<ServerSpec> ServerFor(std::string_view lang);

// Finds a server program on PATH or in $GOPATH/bin, ~/go/bin, ~/.local/bin,
// ~/.cargo/bin and ~/.dotnet/tools.
[[nodiscard]] Result<std::string> FindProgram(const std::string& program);

// The start function of the pool: starts the language's server in `root`
// and greets it with `initialize` within 60 s.
[[nodiscard]] Result<std::shared_ptr<Conn>> StartLanguageServer(const Context& ctx, const std::string& root,
                                                                const std::string& lang);

// How a pool starts a connection.
using StartFunc =
    std::function<Result<std::shared_ptr<Conn>>(const Context& ctx, const std::string& root, const std::string& lang)>;

// One pooled connection per (root, language), closed after `idle` without a Get.
class Pool {
 public:
  Pool(StartFunc start, std::chrono::milliseconds idle);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The pooled connection (its idle timer restarted), or a new one.
  [[nodiscard]] Result<std::shared_ptr<Conn>> Get(const Context& ctx, const std::string& root, const std::string& lang);
  // Closes every connection; later Gets fail with ErrPoolClosed.
  void CloseAll();

 private:
  struct Entry {
    std::shared_ptr<Conn> conn;
    std::chrono::steady_clock::time_point used;
  };
  void Janitor(std::stop_token stop);

  StartFunc start_;
  std::chrono::milliseconds idle_;
  Context ctx_;
  std::function<void()> cancel_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool closed_ = false;
  std::map<std::string, Entry> conns_;
  std::jthread janitor_;
};

}  // namespace qvl::lspclient
