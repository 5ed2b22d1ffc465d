/*
 * Runs one protocol connection over a non-blocking socket and keeps a timeline of JSON lines in a
 * file. Callers write frames from their own threads, while a single reader thread sorts what
 * arrives into reply slots, the event queue or short-lived threads that answer the adapter. mu_
 * with cv_ guards the numbering, slots, events and answer list; write_mu_ keeps frames whole on
 * the wire; no path holds both. Setting done_ ends it all: finish rouses the sleepers on cv_ and
 * in poll, and each rechecks the flag. The timeline shares no state with the connection.
 */
#include "runner/internal/workspaces/debug/dap.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/base/wake.hpp"
#include "platform/net/loopback.hpp"
#include "runner/internal/codemap/lspclient/lspclient.hpp"
#include "platform/safego/safego.hpp"

namespace qvl::debug {

using base::Json;

// Shared by pending_ and the caller of Send, so it outlives either one letting go. Both fields are
// read and written under mu_, and done turns true once, together with the final reply.
struct DAP::Slot {
  bool done = false;
  Result<Json> reply = Json();
};

Stream Stream::Socket(base::Fd fd) { return Stream{.sock = std::move(fd)}; }

// Joins the two texts unless the format already contains the message: "Failed" with "cannot find
// program" gives "Failed: cannot find program", while "program" with "no such program here" gives
// the format alone. Placeholders such as {path} stay unfilled.
std::string FailureText(const Json& m) {
  const std::string& message = m["message"].as_string();
  const Json* err = base::Field(m["body"], "error");
  const Json* f = err != nullptr ? base::Field(*err, "format") : nullptr;
  const std::string format = f != nullptr && f->is_string() ? f->as_string() : std::string();
  if (format.empty()) return message;
  if (!message.empty() && format.find(message) == std::string::npos) return message + ": " + format;
  return format;
}

std::shared_ptr<DAP> NewDAP(Stream stream, ReverseHandler reverse, size_t max_message) {
  // The constructor is private, which rules out make_shared here.
  std::shared_ptr<DAP> d(new DAP());
  d->stream_ = std::move(stream);
  d->reverse_ = std::move(reverse);
  d->max_message_ = max_message;
  d->wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Reads and sends must return EAGAIN instead of blocking, or their loops could not look at done_
  // or the context.
  if (d->stream_.sock) (void)::fcntl(d->stream_.sock.get(), F_SETFL, ::fcntl(d->stream_.sock.get(), F_GETFL) | O_NONBLOCK);
  // The reader gets a raw pointer on purpose. A shared_ptr would keep the connection alive from
  // its own thread, and the destructor that stops that thread would not run while it reads. It
  // starts last because it uses the fields set above.
  DAP* raw = d.get();
  d->reader_ = std::jthread([raw] {
    (void)safego::Run(Context::Background(), "debug/read", [raw](const Context&) -> Result<> {
      raw->read();
      return Ok();
    });
  });
  return d;
}

// The order matters: Close makes the reader leave its loop, and once the reader is joined nothing
// can add to answers_. The answers are joined without mu_, since respond locks it and would
// deadlock. This waits for running reverse handlers to return, and must not itself run on the
// reader's or an answer's thread, which would then join itself.
DAP::~DAP() {
  Close();
  if (reader_.joinable()) reader_.join();
  std::vector<Answer> answers;
  {
    std::lock_guard lock(mu_);
    answers.swap(answers_);
  }
  for (auto& a : answers)
    if (a.task.joinable()) a.task.join();
}

void DAP::finish() {
  {
    // Waiters test done_ under mu_ before they sleep. Passing through the lock before notifying
    // means a waiter has either seen the flag or is already asleep on cv_, so the wake-up is not
    // lost.
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  // Nothing reads the eventfd empty, so it stays readable and also ends polls that start later.
  if (wake_) {
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
}

void DAP::Close() {
  if (done_.exchange(true)) {
    finish();
    return;
  }
  // This must come before write_mu_ is taken: a writer stuck on a full socket holds that lock, and
  // only done_ and the eventfd make it let go early.
  finish();
  std::lock_guard lock(write_mu_);
  // The adapter reads the end of its input; the descriptor itself is
  // closed only with the connection, after the read task has ended.
  if (stream_.sock) (void)::shutdown(stream_.sock.get(), SHUT_RDWR);
}

Result<> DAP::writeMessage(const Context& ctx, const Json& message) {
  const std::string frame = lspclient::Frame(base::Marshal(message));
  std::unique_lock lock(write_mu_);
  std::string_view data = frame;
  while (!data.empty()) {
    if (done_) return Fail(Error(ErrClosed));
    const int fd = stream_.sock.get();
    if (fd < 0) return Fail(Error(ErrClosed));
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    const int err = errno;
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (err == EAGAIN || err == EINTR)) {
      // Only an adapter that stopped reading keeps us here; the caller's
      // context bounds the wait. A message cut off half-way spoils the
      // stream, so the connection ends with it.
      if (ctx.Done()) {
        // With nothing sent, both sizes are equal and the connection stays usable. If 100 bytes of
        // a 300-byte frame went out, 200 remain, and the adapter would read the next frame as the
        // rest of this one.
        const bool cut = data.size() != frame.size();
        // Close locks write_mu_ itself, and the mutex is not recursive.
        lock.unlock();
        if (cut) Close();
        return Fail(Wrap(*ctx.Err(), "write to debug adapter: the adapter takes nothing"));
      }
      // Room in the socket or Close ends this wait at once. The context is not among the
      // descriptors, so the 200 ms limit is what brings ctx.Done() back into view.
      pollfd p[2] = {{fd, POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
      (void)::poll(p, 2, 200);
      continue;
    }
    return Failf("write to debug adapter: {}", std::strerror(err));
  }
  return Ok();
}

Result<std::shared_ptr<DAP::Slot>> DAP::Send(const Context& ctx, std::string_view command,
                                              std::optional<Json> arguments) {
  auto slot = std::make_shared<Slot>();
  int64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    seq = ++seq_;
    // Registered before the write, because the reply may be read before writeMessage returns, and
    // dispatch drops a reply whose number it does not find. The write happens outside mu_, so
    // concurrent requests may reach the wire out of number order.
    pending_[seq] = slot;
  }
  Json msg = Json::object();
  if (arguments) msg["arguments"] = std::move(*arguments);
  msg["command"] = command;
  msg["seq"] = seq;
  msg["type"] = "request";
  if (auto w = writeMessage(ctx, msg); !w) {
    std::lock_guard lock(mu_);
    pending_.erase(seq);
    return Fail(w.error());
  }
  return slot;
}

// An empty result means no reply yet, whereas a failed Result inside is the adapter's refusal.
// After the connection ends an unanswered slot stays empty for good, so a polling caller must also
// look at Done().
std::optional<Result<Json>> DAP::Poll(const std::shared_ptr<Slot>& slot) {
  std::lock_guard lock(mu_);
  if (slot->done) return slot->reply;
  return std::nullopt;
}

Result<Json> DAP::Wait(const Context& ctx, const std::shared_ptr<Slot>& slot) {
  auto reg = WakeOnDone(ctx, mu_, cv_);
  std::unique_lock lock(mu_);
  while (true) {
    // Tested first, so a reply that has arrived wins over an expired context or a closed
    // connection. Giving up leaves the slot registered, and a late reply can still be fetched with
    // Poll.
    if (slot->done) return slot->reply;
    if (ctx.Done()) return Fail(*ctx.Err());
    if (done_) return Fail(Error(ErrClosed));
    cv_.wait_for(lock, std::chrono::milliseconds(200));
  }
}

Result<Json> DAP::Request(const Context& ctx, std::string_view command, std::optional<Json> arguments) {
  auto slot = Send(ctx, command, std::move(arguments));
  if (!slot) return Fail(slot.error());
  return Wait(ctx, *slot);
}

std::optional<DAPEvent> DAP::NextEvent(const Context& ctx) {
  auto reg = WakeOnDone(ctx, mu_, cv_);
  std::unique_lock lock(mu_);
  while (true) {
    if (!events_.empty()) {
      DAPEvent ev = std::move(events_.front());
      events_.pop_front();
      cv_.notify_all();  // the reader may wait for room
      return ev;
    }
    // Looks at reader_done_ and not done_, and only with the queue empty, so events read before
    // the end are still handed out.
    if (reader_done_ || ctx.Done()) return std::nullopt;
    cv_.wait_for(lock, std::chrono::milliseconds(200));
  }
}

void DAP::read() {
  lspclient::FrameReader frames(max_message_);
  char buf[4096];
  const int fd = stream_.sock.get();
  while (!done_) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int pr = ::poll(p, 2, 1000);
    if (pr < 0 && errno != EINTR) break;
    if (done_) break;
    // Covers a timeout, an interrupted poll and a wake-up from the eventfd alone. A hang-up sets
    // revents too, and then the read below returns 0 and ends the loop.
    if (pr <= 0 || (p[0].revents == 0)) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    frames.Feed(std::string_view(buf, static_cast<size_t>(n)));
    bool bad = false;
    // One read may complete several messages or none. A failed Next is broken framing, after which
    // no message boundary can be trusted; an empty one asks for more bytes.
    while (!done_) {
      auto next = frames.Next();
      if (!next) {
        bad = true;
        break;
      }
      if (!*next) break;
      dispatch(std::move(**next));
    }
    if (bad) break;
  }
  {
    // Set before Close, whose notify then lets NextEvent see that no event will follow.
    std::lock_guard lock(mu_);
    reader_done_ = true;
  }
  Close();
}

void DAP::dispatch(std::string body) {
  auto msg = base::Unmarshal(body);
  if (!msg || !msg->is_object()) return;
  const Json& m = *msg;
  const std::string& type = m["type"].as_string();
  if (type == "request") {
    std::vector<Answer> finished;
    std::unique_lock lock(mu_);
    if (done_) return;
    // Finished threads are moved out under the lock and joined after it is released, so nobody
    // waits for a thread's exit while holding mu_.
    for (auto it = answers_.begin(); it != answers_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = answers_.erase(it);
      } else {
        ++it;
      }
    }
    if (answers_.size() >= kMaxAnswers) {
      // An adapter that floods us with requests gets refusals, not threads.
      lock.unlock();
      // The refusal is written on the reader's own thread, with mu_ already free because respond
      // locks it for the next number.
      answerBusy(m);
      return;
    }
    // The flag lives on the heap because its Answer may move within the vector while the thread
    // still runs. The request is copied for the thread, as msg dies when dispatch returns.
    auto done = std::make_shared<std::atomic<bool>>(false);
    answers_.push_back(Answer{.done = done, .task = std::jthread([this, done, req = m] {
                                (void)safego::Run(Context::Background(), "debug/reverse",
                                                  [this, &req](const Context&) -> Result<> {
                                                    answer(req);
                                                    return Ok();
                                                  });
                                done->store(true);
                              })});
    lock.unlock();
    for (auto& f : finished) f.task.join();
    return;
  }
  if (type == "response") {
    std::lock_guard lock(mu_);
    auto it = pending_.find(m["request_seq"].as_int());
    // Either nobody asked or the number was answered before: the entry is erased with the first
    // response, so a duplicate cannot overwrite a reply.
    if (it == pending_.end()) return;
    auto slot = it->second;
    pending_.erase(it);
    slot->done = true;
    if (m["success"].as_bool()) {
      slot->reply = m["body"];
    } else {
      slot->reply = Fail(Error(m["command"].as_string() + ": " + FailureText(m)));
    }
    cv_.notify_all();
    return;
  }
  if (type == "event") {
    if (m["event"].as_string() == "initialized") initialized_.store(true);
    // Waiting here holds up the whole reader, so responses behind this event are not read until
    // NextEvent makes room or the connection closes.
    std::unique_lock lock(mu_);
    while (events_.size() >= 256 && !done_) cv_.wait_for(lock, std::chrono::milliseconds(200));
    if (done_) return;
    events_.push_back(DAPEvent{.event = m["event"].as_string(), .body = m["body"]});
    cv_.notify_all();
  }
}

void DAP::respond(const Json& req, bool success, std::string_view message, Json body) {
  Json resp = Json::object();
  if (success) resp["body"] = std::move(body);
  resp["command"] = req["command"].as_string();
  if (!success) resp["message"] = message;
  resp["request_seq"] = req["seq"].as_int();
  {
    // Responses draw from the same counter as requests: after request 1, a reverse answer takes 2
    // and the next request 3.
    std::lock_guard lock(mu_);
    resp["seq"] = ++seq_;
  }
  resp["success"] = success;
  resp["type"] = "response";
  (void)writeMessage(Context::Background(), resp);
}

void DAP::answerBusy(const Json& req) { respond(req, false, "too many requests at once", Json()); }

// Runs on its own thread, so a slow handler does not stall the reader. Several handlers may run at
// once, up to kMaxAnswers, and the handler must cope with that.
void DAP::answer(Json req) {
  if (!reverse_) return respond(req, false, "not supported", Json());
  // A copy: looking up "arguments" may add the key and move the members.
  const std::string command = req["command"].as_string();
  auto r = reverse_(command, req["arguments"]);
  if (!r) return respond(req, false, r.error().Message(), Json());
  respond(req, true, "", std::move(*r));
}

Result<base::Fd> DialLoopback(const Context& ctx, std::string_view addr) {
  // The last colon splits off the port, so "::1:9229" yields host "::1" and port 9229. The
  // bracketed form "[::1]:9229" ends up the same once the brackets are cut.
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Failf("debug adapter address {} has no port", base::Quote(addr));
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = base::ParseInt(addr.substr(colon + 1), 10, 32);
  if (!port || *port <= 0 || *port > 65535) return Failf("debug adapter address {} has no port", base::Quote(addr));
  // No name is ever resolved: this one is replaced by hand, and any other host must be a literal
  // loopback address, checked before a socket exists.
  if (base::EqualFoldASCII(host, "localhost")) host = "127.0.0.1";
  if (!net::IsLoopbackIP(host)) return Failf("debug adapter address {} is not on this machine", base::Quote(addr));
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (host.find(':') != std::string::npos) {
    family = AF_INET6;
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(*port));
    if (::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1) return Failf("bad address {}", base::Quote(addr));
    len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(*port));
    if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return Failf("bad address {}", base::Quote(addr));
    len = sizeof(sockaddr_in);
  }
  // Non-blocking from the start, so that connect returns at once and the loop below can honour the
  // context every 100 ms.
  base::Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Failf("socket: {}", std::strerror(errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return Failf("dial tcp {}: {}", addr, std::strerror(errno));
    while (true) {
      if (ctx.Done()) return Fail(*ctx.Err());
      pollfd p{fd.get(), POLLOUT, 0};
      const int pr = ::poll(&p, 1, 100);
      if (pr < 0 && errno != EINTR) return Failf("dial tcp {}: {}", addr, std::strerror(errno));
      if (pr > 0) break;
    }
    // A refused connection makes the socket ready as well; only SO_ERROR tells it from an
    // established one.
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    (void)::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) return Failf("dial tcp {}: {}", addr, std::strerror(soerr));
  }
  return fd;
}

// ---- the timeline ----

// All but the data, which is written only when it holds anything, its
// keys sorted.
constexpr auto kEventFields =
    base::JsonFields(base::Key("at", &Event::at), base::Key("kind", &Event::kind),
                     base::Key("session", &Event::session), base::Key("summary", &Event::summary),
                     base::OmitEmpty("ref", &Event::ref));

Json ToJSON(const Event& e) {
  Json j = base::EncodeFields(e, kEventFields);
  if (e.data.is_object() && !e.data.empty()) j["data"] = base::SortKeys(e.data);
  return j;
}

// Only a non-object is an error. Missing texts read as empty, and data of another type is left at
// its default.
Result<Event> EventFromJSON(const Json& j) {
  if (!j.is_object()) return Fail(Error("timeline entry is not an object"));
  Event e;
  e.at = j["at"].as_string();
  e.kind = j["kind"].as_string();
  e.session = j["session"].as_string();
  e.summary = j["summary"].as_string();
  e.ref = j["ref"].as_string();
  if (j["data"].is_object()) e.data = j["data"];
  return e;
}

Result<> Log::Append(base::Time at, std::string_view kind, std::string_view session, std::string_view summary,
                     std::string_view ref, Json data) {
  Event e{.at = base::FormatRFC3339Nano(at.UTC()),
          .kind = std::string(kind),
          .session = std::string(session),
          .summary = std::string(summary),
          .ref = std::string(ref),
          .data = std::move(data)};
  // Serialises appends through this object only. Lines land in the order the lock is won, which
  // may differ from the order of their `at` times.
  std::lock_guard lock(mu_);
  if (auto m = base::MkdirAll(base::Dir(path_), 0700); !m) return m;
  auto line = base::MarshalChecked(ToJSON(e));
  if (!line) return Fail(line.error());
  // A line past what Read takes ends every later reading of the timeline
  // with an error; an adapter's output event may carry far more.
  if (line->size() > kMaxLogLine) {
    return Failf("timeline: the entry would be a line of {} bytes, more than the {} a reader takes: nothing is written",
                 line->size(), kMaxLogLine);
  }
  return base::AppendLine(path_, *line, 0600);
}

std::pair<std::vector<Event>, std::optional<Error>> Log::Read() const {
  std::vector<Event> out;
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW makes a symlink in the last
  // place an error.
  base::Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return {std::move(out), std::nullopt};
    return {std::move(out), Error(fmt::format("open {}: {}", path_, std::strerror(errno)))};
  }
  struct stat st{};
  // Checks the opened descriptor, not the path, so the file examined is the one read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {std::move(out), Error(path_ + " is not a file")};
  std::string pending;
  char buf[64 * 1024];
  auto take = [&](std::string_view line) {
    auto j = base::Unmarshal(line);
    if (!j) return;
    if (auto e = EventFromJSON(*j)) out.push_back(std::move(*e));
  };
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {std::move(out), Error(fmt::format("read {}: {}", path_, std::strerror(errno)))};
    if (n == 0) break;
    pending.append(buf, static_cast<size_t>(n));
    // Takes out the complete lines and keeps the tail for the next chunk: "a\nbb\nc" gives "a"
    // from 0 to 1, "bb" from 2 to 4, and leaves "c".
    size_t start = 0;
    while (true) {
      const size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      if (nl - start > kMaxLogLine) return {std::move(out), Error("bufio.Scanner: token too long")};
      take(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
    // Stops an endless line before its newline turns up, which bounds the memory held.
    if (pending.size() > kMaxLogLine) return {std::move(out), Error("bufio.Scanner: token too long")};
  }
  // The last line may lack its newline, for instance when an append is under way, since Read takes
  // no lock. It counts if it decodes.
  if (!pending.empty()) take(pending);
  return {std::move(out), std::nullopt};
}

}  // namespace qvl::debug
