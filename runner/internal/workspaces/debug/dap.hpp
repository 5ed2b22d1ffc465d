// One live connection to a debug adapter over the Debug Adapter Protocol,
// and the append-only timeline file of a debug session.
//
// Messages are JSON objects in Content-Length frames, the framing of the
// language-server client. `DAP` sends requests and waits for their
// responses, queues the adapter's events for the session in order (room
// for 256, the reader waits while it is full) and answers the adapter's
// reverse requests through the session's handler, each on a task of its
// own. An announced length past the reader's cap, a header without a
// length or a length that is no number ends the connection, never the
// process.
//
//   auto conn = debug::NewDAP(debug::Stream::Socket(std::move(fd)), reverse);
//   auto body = conn->Request(ctx, "initialize", args);     // raw body, or "debug adapter closed"
//   while (auto ev = conn->NextEvent(ctx)) { ... }           // none once the connection ended
//
//   debug::Log log{root + "/go-1-1/events.jsonl"};
//   (void)log.Append(base::Time::Now(), "debug.stop", id, "остановка в main.go:4", "frame/1", data);
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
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
#include "platform/base/fd.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::debug {

// The error of every request that waits while, or starts after, the
// connection ends.
inline constexpr Sentinel ErrClosed{"debug adapter closed"};

// The largest message body a connection reads: a longer announced length
// is a framing error that ends the connection.
inline constexpr size_t kMaxMessage = size_t{16} << 20;

// The byte stream under a connection: a connected socket, to an adapter
// that listens on TCP or one of a pair whose other end is an adapter's
// standard input and output. A socket lets a write to a gone adapter fail
// as an error rather than raise SIGPIPE.
struct Stream {
  base::Fd sock{};
  [[nodiscard]] static Stream Socket(base::Fd fd);
};

// One event of the adapter.
struct DAPEvent {
  std::string event{};
  base::Json body{};
};

// Answers one reverse request (command, arguments): the response body, or
// an error whose text becomes the failed response's message.
using ReverseHandler = std::function<Result<base::Json>(const std::string& command, const base::Json& arguments)>;

// What the stop snapshot asks its questions through.
class Requester {
 public:
  virtual ~Requester() = default;
  // Sends a request and waits for its response's body.
  [[nodiscard]] virtual Result<base::Json> Request(const Context& ctx, std::string_view command,
                                                   std::optional<base::Json> arguments) = 0;
};

// The text of a failed response: its message and the `format` of its error
// body, as the protocol spells a refusal.
[[nodiscard]] std::string FailureText(const base::Json& message);

// One connection. Made with NewDAP; destroying it closes it and waits for
// its tasks.
class DAP final : public Requester {
 public:
  ~DAP() override;
  DAP(const DAP&) = delete;
  DAP& operator=(const DAP&) = delete;

  // A reply slot of one request.
  struct Slot;
  // Registers the next sequence number and writes the request; the slot
  // gets the reply. A write failure unregisters it again. An adapter that
  // takes nothing holds the write until `ctx` ends; a request cut off
  // half-way then ends the connection.
  [[nodiscard]] Result<std::shared_ptr<Slot>> Send(const Context& ctx, std::string_view command,
                                                   std::optional<base::Json> arguments);
  // Waits for a slot's reply, the context's end or the connection's end.
  [[nodiscard]] Result<base::Json> Wait(const Context& ctx, const std::shared_ptr<Slot>& slot);
  // The reply if it came already (without waiting).
  [[nodiscard]] std::optional<Result<base::Json>> Poll(const std::shared_ptr<Slot>& slot);
  // Send, then Wait.
  Result<base::Json> Request(const Context& ctx, std::string_view command,
                             std::optional<base::Json> arguments) override;
  // The next event in order; none once the connection has ended and no
  // event is left, or when `ctx` ends.
  [[nodiscard]] std::optional<DAPEvent> NextEvent(const Context& ctx);
  // Ends the connection (once): waiting requests get ErrClosed, the
  // stream is shut.
  void Close();
  // Whether the connection has ended.
  [[nodiscard]] bool Done() const { return done_.load(); }
  // Whether an "initialized" event has been read. It is set as the event is
  // read, before any later message, while the event itself waits in the
  // queue for the event task: a response read after it can tell.
  [[nodiscard]] bool SawInitialized() const { return initialized_.load(); }

  struct Impl;

 private:
  friend std::shared_ptr<DAP> NewDAP(Stream stream, ReverseHandler reverse, size_t max_message);
  DAP() = default;
  void read();
  void dispatch(std::string body);
  void answer(base::Json request);
  void answerBusy(const base::Json& request);
  // The response to `request`: its body when it succeeded, else its message.
  void respond(const base::Json& request, bool success, std::string_view message, base::Json body);
  Result<> writeMessage(const Context& ctx, const base::Json& message);
  void finish();

  Stream stream_;
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t seq_ = 0;
  std::map<int64_t, std::shared_ptr<Slot>> pending_;
  std::deque<DAPEvent> events_;
  ReverseHandler reverse_;
  std::atomic<bool> done_{false};
  std::atomic<bool> initialized_{false};
  bool reader_done_ = false;  // under mu_: no more events will come
  size_t max_message_ = kMaxMessage;
  base::Fd wake_;  // an eventfd that wakes the reader and writers at Close
  // The tasks answering reverse requests; finished ones are joined as new
  // ones start, and at most kMaxAnswers run at once.
  struct Answer {
    std::shared_ptr<std::atomic<bool>> done{};
    std::jthread task{};
  };
  static constexpr size_t kMaxAnswers = 32;
  std::vector<Answer> answers_;
  std::jthread reader_;
};

// Makes a connection over `stream` and starts its read task.
[[nodiscard]] std::shared_ptr<DAP> NewDAP(Stream stream, ReverseHandler reverse, size_t max_message = kMaxMessage);

// Opens a TCP connection to "host:port" on this machine (a loopback
// address only), within `ctx`.
[[nodiscard]] Result<base::Fd> DialLoopback(const Context& ctx, std::string_view addr);

// One timeline entry.
struct Event {
  std::string at{};  // RFC 3339 in UTC, up to nine fractional digits
  std::string kind{};
  std::string session{};
  std::string summary{};
  std::string ref{};   // left out when empty
  base::Json data{};   // an object, left out when empty; keys sorted
};
[[nodiscard]] base::Json ToJSON(const Event& e);
[[nodiscard]] Result<Event> EventFromJSON(const base::Json& j);

// The longest line of a session's events.jsonl that Log::Read takes.
inline constexpr size_t kMaxLogLine = size_t{1} << 20;

// A session's events.jsonl, appended to one whole line at a time.
class Log {
 public:
  explicit Log(std::string path) : path_(std::move(path)) {}
  // Appends one entry (folders made 0700, the file 0600); one whose line
  // would pass kMaxLogLine is refused unwritten.
  [[nodiscard]] Result<> Append(base::Time at, std::string_view kind, std::string_view session,
                                std::string_view summary, std::string_view ref, base::Json data);
  // Every entry in file order; a missing file is an empty list, a line
  // that does not decode is skipped, and a line over kMaxLogLine ends the read
  // with the entries so far and an error.
  [[nodiscard]] std::pair<std::vector<Event>, std::optional<Error>> Read() const;
  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::mutex mu_;
};

}  // namespace qvl::debug
