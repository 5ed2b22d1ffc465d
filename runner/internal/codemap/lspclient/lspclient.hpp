// Language servers as child processes, spoken to in JSON-RPC with
// Content-Length framing over their standard input and output.
//
// The language table knows which program serves which language, how it is
// found (PATH, then the usual per-user install folders) and how a person
// installs it. `Client` is one running server: `Call` sends a request and
// waits for the first of its answer, the server's exit or the context's
// end; `Notify` sends a notification; the server's own requests are
// answered at once (every setting asked for falls back to the server's
// default). `StartClient` starts the server of a language in a folder,
// `Initialize` greets it, and `StartLanguageServer` does both for the
// `Pool`, which keeps one connection per (root, language) and closes it
// after it has stood idle. Closing a connection ends the server's process
// group and removes what its start left on disk. Servers get the child
// environment without the runner's credentials.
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
#include "platform/proc/proc.hpp"

namespace qvl::lspclient {

// The server's output ended while a request waited.
inline constexpr Sentinel ErrExited{"language server exited"};
// The kind of an error answer of the server (see RequestError).
inline constexpr Sentinel ErrRequest{"language server answered with an error"};
// The kind of an error answer with code -32601 (method not found).
inline constexpr Sentinel ErrUnsupported{"language server does not support this request"};

// An error answer of the server to one call.
struct RequestError {
  std::string Method;
  int64_t Code = 0;
  std::string Message;
  // "method: message (code N)", or "method: language server returned error N"
  // without a message.
  [[nodiscard]] std::string Error() const;
  // The server does not offer the method (code -32601): it lacks a
  // feature rather than failed.
  [[nodiscard]] bool Unsupported() const { return Code == -32601; }
  // As an error value: of kind ErrUnsupported when Unsupported, else of
  // kind ErrRequest.
  [[nodiscard]] qvl::Error AsError() const;
};
// Get on a closed pool.
inline constexpr Sentinel ErrPoolClosed{"the language server pool is closed"};

// The largest message body a reader takes by default: an announced length
// past it is a framing error that ends the connection, never an allocation.
inline constexpr size_t kMaxFrame = size_t{64} << 20;

// Splits a byte stream into Content-Length framed messages. A header is
// lines up to an empty one ("\r\n" or "\n" ends a line); the one named
// Content-Length (any letter case, the last one wins) gives the body's
// length, other lines are ignored. Bounded: a header past 8 KiB or a body
// past the limit is an error, and so are "message without Content-Length"
// and "invalid Content-Length \"x\"".
class FrameReader {
 public:
  explicit FrameReader(size_t max_body = kMaxFrame) : max_body_(max_body) {}
  // Appends bytes read from the stream.
  void Feed(std::string_view bytes) { buf_.append(bytes); }
  // The next whole message body, none when more bytes are needed, or an
  // error (after which the stream cannot be trusted).
  [[nodiscard]] Result<std::optional<std::string>> Next();
  // Feeds `bytes` and hands every whole message to `each` until it says
  // false. False when `each` stopped or the stream broke its framing.
  [[nodiscard]] bool FeedEach(std::string_view bytes, const std::function<bool(const std::string&)>& each);

 private:
  size_t max_body_;
  std::string buf_;
  size_t pos_ = 0;  // what of buf_ has been handed out already
};

// The frame of one message: "Content-Length: N\r\n\r\n" and the body.
[[nodiscard]] std::string Frame(std::string_view body);

// Writes all of `data` to a server's non-blocking input. While the input
// is full it looks again every `poll` and gives up with the context's error
// once the context ends, or with ErrExited once `alive` (when given) says
// the server is gone: a server that stops reading must not hold the writer.
// Any other failed write is ErrExited too.
[[nodiscard]] Result<> WriteAll(int fd, std::string_view data, const Context& ctx, std::chrono::milliseconds poll,
                                const std::function<bool()>& alive = {});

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
  // Ends the server: its input closed, its process group ended.
  virtual Result<> Close() = 0;
  // False once the server's output has ended.
  [[nodiscard]] virtual bool Alive() const = 0;
};

// A server started as a child process.
class Client : public Conn {
 public:
  // Starts `argv` in `dir` with pipes on its standard input and output;
  // the process is ended when `ctx` ends. `cleanup` runs once the process
  // is gone (on Close, or here when the start fails). `env` as in
  // StartServerProcess.
  [[nodiscard]] static Result<std::shared_ptr<Client>> Start(
      const Context& ctx, std::vector<std::string> argv, std::string dir, std::function<void()> cleanup = {},
      std::optional<std::vector<std::string>> env = std::nullopt);
  ~Client() override;

  Result<base::Json> Call(const Context& ctx, std::string_view method, base::Json params) override;
  Result<> Notify(std::string_view method, base::Json params) override;
  // Closes the server's input, ends its process group, waits for it and
  // runs the cleanup. Always succeeds.
  Result<> Close() override;
  bool Alive() const override;
  // The protocol's greeting for the folder `root`: "initialize" (the
  // server's answer is not used), then "initialized". Bounded by `ctx`.
  [[nodiscard]] Result<> Initialize(const Context& ctx, const std::string& root);

  struct State;

 private:
  explicit Client(std::shared_ptr<State> st);
  std::shared_ptr<State> st_;
};

// One row of the language table: the language id, the program, its fixed
// arguments and one sentence on how a person installs it.
struct ServerSpec {
  std::string lang;
  std::string program;
  std::vector<std::string> args;
  std::string hint;
};

// The row of a language id (white space around it ignored, any letter
// case), or none.
[[nodiscard]] std::optional<ServerSpec> ServerFor(std::string_view lang);
// The language ids of the table, sorted.
[[nodiscard]] std::vector<std::string> Languages();

// Finds a server program on PATH, else in $GOPATH/bin (the whole value as
// one folder), ~/go/bin, ~/.local/bin, ~/.cargo/bin and ~/.dotnet/tools: the
// first that exists, is no folder and has an execute bit. Fails with "x not
// found on PATH or in the standard install locations".
[[nodiscard]] Result<std::string> FindProgram(const std::string& program);

// A server's command line, ready to start, and what removes what preparing
// it left on disk (for java, the fresh "quorvel-jdtls-" data folder in the
// temporary folder that follows "-data"; for the others nothing).
struct Prepared {
  std::vector<std::string> argv;
  // The child environment with TMPDIR set to a private folder of this
  // start's own, removed by `cleanup`: some servers make scratch folders
  // there that outlive them when they are ended.
  std::vector<std::string> env;
  std::function<void()> cleanup;
};
// Prepares the command of a row; fails when the program is not found or
// the data folder cannot be made.
[[nodiscard]] Result<Prepared> CommandFor(const ServerSpec& spec);

// Starts a server program as a child in `dir`, ended when `ctx` ends: its
// input and output piped, its errors dropped, and `env` as its environment
// (nullopt: the child environment without the runner's credentials, as a
// terminal gets it; PATH, HOME and GOPATH stay).
[[nodiscard]] Result<proc::Child> StartServerProcess(const Context& ctx, std::vector<std::string> argv,
                                                     std::string dir,
                                                     std::optional<std::vector<std::string>> env = std::nullopt);

// Starts the server of `lang` in `folder` (its working folder), ended when
// `ctx` ends. Fails with "language x has no language server in this
// runner", "x is not installed: <hint>" or "could not start x: <cause>".
[[nodiscard]] Result<std::shared_ptr<Client>> StartClient(const Context& ctx, const std::string& folder,
                                                          std::string_view lang);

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
