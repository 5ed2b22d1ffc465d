// A client of Chromium's DevTools protocol: JSON commands with numbered
// replies and events, over the pipe a launched Chromium is handed
// (`--remote-debugging-pipe`: messages ended by a NUL byte on descriptors
// 3 and 4) or over a WebSocket to a browser that already runs.
//
//   auto conn = devtools::Conn::Start(devtools::PipeTransport(to_chrome, from_chrome));
//   auto targets = conn->Call(ctx, "Target.getTargets", Json::object());
//   int l = conn->Listen([](const devtools::Event& e) { ... });   // on the reader thread
//   conn->Close();                                                  // joins the reader
//
// One reader thread per connection reads every message; a message larger
// than the connection's budget, or one that is not JSON, ends the
// connection, and every waiting call fails.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::net {
class WebSocket;
}  // namespace qvl::net

namespace qvl::browserpool::devtools {

using base::Json;

// The largest message read from a browser (screenshots and page HTML come
// base64 or whole in one message).
inline constexpr size_t kMaxMessage = size_t{64} << 20;

// How messages travel.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one message. A browser that takes none of it holds the send
  // until `ctx` ends; the send then fails, and a message cut short ends
  // the connection.
  [[nodiscard]] virtual Result<> Send(std::string_view msg, const Context& ctx) = 0;
  // The next message; ErrEOF when the browser went away.
  [[nodiscard]] virtual Result<std::string> Receive() = 0;
  // Unblocks a Receive in progress and refuses later calls.
  virtual void Shutdown() = 0;
};

// Splits the pipe's byte stream into NUL-ended messages within a budget.
class FrameSplitter {
 public:
  explicit FrameSplitter(size_t max = kMaxMessage) : max_(max) {}
  // Adds bytes read from the pipe; fails when a message grows past the
  // budget before its NUL.
  [[nodiscard]] Result<> Feed(std::string_view bytes);
  // The next whole message, if one is there.
  [[nodiscard]] std::optional<std::string> Next();

 private:
  size_t max_;
  std::string buf_;
  size_t start_ = 0;
};

// The pipe of a launched Chromium: `to_browser` is written, `from_browser`
// read; both are owned and closed by the transport.
[[nodiscard]] std::unique_ptr<Transport> PipeTransport(int to_browser, int from_browser);
// A WebSocket connection to a browser.
[[nodiscard]] std::unique_ptr<Transport> SocketTransport(std::unique_ptr<net::WebSocket> ws);

// One decoded message from the browser.
struct Message {
  std::optional<int64_t> id;  // a reply
  std::string method;          // an event
  std::string session;         // the flat session it belongs to
  Json result;                 // a reply's result, or an event's params
  std::optional<std::string> error;  // a reply's error message
};
// Decodes one message; anything that is not a JSON object is an error.
[[nodiscard]] Result<Message> ParseMessage(std::string_view raw);
// The same, from a message already decoded (which it takes apart).
[[nodiscard]] Result<Message> MessageOf(Json j);

// An event as listeners see it.
struct Event {
  std::string session;
  std::string method;
  const Json& params;
};
using Listener = std::function<void(const Event&)>;

class Conn {
 public:
  // Starts the reader thread over `t`.
  [[nodiscard]] static std::shared_ptr<Conn> Start(std::unique_ptr<Transport> t);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends a command and waits for its reply, at most `limit` and no longer
  // than `ctx` lives. The reply's result, or its error as an error.
  [[nodiscard]] Result<Json> Call(const Context& ctx, std::string_view method, Json params,
                                  std::string_view session = {},
                                  base::Duration limit = std::chrono::seconds(30));
  // Sends a command a relayed client made: `msg` (an object with "method"
  // and, as the client chose, "params" and "sessionId") goes out under an
  // id of this connection's own, and its whole reply comes to `reply`, on
  // the reader thread, with that id in it. A connection that has ended
  // fails here, and a reply that never came is never called.
  [[nodiscard]] Result<int64_t> Forward(Json msg, std::function<void(Json reply)> reply);
  // Adds a listener of every event; the number removes it.
  int Listen(Listener fn);
  void Unlisten(int n);
  // Calls `fn` once when the connection ends (at once when it has); the
  // number removes it.
  int ListenEnd(std::function<void()> fn);
  void UnlistenEnd(int n);
  // Whether the connection has ended.
  [[nodiscard]] bool Closed();
  // Ends the connection and joins the reader.
  void Close();

 private:
  struct Waiter {
    bool done = false;
    Result<Json> value{Json()};
  };
  explicit Conn(std::unique_ptr<Transport> t);
  void readLoop();
  void failAll(const Error& err);

  std::unique_ptr<Transport> transport_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t next_id_ = 0;
  int next_listener_ = 0;
  bool closed_ = false;
  std::optional<Error> end_;
  std::map<int64_t, std::shared_ptr<Waiter>> waiting_;
  std::map<int, std::shared_ptr<Listener>> listeners_;
  std::map<int64_t, std::function<void(Json)>> forwarded_;
  std::map<int, std::function<void()>> enders_;
  std::jthread reader_;
};

}  // namespace qvl::browserpool::devtools
