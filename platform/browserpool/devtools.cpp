/*
 * Speaks the DevTools protocol to a browser over a pair of pipes or a WebSocket. Outgoing commands
 * get a number under the connection's lock, are marshalled and go out through the transport; one
 * reader thread takes whole messages back in and hands each to the waiting call, the relayed
 * client or the listeners it belongs to. Callers and reader share the tables of pending numbers,
 * guarded by one mutex that is released before a relay, listener or end callback runs. Once the
 * connection is marked closed, new commands are refused with the recorded reason.
 */
#include "platform/browserpool/devtools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include "platform/base/wake.hpp"
#include "platform/net/websocket.hpp"
#include "platform/proc/sigpipe.hpp"

namespace qvl::browserpool::devtools {

// ---------------------------------------------------------------- framing

Result<> FrameSplitter::Feed(std::string_view bytes) {
  // Taken messages are cut off the front once they fill at least half of the buffer, so bytes are
  // not shifted for every message. With "ab", NUL, "cd" and start_ at 3, 3 >= 5/2 holds and "cd"
  // moves to the front.
  if (start_ > 0 && start_ >= buf_.size() / 2) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  buf_.append(bytes);
  // The part after the last NUL is a message still coming in.
  const size_t last = buf_.rfind('\0');
  // A NUL before start_ ended a message already taken, so everything from start_ on is pending.
  // With 11 bytes, start_ at 3 and the last NUL at 2, that is 8 bytes; were the last NUL at 6, it
  // would be 11 - 6 - 1 = 4.
  const size_t pending = last == std::string::npos || last < start_ ? buf_.size() - start_ : buf_.size() - last - 1;
  if (pending > max_) return Failf("devtools: message larger than {} bytes", max_);
  return Ok();
}

// Takes one whole message without its NUL, or nothing while the terminator has yet to come; call
// it until it is empty before feeding more.
std::optional<std::string> FrameSplitter::Next() {
  const size_t nul = buf_.find('\0', start_);
  if (nul == std::string::npos) return std::nullopt;
  std::string msg = buf_.substr(start_, nul - start_);
  start_ = nul + 1;
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  }
  return msg;
}

Result<Message> ParseMessage(std::string_view raw) {
  auto j = base::DecodeFirst(raw, raw.size() + 1);
  if (!j) return Fail(Wrap(j.error(), "devtools: message"));
  return MessageOf(std::move(*j));
}

// Tells a reply from an event by the presence of "id". The JSON is taken by value so that a large
// result can be moved out, not copied.
Result<Message> MessageOf(Json decoded) {
  Json* j = &decoded;
  if (!j->is_object()) return Failf("devtools: message is {}, not an object", j->type_name());
  Message m;
  if (const Json* id = j->find("id"); id != nullptr) {
    if (!id->is_integer()) return Failf("devtools: message id is not a whole number");
    m.id = id->as_int();
  }
  m.method = j->value("method", std::string());
  m.session = j->value("sessionId", std::string());
  // An error of null counts as none. {"message":"No node","data":"id 7"} becomes "No node: id 7";
  // without a message text the whole error object is shown.
  if (const Json* e = j->find("error"); e != nullptr && !e->is_null()) {
    std::string text = e->value("message", std::string());
    if (text.empty()) text = base::Marshal(*e);
    if (std::string data = e->value("data", std::string()); !data.empty()) text += ": " + data;
    m.error = text;
  }
  // Either payload ends up in m.result: "result" for a reply, "params" for an event.
  if (m.id) {
    if (Json* r = j->find("result")) m.result = std::move(*r);
  } else if (Json* p = j->find("params")) {
    m.result = std::move(*p);
  }
  if (!m.id && m.method.empty()) return Failf("devtools: message is neither a reply nor an event");
  return m;
}

// ---------------------------------------------------------------- transports

namespace {

// Two internal pipes make the blocking polls interruptible. The wake byte is left unread, so after
// Shutdown every later poll sees it too; nudge bytes belong to one wait and are drained when it
// ends.
class Pipe final : public Transport {
 public:
  // Takes over both descriptors, which the destructor closes.
  Pipe(int to, int from) : to_(to), from_(from) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_read_ = p[0];
      wake_write_ = p[1];
    }
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      nudge_read_ = p[0];
      nudge_write_ = p[1];
    }
    // Our end only: a browser that stops reading fills the pipe, and a
    // write that waits in the kernel could not be called off.
    if (to_ >= 0) (void)::fcntl(to_, F_SETFL, ::fcntl(to_, F_GETFL) | O_NONBLOCK);
  }
  ~Pipe() override {
    for (int fd : {to_, from_, wake_read_, wake_write_, nudge_read_, nudge_write_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  Result<> Send(std::string_view msg, const Context& ctx) override {
    // Held for the whole frame, waits included, so that two commands cannot mix their bytes.
    std::lock_guard lock(write_mu_);
    if (down_) return Fail(Error(ErrClosed));
    std::string frame(msg);
    frame.push_back('\0');
    // A browser that has died leaves the pipe without a reader: the write
    // fails with EPIPE, the process goes on.
    proc::SigpipeGuard no_sigpipe;
    std::string_view left = frame;
    while (!left.empty()) {
      const ssize_t n = ::write(to_, left.data(), left.size());
      if (n > 0) {
        left.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ErrnoError("write", "devtools pipe", errno));
      // A full pipe: the browser takes nothing for now. The wait ends when
      // it reads again, at Shutdown, or with `ctx`, which only a browser
      // that stopped reading ever meets here.
      if (auto r = awaitRoom(ctx); !r) {
        // If 40 of 100 bytes are out, the next command would be read as the rest of this one. If
        // none are out, only this Send fails and the pipe stays usable.
        if (left.size() != frame.size()) Shutdown();  // half a message: the stream is spoilt
        return r;
      }
    }
    return Ok();
  }

  Result<std::string> Receive() override {
    for (;;) {
      // One read can bring several messages, and one message can take several reads, so the
      // splitter is asked before the pipe. Messages already complete are still handed out after
      // Shutdown.
      if (auto m = split_.Next()) return *m;
      if (down_) return Fail(Error(ErrEOF));
      pollfd fds[2] = {{from_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      const int n = ::poll(fds, wake_read_ >= 0 ? 2 : 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("poll", "devtools pipe", errno));
      }
      // Looked at before the browser's own bytes: Shutdown wins over data still in the pipe.
      if (wake_read_ >= 0 && (fds[1].revents & POLLIN) != 0) return Fail(Error(ErrEOF));
      char buf[65536];
      const ssize_t got = ::read(from_, buf, sizeof buf);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Fail(ErrnoError("read", "devtools pipe", errno));
      }
      if (got == 0) return Fail(Error(ErrEOF));
      if (auto r = split_.Feed(std::string_view(buf, static_cast<size_t>(got))); !r) return Fail(r.error());
    }
  }

  // Must not take write_mu_: a Send waiting for room holds it, and Send itself calls this with it
  // held. The descriptors stay open until the destructor, since another thread may still be
  // polling them.
  void Shutdown() override {
    down_ = true;
    if (wake_write_ >= 0) (void)!::write(wake_write_, "x", 1);
  }

 private:
  // Waits until the pipe takes bytes again; fails at Shutdown or when
  // `ctx` ends. Called with the write lock held.
  Result<> awaitRoom(const Context& ctx) {
    // poll cannot watch a context, so its end is turned into a byte on the nudge pipe.
    auto reg = ctx.OnDone([this] { (void)!::write(nudge_write_, "x", 1); });
    Result<> out = Ok();
    for (;;) {
      pollfd fds[3] = {{to_, POLLOUT, 0}, {wake_read_, POLLIN, 0}, {nudge_read_, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        out = Fail(ErrnoError("poll", "devtools pipe", errno));
        break;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        out = Fail(Error(ErrClosed));
        break;
      }
      // The context decides, not the nudge byte, which serves just to end the poll.
      if (ctx.Done()) {
        out = Fail(ctx.Err().value_or(Error(ErrCanceled)));
        break;
      }
      if ((fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) break;  // the write tells which
    }
    // The callback is withdrawn before the drain. A byte left behind would make the next wait's
    // poll return at once, again and again. The read end does not block, so the loop stops when
    // the pipe is empty.
    reg.Cancel();
    char drain[16];
    while (::read(nudge_read_, drain, sizeof drain) > 0) {
    }
    return out;
  }

  int to_;
  int from_;
  int wake_read_ = -1;
  int wake_write_ = -1;
  int nudge_read_ = -1;
  int nudge_write_ = -1;
  // Atomic because Receive reads it without write_mu_.
  std::atomic<bool> down_{false};
  std::mutex write_mu_;
  // Used by Receive alone and without a lock, so one thread at a time may receive.
  FrameSplitter split_;
};

// The WebSocket keeps message boundaries itself, so no NUL framing is needed here.
class Socket final : public Transport {
 public:
  explicit Socket(std::unique_ptr<net::WebSocket> ws) : ws_(std::move(ws)) { ws_->SetReadLimit(kMaxMessage); }
  Result<> Send(std::string_view msg, const Context& ctx) override {
    // A socket write cannot be called off and left whole: a browser that
    // stops reading loses the connection when `ctx` ends during one.
    auto reg = ctx.OnDone([this] { ws_->Drop(); });
    auto r = ws_->Write(msg);
    reg.Cancel();
    // After a Drop the write's own error would be misleading; the caller gets the reason its
    // context ended.
    if (!r && ctx.Done()) return Fail(ctx.Err().value_or(Error(ErrCanceled)));
    return r;
  }
  Result<std::string> Receive() override {
    auto m = ws_->Read();
    if (!m) return Fail(m.error());
    return std::move(m->data);
  }
  void Shutdown() override { ws_->Drop(); }

 private:
  std::unique_ptr<net::WebSocket> ws_;
};

}  // namespace

std::unique_ptr<Transport> PipeTransport(int to_browser, int from_browser) {
  return std::make_unique<Pipe>(to_browser, from_browser);
}

std::unique_ptr<Transport> SocketTransport(std::unique_ptr<net::WebSocket> ws) {
  return std::make_unique<Socket>(std::move(ws));
}

// ---------------------------------------------------------------- connection

Conn::Conn(std::unique_ptr<Transport> t) : transport_(std::move(t)) {}

// The reader holds a plain pointer: a shared one would keep the connection alive from its own
// thread, and the destructor, which stops that thread, would never run.
std::shared_ptr<Conn> Conn::Start(std::unique_ptr<Transport> t) {
  std::shared_ptr<Conn> c(new Conn(std::move(t)));
  c->reader_ = std::jthread([raw = c.get()] { raw->readLoop(); });
  return c;
}

Conn::~Conn() { Close(); }

// May be called more than once: the first reason stays, and the tables are emptied, so an end
// callback runs at most once. Relayed commands are dropped without a reply; their owners learn of
// the end through ListenEnd.
void Conn::failAll(const Error& err) {
  std::map<int, std::function<void()>> enders;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock that Call and Forward check before they register, so no entry can
    // slip in after the sweep and wait for nothing.
    closed_ = true;
    if (!end_) end_ = err;
    for (auto& [id, w] : waiting_) {
      w->done = true;
      w->value = Fail(err);
    }
    waiting_.clear();
    forwarded_.clear();
    enders.swap(enders_);
    cv_.notify_all();
  }
  // Run with the lock released, since a callback may call back into the connection.
  for (auto& [n, fn] : enders) fn();
}

void Conn::readLoop() {
  try {
    for (;;) {
      auto raw = transport_->Receive();
      if (!raw) {
        failAll(Wrap(raw.error(), "browser connection closed"));
        return;
      }
      auto decoded = base::DecodeFirst(*raw, raw->size() + 1);
      if (!decoded) {
        failAll(Wrap(decoded.error(), "devtools: message"));
        transport_->Shutdown();
        return;
      }
      // A reply to a relayed client goes to it whole.
      if (const Json* id = decoded->is_object() ? decoded->find("id") : nullptr; id != nullptr && id->is_integer()) {
        // Moved out under the lock and called outside it. The callback runs on the reader thread,
        // so it must not wait for a Call: that answer would have to be read by this same thread.
        std::function<void(Json)> fn;
        {
          std::lock_guard lock(mu_);
          if (auto it = forwarded_.find(id->as_int()); it != forwarded_.end()) {
            fn = std::move(it->second);
            forwarded_.erase(it);
          }
        }
        if (fn) {
          fn(std::move(*decoded));
          continue;
        }
      }
      auto m = MessageOf(std::move(*decoded));
      if (!m) {
        failAll(m.error());
        transport_->Shutdown();
        return;
      }
      if (m->id) {
        std::lock_guard lock(mu_);
        auto it = waiting_.find(*m->id);
        // The caller gave up at its limit or its context's end and removed its entry; the late
        // answer is dropped.
        if (it == waiting_.end()) continue;
        it->second->done = true;
        if (m->error) {
          it->second->value = Fail(Error(*m->error));
        } else {
          it->second->value = std::move(m->result);
        }
        waiting_.erase(it);
        cv_.notify_all();
        continue;
      }
      // The shared pointers keep a listener alive through this round even if Unlisten removes it
      // meanwhile, so it can still see the event being handed out.
      std::vector<std::shared_ptr<Listener>> fns;
      {
        std::lock_guard lock(mu_);
        for (auto& [n, fn] : listeners_) fns.push_back(fn);
      }
      const Event e{m->session, m->method, m->result};
      for (auto& fn : fns) (*fn)(e);
    }
  } catch (const std::exception& ex) {
    // An exception leaving the thread's function would end the process; here it ends the
    // connection with its text.
    failAll(Error(std::string("devtools reader: ") + ex.what()));
  }
}

Result<Json> Conn::Call(const Context& ctx, std::string_view method, Json params, std::string_view session,
                        base::Duration limit) {
  auto w = std::make_shared<Waiter>();
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(end_ ? *end_ : Error("browser connection closed"));
    id = ++next_id_;
    // Registered before the send, because the reader may meet the reply before Send has returned.
    waiting_[id] = w;
  }
  Json msg = Json::object();
  msg["id"] = id;
  msg["method"] = std::string(method);
  msg["params"] = params.is_object() ? std::move(params) : Json::object();
  if (!session.empty()) msg["sessionId"] = std::string(session);
  // Counted from before the send: with a limit of 30 s, a send that takes 5 s leaves 25 s for the
  // answer.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    // A browser that stops reading holds the send; the call's bounds cover
    // it too, and the connection, which a command cut off half-way spoils,
    // ends with it. A context that had ended before the call still sends
    // (a last "Browser.close" goes out), within the limit.
    auto [send_ctx, cancel] = WithTimeout(ctx.Done() ? Context::Background() : ctx, limit);
    auto sent = transport_->Send(base::Marshal(msg), send_ctx);
    // Read before cancel(), which ends send_ctx as well and would make any failed send look stuck.
    const bool stuck = !sent && send_ctx.Done();
    cancel();
    if (!sent) {
      {
        std::lock_guard lock(mu_);
        waiting_.erase(id);
      }
      if (!stuck) return Fail(Wrap(sent.error(), std::string(method)));
      const Error why("browser connection closed: the browser stopped taking commands");
      transport_->Shutdown();
      {
        // Said in place of the end of stream the reader may have met first.
        std::lock_guard lock(mu_);
        end_ = why;
      }
      failAll(why);
      if (ctx.Done()) return Fail(Wrap(ctx.Err().value_or(Error(ErrCanceled)), std::string(method)));
      return Failf("{}: the browser took no command within {}", method, base::FormatDuration(limit));
    }
  }
  auto reg = WakeOnDone(ctx, mu_, cv_);
  std::unique_lock lock(mu_);
  // All calls share cv_, so a wake may be for another one; each looks at its own waiter. An answer
  // already there wins over an ended context, and a context that had ended before the call sends
  // the command without waiting for its answer.
  while (!w->done) {
    if (ctx.Done()) {
      waiting_.erase(id);
      return Fail(ctx.Err().value_or(Error(ErrCanceled)));
    }
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && !w->done) {
      waiting_.erase(id);
      return Failf("{}: no answer within {}", method, base::FormatDuration(limit));
    }
  }
  if (!w->value) return Fail(Wrap(w->value.error(), std::string(method)));
  return std::move(*w->value);
}

// Replaces the client's id with one of the connection's own, so that clients counting from 1 do
// not collide. The reply carries this returned number, and the client's id has to be put back by
// the caller. When this fails, `reply` is not called.
Result<int64_t> Conn::Forward(Json msg, std::function<void(Json reply)> reply) {
  if (!msg.is_object()) return Failf("devtools: a relayed command must be an object");
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(end_ ? *end_ : Error("browser connection closed"));
    id = ++next_id_;
    forwarded_[id] = std::move(reply);
  }
  msg["id"] = id;
  if (auto r = transport_->Send(base::Marshal(msg), Context::Background()); !r) {
    std::lock_guard lock(mu_);
    forwarded_.erase(id);
    return Fail(r.error());
  }
  return id;
}

// On a connection already closed, fn runs at once on the caller's thread and 0 is returned, as
// nothing was registered.
int Conn::ListenEnd(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      const int n = ++next_listener_;
      enders_[n] = std::move(fn);
      return n;
    }
  }
  fn();
  return 0;
}

void Conn::UnlistenEnd(int n) {
  std::lock_guard lock(mu_);
  enders_.erase(n);
}

int Conn::Listen(Listener fn) {
  std::lock_guard lock(mu_);
  const int n = ++next_listener_;
  listeners_[n] = std::make_shared<Listener>(std::move(fn));
  return n;
}

void Conn::Unlisten(int n) {
  std::lock_guard lock(mu_);
  listeners_.erase(n);
}

bool Conn::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

// Shutdown comes first, as it ends the Receive the reader sits in; joining before it could wait
// forever. Called from a callback on the reader thread, the join is skipped, since a thread cannot
// join itself, and failAll releases the waiting calls.
void Conn::Close() {
  transport_->Shutdown();
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  failAll(Error("browser connection closed"));
}

}  // namespace qvl::browserpool::devtools
