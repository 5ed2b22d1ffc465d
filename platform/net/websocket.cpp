#include "platform/net/websocket.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <cstddef>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/x509.h>

#include "platform/net/header_tokens.hpp"
#include "platform/net/loop_websocket.hpp"

namespace qvl::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WebSocket::Impl {
  virtual ~Impl() = default;
  virtual Result<Message> Read(std::optional<std::chrono::milliseconds> limit) = 0;
  virtual Result<> Write(std::string_view data, bool binary) = 0;
  virtual Result<> Ping(std::string_view payload) = 0;
  virtual Result<> Close(int code, std::string_view reason) = 0;
  virtual std::optional<CloseStatus> PeerClose() const = 0;
  virtual void SetReadLimit(size_t bytes) = 0;
  virtual void OnPong(std::function<void(std::string_view)> fn) = 0;
  virtual void Abort() = 0;
  virtual void Reset() = 0;
};

namespace {

constexpr size_t kDefaultReadLimit = size_t{64} << 20;

std::string CloseText(const CloseStatus& st) {
  if (st.reason.empty()) return fmt::format("websocket: close {}", st.code);
  return fmt::format("websocket: close {}: {}", st.code, st.reason);
}

// One WebSocket over a plain or TLS stream. Every stream operation runs on
// the connection's own I/O thread, so one read, one write, a ping and a
// close may be in flight together as Beast allows; the public calls post
// an operation there and wait for it.
// The TLS client context of every dial, one checking the peer against the
// system's certificate authorities and one for dials whose caller checks
// the certificate itself. Loading the authorities reads and parses the
// whole bundle (some 50 ms of CPU, several times that under the
// sanitizers), which each dial paid before; a context's store is shared
// safely between connections. Made at the first dial that needs it, and
// again when the authorities' place (SSL_CERT_FILE, SSL_CERT_DIR) has
// changed; one that cannot be made (no libssl) throws, and is tried again
// next time.
std::shared_ptr<asio::ssl::context> streamContext(bool verify) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<asio::ssl::context>> made;
  std::string key = "-";
  if (verify) {
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    key = fmt::format("+{}\n{}", file != nullptr ? file : "", dir != nullptr ? dir : "");
  }
  std::lock_guard lock(mu);
  auto& c = made[key];
  if (!c) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    if (verify) {
      ctx->set_default_verify_paths();
      ctx->set_verify_mode(asio::ssl::verify_peer);
    } else {
      ctx->set_verify_mode(asio::ssl::verify_none);
    }
    c = std::move(ctx);
  }
  return c;
}

template <bool kTLS>
class StreamImpl : public WebSocket::Impl {
 public:
  using Next = std::conditional_t<kTLS, beast::ssl_stream<tcp::socket>, tcp::socket>;

  // `verify`: the peer is checked against the system's authorities (TLS
  // only; otherwise the caller checks the certificate).
  explicit StreamImpl(bool verify = true) : work_(asio::make_work_guard(ioc_)) {
    if constexpr (kTLS) {
      ssl_ = streamContext(verify);
      ws_ = std::make_unique<websocket::stream<Next>>(ioc_, *ssl_);
    } else {
      ws_ = std::make_unique<websocket::stream<Next>>(ioc_);
    }
    ws_->read_message_max(kDefaultReadLimit);
    ws_->set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      std::function<void(std::string_view)> fn;
      {
        std::lock_guard lock(mu_);
        fn = on_pong_;
      }
      if (fn) fn(std::string_view(payload.data(), payload.size()));
    });
  }

  ~StreamImpl() override {
    asio::post(ioc_, [this] {
      beast::error_code ec;
      beast::get_lowest_layer(*ws_).close(ec);
      // The timer of a close or handshake that was abandoned would keep the
      // I/O thread (and so this destructor) waiting for its 30 s.
      ioc_.stop();
    });
    work_.reset();
    if (runner_.joinable()) runner_.join();
  }

  void Start() {
    runner_ = std::thread([this] {
      for (;;) {
        try {
          ioc_.run();
          return;
        } catch (...) {
          // A completion handler threw; keep serving the others.
        }
      }
    });
  }

  websocket::stream<Next>& ws() { return *ws_; }
  tcp::socket& Socket() { return beast::get_lowest_layer(*ws_); }
  asio::ssl::context* SSL() { return ssl_.get(); }
  asio::io_context& Io() { return ioc_; }

  // Runs `start` on the I/O thread and waits for the error code it reports.
  beast::error_code RunOp(const std::function<void(std::function<void(beast::error_code)>)>& start) {
    std::promise<beast::error_code> p;
    auto f = p.get_future();
    asio::post(ioc_, [&] { start([&p](beast::error_code ec) { p.set_value(ec); }); });
    return f.get();
  }

  // Closes the socket from the I/O thread: pending operations fail.
  void Abort() override {
    asio::post(ioc_, [this] {
      beast::error_code ec;
      beast::get_lowest_layer(*ws_).close(ec);
    });
  }

  void Reset() override {
    asio::post(ioc_, [this] {
      beast::error_code ec;
      auto& sock = beast::get_lowest_layer(*ws_);
      sock.set_option(asio::socket_base::linger(true, 0), ec);
      sock.close(ec);
    });
  }

  Result<Message> Read(std::optional<std::chrono::milliseconds> limit) override {
    Message msg;
    std::optional<CloseStatus> peer;
    // The deadline's timer lives on the I/O thread beside the read; when it
    // fires first it closes the socket, which ends the read.
    auto timed_out = std::make_shared<bool>(false);
    auto timer = std::make_shared<asio::steady_timer>(ioc_);
    auto finished = std::make_shared<bool>(false);
    beast::error_code ec = RunOp([&](auto done) {
      if (limit) {
        timer->expires_after(*limit);
        timer->async_wait([this, timed_out, finished](beast::error_code e) {
          if (e || *finished) return;
          *timed_out = true;
          beast::error_code ignored;
          beast::get_lowest_layer(*ws_).close(ignored);
        });
      }
      ws_->async_read(buffer_, [this, &msg, &peer, done, timer, finished](beast::error_code e, size_t) {
        *finished = true;
        timer->cancel();
        if (!e) {
          msg.binary = ws_->got_binary();
          msg.data = beast::buffers_to_string(buffer_.data());
          buffer_.consume(buffer_.size());
        } else if (e == websocket::error::closed) {
          const auto& r = ws_->reason();
          peer = CloseStatus{static_cast<int>(r.code), std::string(r.reason.data(), r.reason.size())};
        }
        done(e);
      });
    });
    if (!ec) return msg;
    if (*timed_out) {
      buffer_.consume(buffer_.size());
      return Fail(qvl::Error("websocket: read timed out", ErrTimeout));
    }
    if (peer) {
      std::lock_guard lock(mu_);
      peer_close_ = peer;
    }
    std::lock_guard lock(mu_);
    if (peer_close_) return Fail(qvl::Error(CloseText(*peer_close_), ErrClosed));
    if (local_closed_) return Fail(qvl::Error("websocket: use of closed connection", ErrClosed));
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
      return Fail(qvl::Error("websocket: read limit exceeded", ErrTooLarge));
    }
    if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      return Fail(qvl::Error(fmt::format("websocket: {}", ec.message()), ErrEOF));
    }
    return Fail(qvl::Error(fmt::format("websocket: {}", ec.message())));
  }

  Result<> Write(std::string_view data, bool binary) override {
    std::lock_guard wlock(write_mu_);
    beast::error_code ec = RunOp([&](auto done) {
      ws_->binary(binary);
      ws_->async_write(asio::buffer(data.data(), data.size()), [done](beast::error_code e, size_t) { done(e); });
    });
    if (ec) return Fail(WriteError(ec));
    return Ok();
  }

  Result<> Ping(std::string_view payload) override {
    std::lock_guard plock(ping_mu_);
    websocket::ping_data pd(payload.substr(0, 125).data(), std::min<size_t>(payload.size(), 125));
    beast::error_code ec = RunOp([&](auto done) { ws_->async_ping(pd, [done](beast::error_code e) { done(e); }); });
    if (ec) return Fail(WriteError(ec));
    return Ok();
  }

  Result<> Close(int code, std::string_view reason) override {
    {
      std::lock_guard lock(mu_);
      if (local_closed_) return Ok();
      local_closed_ = true;
    }
    std::lock_guard wlock(write_mu_);
    websocket::close_reason cr(static_cast<websocket::close_code>(code),
                               beast::string_view(reason.data(), std::min<size_t>(reason.size(), 123)));
    beast::error_code ec = RunOp([&](auto done) {
      if (!ws_->is_open()) return done(beast::error_code(websocket::error::closed));
      ws_->async_close(cr, [done](beast::error_code e) { done(e); });
    });
    if (ec && ec != websocket::error::closed && ec != asio::error::operation_aborted) {
      Abort();
      return Fail(qvl::Error(fmt::format("websocket: close: {}", ec.message())));
    }
    return Ok();
  }

  std::optional<CloseStatus> PeerClose() const override {
    std::lock_guard lock(mu_);
    return peer_close_;
  }

  void SetReadLimit(size_t bytes) override {
    RunOp([&](auto done) {
      ws_->read_message_max(bytes);
      done({});
    });
  }

  void OnPong(std::function<void(std::string_view)> fn) override {
    std::lock_guard lock(mu_);
    on_pong_ = std::move(fn);
  }

 private:
  qvl::Error WriteError(beast::error_code ec) {
    std::lock_guard lock(mu_);
    if (peer_close_ || local_closed_ || ec == websocket::error::closed) {
      return qvl::Error("websocket: close sent", ErrClosed);
    }
    return qvl::Error(fmt::format("websocket: write: {}", ec.message()), ErrEOF);
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<asio::ssl::context> ssl_;
  std::unique_ptr<websocket::stream<Next>> ws_;
  beast::flat_buffer buffer_;
  std::thread runner_;
  std::mutex write_mu_;
  std::mutex ping_mu_;
  mutable std::mutex mu_;
  std::optional<CloseStatus> peer_close_;
  bool local_closed_ = false;
  std::function<void(std::string_view)> on_pong_;
};

}  // namespace

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;
Result<Message> WebSocket::Read() { return impl_->Read(std::nullopt); }
Result<Message> WebSocket::Read(std::chrono::milliseconds limit) { return impl_->Read(limit); }
Result<> WebSocket::Write(std::string_view data, bool binary) { return impl_->Write(data, binary); }
Result<> WebSocket::Ping(std::string_view payload) { return impl_->Ping(payload); }
Result<> WebSocket::Close(int code, std::string_view reason) { return impl_->Close(code, reason); }
std::optional<CloseStatus> WebSocket::PeerClose() const { return impl_->PeerClose(); }
void WebSocket::SetReadLimit(size_t bytes) { impl_->SetReadLimit(bytes); }
void WebSocket::OnPong(std::function<void(std::string_view)> fn) { impl_->OnPong(std::move(fn)); }
void WebSocket::Drop() { impl_->Abort(); }
void WebSocket::Reset() { impl_->Reset(); }

namespace {

// Whether a failed client handshake failed because the server answered
// with `status` instead of switching protocols. The handshake presets its
// response to 500 before anything is read and keeps that when the
// connection ends or resets before an answer arrives, so the status alone
// would turn a dropped connection into a refusal with an empty body.
bool answeredOtherThanUpgrade(const beast::error_code& ec, unsigned status) {
  return ec == websocket::error::upgrade_declined && status != 0 && status != 101;
}

// Checks the upgrade request and takes its connection from the server; a
// request that is not a valid upgrade is answered 400.
Result<TakenConnection> takeUpgrade(ResponseWriter& w, Request& r) {
  auto refuse = [&](std::string_view why) {
    if (!w.HeaderWritten()) Error(w, StatusText(400), 400);
    return Fail(qvl::Error(fmt::format("websocket: the client is not using the websocket protocol: {}", why),
                           ErrInvalid));
  };
  if (r.Method() != "GET") return refuse("request method is not GET");
  if (!HeaderHasToken(r.Header().Get("Connection"), "upgrade")) return refuse("'upgrade' token not found in 'Connection' header");
  if (!HeaderHasToken(r.Header().Get("Upgrade"), "websocket")) return refuse("'websocket' token not found in 'Upgrade' header");
  if (r.Header().Get("Sec-WebSocket-Version") != "13") {
    w.Header().Set("Sec-WebSocket-Version", "13");
    return refuse("unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  if (r.Header().Get("Sec-WebSocket-Key").empty()) return refuse("'Sec-WebSocket-Key' header is missing or blank");

  auto taken = w.TakeOver();
  if (!taken) return Fail(Wrap(taken.error(), "websocket"));
  if (!taken->Buffered().empty()) {
    return Fail(qvl::Error("websocket: client sent data before the handshake completed", ErrInvalid));
  }
  return taken;
}

// Moves the taken connection into `sock`.
Result<> assignTaken(tcp::socket& sock, TakenConnection& taken) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(taken.Fd(), reinterpret_cast<sockaddr*>(&ss), &len);
  beast::error_code ec;
  sock.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), taken.Fd(), ec);
  if (ec) return Fail(qvl::Error(fmt::format("websocket: {}", ec.message())));
  (void)taken.Release();
  return Ok();
}

// Answers the upgrade of `r` on `ws`.
Result<> answerUpgrade(websocket::stream<tcp::socket>& ws, Request& r) {
  beast::http::request<beast::http::empty_body> req;
  req.method_string(r.Method());
  req.target(r.RequestURI());
  req.version(11);
  req.set(beast::http::field::host, r.Host());
  for (const auto& [key, values] : r.Header()) {
    for (const auto& v : values) req.insert(key, v);
  }
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.erase(beast::http::field::server); }));
  // A message goes out in frames of up to 64 KiB. Left at its default, a
  // message goes as frames of 4 KiB, each written on its own: a terminal's
  // output in bulk then costs a system call per 4 KiB. One frame for a
  // whole message of megabytes is no better: a peer that refuses it as too
  // big at its header closes with most of it unread, and the writer loses
  // the peer's close to the reset that follows.
  ws.auto_fragment(true);
  ws.write_buffer_bytes(64 << 10);
  beast::error_code ec;
  ws.accept(req, ec);
  if (ec) return Fail(qvl::Error(fmt::format("websocket: handshake: {}", ec.message()), ErrInvalid));
  return Ok();
}

}  // namespace

Result<std::unique_ptr<WebSocket>> AcceptWebSocket(ResponseWriter& w, Request& r) {
  auto taken = takeUpgrade(w, r);
  if (!taken) return Fail(taken.error());
  auto impl = std::make_unique<StreamImpl<false>>();
  if (auto a = assignTaken(impl->Socket(), *taken); !a) return Fail(a.error());
  if (auto a = answerUpgrade(impl->ws(), r); !a) return Fail(a.error());
  impl->Start();
  return std::make_unique<WebSocket>(std::move(impl));
}

// ---- the event loop ----

namespace {

constexpr auto kLoopCloseWait = std::chrono::seconds(2);

// The one loop every LoopWebSocket waits in; it lives as long as the
// process.
asio::io_context& loopContext() {
  // The guard keeps run() serving while nothing is waiting. Both live as
  // long as the process, in one object the process keeps reaching, so the
  // leak checker never counts either as lost.
  struct Loop {
    asio::io_context ctx{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(ctx)};
  };
  static Loop* loop = [] {
    auto* l = new Loop();
    std::thread([l] {
      for (;;) {
        try {
          l->ctx.run();
          return;
        } catch (...) {
          // A completion handler threw; keep serving the others.
        }
      }
    }).detach();
    return l;
  }();
  return loop->ctx;
}

#ifdef __linux__
// The kernel's TCP_INFO up to the bytes the peer has acknowledged: the C
// library's copy of the struct stops before them. The kernel only ever
// adds fields at the end, and says how much it filled.
struct KernelTcpInfo {
  tcp_info head;
  uint64_t pacing_rate;
  uint64_t max_pacing_rate;
  uint64_t bytes_acked;
};
static_assert(offsetof(KernelTcpInfo, bytes_acked) == 120);
#endif

// What the system holds for the peer of `fd` (sent and not acknowledged,
// or not sent yet), and how much the peer has acknowledged in all; nullopt
// where the system does not tell.
std::optional<std::pair<int64_t, uint64_t>> peerBacklog(int fd) {
#ifdef __linux__
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return std::nullopt;
  KernelTcpInfo ti{};
  socklen_t n = sizeof ti;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &n) != 0 || n < sizeof ti) return std::nullopt;
  return std::make_pair(static_cast<int64_t>(queued), ti.bytes_acked);
#else
  (void)fd;
  return std::nullopt;
#endif
}

int64_t unixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

qvl::Error readError(beast::error_code ec, const std::optional<CloseStatus>& peer, bool local_closed) {
  if (peer) return qvl::Error(CloseText(*peer), ErrClosed);
  if (local_closed) return qvl::Error("websocket: use of closed connection", ErrClosed);
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
    return qvl::Error("websocket: read limit exceeded", ErrTooLarge);
  }
  return qvl::Error(fmt::format("websocket: {}", ec.message()), ErrEOF);
}

}  // namespace

// Everything here is touched on the loop's thread only; the public calls
// post there.
struct LoopWebSocket::Impl : std::enable_shared_from_this<LoopWebSocket::Impl> {
  explicit Impl(asio::io_context& io) : ws(io), close_timer(io) {}

  struct Out {
    enum class Kind { kData, kPing, kClose } kind = Kind::kData;
    std::shared_ptr<const std::string> data{};
    bool binary = false;
    std::function<void(Result<>)> done{};
    int code = 0;
    std::string reason{};
  };

  void read() {
    if (read_ended || reading) return;
    reading = true;
    ws.async_read(buf, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->reading = false;
      if (ec) {
        self->endRead(ec);
        return;
      }
      // A message that was already here when the connection was dropped
      // completes this read without touching the socket: it is not handed
      // on, and reading ends now, as the drop counted on this read to end
      // it and whoever dropped the connection will not ask for another.
      if (self->sock_closed) {
        self->endRead(asio::error::operation_aborted);
        return;
      }
      Message m{self->ws.got_binary(), beast::buffers_to_string(self->buf.data())};
      self->buf.consume(self->buf.size());
      // A big message does not leave its buffer behind for the idle
      // connection.
      if (self->buf.capacity() > 65536) self->buf.shrink_to_fit();
      if (self->h.message) self->h.message(std::move(m));
    });
  }

  void endRead(beast::error_code ec) {
    read_ended = true;
    std::optional<CloseStatus> peer;
    if (ec == websocket::error::closed) {
      const auto& r = ws.reason();
      peer = CloseStatus{static_cast<int>(r.code), std::string(r.reason.data(), r.reason.size())};
    }
    const qvl::Error err = readError(ec, peer, close_queued);
    Handlers gone = std::move(h);
    h = Handlers{};
    if (!close_queued) closeSocket(false);
    if (gone.ended) gone.ended(err);
  }

  void queue(Out o) {
    if (sock_closed) {
      if (o.done) {
        asio::post(ws.get_executor(), [done = std::move(o.done)] {
          done(Fail(qvl::Error("websocket: use of closed connection", ErrClosed)));
        });
      }
      return;
    }
    out.push_back(std::move(o));
    pumpOut();
  }

  void pumpOut() {
    if (writing || out.empty()) return;
    Out o = std::move(out.front());
    out.pop_front();
    writing = true;
    auto self = shared_from_this();
    switch (o.kind) {
      case Out::Kind::kData: {
        ws.binary(o.binary);
        auto data = o.data;
        ws.async_write(asio::buffer(data->data(), data->size()),
                       [self, o = std::move(o)](beast::error_code ec, size_t) mutable {
                         self->writing = false;
                         if (o.done) {
                           if (ec) {
                             o.done(Fail(self->writeError(ec)));
                           } else {
                             o.done(Ok());
                           }
                         }
                         self->pumpOut();
                       });
        break;
      }
      case Out::Kind::kPing:
        ws.async_ping({}, [self](beast::error_code) {
          self->writing = false;
          self->pumpOut();
        });
        break;
      case Out::Kind::kClose: {
        close_timer.expires_after(kLoopCloseWait);
        // A peer that has not answered the close by then may not be
        // reading at all: what the system still holds for it goes too, or
        // the socket would linger, full, with the peer never told.
        close_timer.async_wait([self](beast::error_code ec) {
          if (!ec) self->drop(true);
        });
        websocket::close_reason cr(static_cast<websocket::close_code>(o.code),
                                   beast::string_view(o.reason.data(), std::min<size_t>(o.reason.size(), 123)));
        if (!ws.is_open()) {
          writing = false;
          close_timer.cancel();
          drop(false);
          break;
        }
        ws.async_close(cr, [self](beast::error_code) {
          self->writing = false;
          self->close_timer.cancel();
          self->drop(false);
          self->pumpOut();
        });
        break;
      }
    }
  }

  qvl::Error writeError(beast::error_code ec) const {
    if (read_ended || close_queued || ec == websocket::error::closed) {
      return qvl::Error("websocket: close sent", ErrClosed);
    }
    return qvl::Error(fmt::format("websocket: write: {}", ec.message()), ErrEOF);
  }

  // Notes whether the peer takes what the system holds for it (see
  // LoopWebSocket::StalledSinceMs).
  void look() {
    if (sock_closed) {
      stalled_since.store(0);
      return;
    }
    auto backlog = peerBacklog(beast::get_lowest_layer(ws).native_handle());
    if (!backlog || backlog->first <= 0 || backlog->second != acked) {
      if (backlog) acked = backlog->second;
      stalled_since.store(0);
      return;
    }
    if (stalled_since.load() == 0) stalled_since.store(unixMs());
  }

  // Closes the socket from this side. Reading ends with it: a read under
  // way fails and ends it, and when none is (the last message is still
  // with its handler, which has not asked for the next) it ends here, as
  // nothing else would end it and `ended` is owed once.
  void drop(bool reset) {
    closeSocket(reset);
    if (!reading && !read_ended && h.ended) endRead(asio::error::operation_aborted);
  }

  void closeSocket(bool reset) {
    sock_closed = true;
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws);
    if (reset) sock.set_option(asio::socket_base::linger(true, 0), ec);
    sock.close(ec);
  }

  websocket::stream<tcp::socket> ws;
  asio::steady_timer close_timer;
  beast::flat_buffer buf;
  Handlers h;
  std::deque<Out> out;
  bool reading = false;
  bool read_ended = false;
  bool writing = false;
  bool close_queued = false;
  bool sock_closed = false;
  // What the peer had acknowledged at the last look.
  uint64_t acked = 0;
  // Read from any thread.
  std::atomic<int64_t> stalled_since{0};
};

// ---- watched descriptors ----

namespace {
constexpr auto kWatchSweep = std::chrono::milliseconds(250);
}  // namespace

// Touched on the loop's thread only, as LoopWebSocket::Impl.
struct LoopWatch::Impl : std::enable_shared_from_this<LoopWatch::Impl> {
  Impl(asio::io_context& io, int fd, std::function<bool()> f) : sd(io, fd), sweep_timer(io), ready(std::move(f)) {}

  // A look every kWatchSweep besides: a descriptor whose change the loop
  // missed still gets read within it.
  void sweep() {
    if (stopped) return;
    sweep_timer.expires_after(kWatchSweep);
    sweep_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->stopped) return;
      try {
        (void)self->ready();
      } catch (...) {
      }
      self->sweep();
    });
  }

  // The loop hears of a descriptor's readiness once per change: what is
  // left after a call is taken up by posting the next call, not by
  // waiting for a change that may not come.
  void arm() {
    if (stopped) return;
    sd.async_wait(asio::posix::stream_descriptor::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->fire();
    });
  }

  void fire() {
    if (stopped) return;
    bool more = false;
    try {
      more = ready();
    } catch (...) {
      // A call that threw leaves the watch standing: what it left unread
      // shows when the watch is armed again.
    }
    if (more) {
      asio::post(sd.get_executor(), [self = shared_from_this()] { self->fire(); });
    } else {
      arm();
    }
  }

  void stop() {
    if (stopped) return;
    stopped = true;
    beast::error_code ec;
    sd.cancel(ec);
    sweep_timer.cancel();
    // The descriptor is the caller's: it leaves the loop without being
    // closed.
    (void)sd.release();
    ready = nullptr;
  }

  asio::posix::stream_descriptor sd;
  asio::steady_timer sweep_timer;
  std::function<bool()> ready;
  bool stopped = false;
};

LoopWatch::LoopWatch(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopWatch::~LoopWatch() {
  auto& io = loopContext();
  if (io.get_executor().running_in_this_thread()) {
    impl_->stop();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  asio::post(io, [impl = impl_, done] {
    impl->stop();
    done->set_value();
  });
  // The loop answers at once unless the machine is badly stalled.
  (void)fut.wait_for(std::chrono::seconds(30));
}

Result<std::unique_ptr<LoopWatch>> WatchInLoop(int fd, std::function<bool()> ready) {
  if (fd < 0 || !ready) return Fail(qvl::Error("loop watch: no descriptor", ErrInvalid));
  std::shared_ptr<LoopWatch::Impl> impl;
  try {
    impl = std::make_shared<LoopWatch::Impl>(loopContext(), fd, std::move(ready));
  } catch (const std::exception& e) {
    return Fail(qvl::Error(fmt::format("loop watch: {}", e.what())));
  }
  asio::post(loopContext(), [impl] {
    impl->fire();
    impl->sweep();
  });
  return std::make_unique<LoopWatch>(std::move(impl));
}

LoopWebSocket::LoopWebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopWebSocket::~LoopWebSocket() {
  // A close on its way finishes on its own (bounded by its timer).
  asio::post(impl_->ws.get_executor(), [impl = impl_] {
    if (!impl->close_queued) impl->drop(false);
  });
}

void LoopWebSocket::Start(Handlers h) {
  asio::post(impl_->ws.get_executor(), [impl = impl_, h = std::move(h)]() mutable {
    impl->h = std::move(h);
    impl->read();
  });
}

void LoopWebSocket::Resume() {
  asio::post(impl_->ws.get_executor(), [impl = impl_] { impl->read(); });
}

void LoopWebSocket::Send(std::shared_ptr<const std::string> data, bool binary, std::function<void(Result<>)> done) {
  // On the loop's own thread (output read in the loop) the send starts at
  // once, not after another turn of the loop; `done` still comes later,
  // as every completion does.
  asio::dispatch(impl_->ws.get_executor(), [impl = impl_, data = std::move(data), binary, done = std::move(done)]() mutable {
    impl->queue(Impl::Out{.kind = Impl::Out::Kind::kData, .data = std::move(data), .binary = binary, .done = std::move(done)});
  });
}

void LoopWebSocket::Ping() {
  asio::post(impl_->ws.get_executor(), [impl = impl_] { impl->queue(Impl::Out{.kind = Impl::Out::Kind::kPing}); });
}

void LoopWebSocket::Close(int code, std::string_view reason) {
  asio::post(impl_->ws.get_executor(), [impl = impl_, code, reason = std::string(reason)]() mutable {
    if (impl->close_queued) return;
    impl->close_queued = true;
    impl->queue(Impl::Out{.kind = Impl::Out::Kind::kClose, .code = code, .reason = std::move(reason)});
  });
}

void LoopWebSocket::Drop() {
  asio::post(impl_->ws.get_executor(), [impl = impl_] { impl->drop(false); });
}

void LoopWebSocket::Reset() {
  asio::post(impl_->ws.get_executor(), [impl = impl_] { impl->drop(true); });
}

int64_t LoopWebSocket::StalledSinceMs() {
  asio::post(impl_->ws.get_executor(), [impl = impl_] { impl->look(); });
  return impl_->stalled_since.load();
}

Result<std::shared_ptr<LoopWebSocket>> AcceptLoopWebSocket(ResponseWriter& w, Request& r, size_t read_limit) {
  auto taken = takeUpgrade(w, r);
  if (!taken) return Fail(taken.error());
  auto impl = std::make_shared<LoopWebSocket::Impl>(loopContext());
  if (auto a = assignTaken(beast::get_lowest_layer(impl->ws), *taken); !a) return Fail(a.error());
  // The handshake runs on the calling thread; the loop sees the
  // connection only once it is answered.
  if (auto a = answerUpgrade(impl->ws, r); !a) return Fail(a.error());
  impl->ws.read_message_max(read_limit);
  impl->ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
  impl->ws.control_callback([raw = impl.get()](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong && raw->h.pong) raw->h.pong();
  });
  return std::make_shared<LoopWebSocket>(std::move(impl));
}

namespace {

constexpr auto kLoopDialLimit = std::chrono::seconds(30);

// One dial in the loop: every member is touched on the loop's thread only.
struct LoopDial : std::enable_shared_from_this<LoopDial> {
  LoopDial(asio::io_context& io, std::string shown)
      : impl(std::make_shared<LoopWebSocket::Impl>(io)), timer(io), url(std::move(shown)) {}

  std::shared_ptr<LoopWebSocket::Impl> impl;
  asio::steady_timer timer;
  std::string url;  // without its query, for messages
  std::vector<tcp::endpoint> endpoints{};
  size_t next = 0;
  std::string host_header{};
  std::string target{};
  Header header{};
  size_t read_limit = 0;
  LoopDialDone done{};
  websocket::response_type resp{};
  Registration on_done{};
  beast::error_code last = asio::error::host_not_found;
  // Why the dial was stopped from outside, when it was.
  std::optional<std::string> stopped{};
  bool finished = false;

  void fail(std::string_view why, DialRefusal refusal = {}) {
    const bool refused = refusal.status != 0;
    std::string msg = refused ? fmt::format("websocket: dial {}: bad handshake: status {}", url, refusal.status)
                              : fmt::format("websocket: dial {}: {}", url, why);
    finish(Fail(refused ? qvl::Error(std::move(msg), ErrRefused) : qvl::Error(std::move(msg))), std::move(refusal));
  }

  void finish(Result<std::shared_ptr<LoopWebSocket>> r, DialRefusal refusal) {
    if (finished) return;
    finished = true;
    timer.cancel();
    if (!r) impl->closeSocket(false);
    (void)on_done.Cancel();
    LoopDialDone d = std::move(done);
    done = nullptr;
    d(std::move(r), std::move(refusal));
  }

  // Ends the dial at once: what is in flight fails and reports `why`.
  void stop(std::string why) {
    if (finished) return;
    stopped = std::move(why);
    beast::error_code ec;
    beast::get_lowest_layer(impl->ws).close(ec);
  }

  void connect() {
    if (finished) return;
    if (stopped) return fail(*stopped);
    if (next >= endpoints.size()) return fail(last.message());
    const tcp::endpoint ep = endpoints[next++];
    auto& sock = beast::get_lowest_layer(impl->ws);
    beast::error_code ec;
    sock.close(ec);
    // Asio opens a socket without close-on-exec: this one is opened here
    // with it, so no image the process execs holds the connection.
    const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = beast::error_code(errno, boost::system::system_category());
      return connect();
    }
    sock.assign(ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      last = ec;
      return connect();
    }
    sock.async_connect(ep, [self = shared_from_this()](beast::error_code e) {
      if (e) {
        self->last = e;
        return self->connect();
      }
      self->handshake();
    });
  }

  void handshake() {
    if (finished) return;
    if (stopped) return fail(*stopped);
    beast::error_code ec;
    beast::get_lowest_layer(impl->ws).set_option(tcp::no_delay(true), ec);
    impl->ws.set_option(websocket::stream_base::decorator([extra = header](websocket::request_type& req) {
      for (const auto& [key, values] : extra) {
        req.erase(key);
        for (const auto& v : values) req.insert(key, v);
      }
    }));
    impl->ws.async_handshake(resp, host_header, target, [self = shared_from_this()](beast::error_code e) {
      if (self->finished) return;
      if (self->stopped) return self->fail(*self->stopped);
      if (e) {
        const unsigned status = self->resp.result_int();
        if (answeredOtherThanUpgrade(e, status)) {
          return self->fail("", DialRefusal{.status = static_cast<int>(status),
                                            .body = self->resp.body().substr(0, kRefusalBodyLimit)});
        }
        return self->fail(e.message());
      }
      auto& ws = self->impl->ws;
      ws.read_message_max(self->read_limit);
      ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
      ws.control_callback([raw = self->impl.get()](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong && raw->h.pong) raw->h.pong();
      });
      self->finish(std::make_shared<LoopWebSocket>(self->impl), {});
    });
  }
};

}  // namespace

void DialLoopWebSocket(const qvl::Context& ctx, std::string url, Header header, size_t read_limit,
                       LoopDialDone done) {
  asio::io_context& io = loopContext();
  const std::string shown = url.substr(0, url.find('?'));
  auto later = [&io, done](qvl::Error err) {
    asio::post(io, [done, err = std::move(err)] { done(Fail(err), DialRefusal{}); });
  };
  if (auto ok = CheckOutgoing("GET", url, header); !ok) {
    return later(qvl::Error(fmt::format("websocket: {}", ok.error().Message()), ErrInvalid));
  }
  std::string_view rest = url;
  if (!rest.starts_with("ws://")) {
    return later(qvl::Error(fmt::format("websocket: bad scheme in {}", shown), ErrInvalid));
  }
  rest.remove_prefix(5);
  const size_t slash = rest.find_first_of("/?");
  const std::string authority(rest.substr(0, slash));
  std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (target.front() == '?') target = "/" + target;
  std::string host = authority;
  std::string port = "80";
  if (const size_t colon = authority.rfind(':');
      colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return later(qvl::Error("websocket: missing host in url", ErrInvalid));
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);

  auto dial = std::make_shared<LoopDial>(io, shown);
  // The addresses are looked up here: a literal at once, a name (the
  // local runner's is "localhost" at most) through the system's resolver.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(bare.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return later(qvl::Error(fmt::format("websocket: dial {}: {}", shown, gai_strerror(rc))));
  }
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    tcp::endpoint ep;
    if (ai->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.resize(ai->ai_addrlen);
    dial->endpoints.push_back(ep);
  }
  freeaddrinfo(res);
  dial->host_header = port == "80" ? host : host + ":" + port;
  dial->target = std::move(target);
  dial->header = std::move(header);
  dial->read_limit = read_limit;
  dial->done = std::move(done);
  std::weak_ptr<LoopDial> weak = dial;
  dial->on_done = ctx.OnDone([&io, weak] {
    asio::post(io, [weak] {
      if (auto d = weak.lock()) d->stop(std::string(qvl::ErrCanceled.message));
    });
  });
  asio::post(io, [dial] {
    dial->timer.expires_after(kLoopDialLimit);
    dial->timer.async_wait([weak = std::weak_ptr<LoopDial>(dial)](beast::error_code ec) {
      if (ec) return;
      if (auto d = weak.lock()) d->stop("i/o timeout");
    });
    if (dial->stopped) return dial->fail(*dial->stopped);
    dial->connect();
  });
}

namespace {

template <bool kTLS>
Result<std::unique_ptr<WebSocket>> Dial(const qvl::Context& ctx, const std::string& url, const std::string& host,
                                        const std::string& port, const std::string& target, const Header& header,
                                        DialRefusal* refusal, const CertCheck& check_cert,
                                        const std::string& unix_socket) {
  auto fail = [&](std::string_view what) {
    return Fail(qvl::Error(fmt::format("websocket: dial {}: {}", url.substr(0, url.find('?')), what)));
  };
  // The TLS context throws when libssl cannot be opened or set up (it is
  // opened on first use, tls_loader.cpp): a failed dial, not an end.
  std::unique_ptr<StreamImpl<kTLS>> impl;
  try {
    impl = std::make_unique<StreamImpl<kTLS>>(!check_cert);
  } catch (const std::exception& e) {
    return fail(fmt::format("TLS is not available: {}", e.what()));
  }
  impl->Start();
  auto* raw = impl.get();
  auto reg = ctx.OnDone([raw] { raw->Abort(); });

  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
  beast::error_code ec = asio::error::host_not_found;
  if (!unix_socket.empty()) {
    // A unix socket's connect completes at once or not at all; the stream
    // above it reads and writes it as it would a TCP connection.
    sockaddr_un addr{};
    if (unix_socket.size() >= sizeof addr.sun_path) return fail("the socket path is too long");
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, unix_socket.data(), unix_socket.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::strerror(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      const int e = errno;
      ::close(fd);
      return fail(std::strerror(e));
    }
    beast::error_code e;
    impl->Socket().assign(tcp::v4(), fd, e);
    if (e) {
      ::close(fd);
      return fail(e.message());
    }
    ec = {};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (unix_socket.empty()) {
    if (int rc = getaddrinfo(bare.c_str(), port.c_str(), &hints, &res); rc != 0) return fail(gai_strerror(rc));
  }
  for (addrinfo* ai = res; ai != nullptr && !ctx.Done(); ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    tcp::endpoint ep;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ec = impl->RunOp([&](auto done) {
      beast::error_code e;
      impl->Socket().close(e);
      impl->Socket().assign(ai->ai_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, e);
      if (e) {
        ::close(fd);
        return done(e);
      }
      impl->Socket().async_connect(ep, [done](beast::error_code err) { done(err); });
    });
    if (!ec) break;
  }
  freeaddrinfo(res);
  if (ctx.Done()) return fail(ctx.Err()->Message());
  if (ec) return fail(ec.message());
  {
    beast::error_code e;
    impl->Socket().set_option(tcp::no_delay(true), e);
  }

  std::string host_header = host;
  bool default_port = (kTLS && port == "443") || (!kTLS && port == "80");
  if (!default_port) host_header += ":" + port;
  if constexpr (kTLS) {
    auto& tls = impl->ws().next_layer();
    if (check_cert) {
      // The caller's check stands in for the chain and the name; it runs
      // on the certificate once the handshake is done.
      tls.set_verify_mode(asio::ssl::verify_none);
    } else {
      if (!SSL_set_tlsext_host_name(tls.native_handle(), bare.c_str())) {
        return fail("cannot set the TLS server name");
      }
      tls.set_verify_callback(asio::ssl::host_name_verification(bare));
    }
    ec = impl->RunOp([&](auto done) {
      tls.async_handshake(asio::ssl::stream_base::client, [done](beast::error_code e) { done(e); });
    });
    if (ec) return fail(ctx.Done() ? ctx.Err()->Message() : "tls: " + ec.message());
    if (check_cert) {
      std::string der;
      if (X509* peer = SSL_get1_peer_certificate(tls.native_handle())) {
        const int n = i2d_X509(peer, nullptr);
        if (n > 0) {
          der.resize(static_cast<size_t>(n));
          auto* out = reinterpret_cast<unsigned char*>(der.data());
          if (i2d_X509(peer, &out) != n) der.clear();
        }
        X509_free(peer);
      }
      if (der.empty() || !check_cert(der)) {
        return Fail(qvl::Error(
            fmt::format("websocket: dial {}: {}", url.substr(0, url.find('?')), ErrCertRefused.message),
            ErrCertRefused));
      }
    }
  }
  Header extra = header;
  impl->ws().set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
    for (const auto& [key, values] : extra) {
      req.erase(key);
      for (const auto& v : values) req.insert(key, v);
    }
  }));
  websocket::response_type resp;
  ec = impl->RunOp([&](auto done) {
    impl->ws().async_handshake(resp, host_header, target, [done](beast::error_code e) { done(e); });
  });
  if (ec) {
    if (ctx.Done()) return fail(ctx.Err()->Message());
    if (answeredOtherThanUpgrade(ec, resp.result_int())) {
      if (refusal != nullptr) {
        refusal->status = static_cast<int>(resp.result_int());
        refusal->body = resp.body().substr(0, kRefusalBodyLimit);
      }
      return Fail(qvl::Error(fmt::format("websocket: dial {}: bad handshake: status {}", url.substr(0, url.find('?')),
                                         resp.result_int()),
                             ErrRefused));
    }
    return fail(ec.message());
  }
  reg.Cancel();
  return std::make_unique<WebSocket>(std::move(impl));
}

}  // namespace

Result<std::unique_ptr<WebSocket>> DialWebSocket(const qvl::Context& ctx, std::string url, Header header) {
  return DialWebSocket(ctx, std::move(url), std::move(header), nullptr);
}

Result<std::unique_ptr<WebSocket>> DialWebSocket(const qvl::Context& ctx, std::string url, Header header,
                                                 DialRefusal* refusal) {
  return DialWebSocket(ctx, std::move(url), DialOptions{.header = std::move(header), .refusal = refusal});
}

Result<std::unique_ptr<WebSocket>> DialWebSocket(const qvl::Context& ctx, std::string url, const DialOptions& opts) {
  const Header& header = opts.header;
  DialRefusal* refusal = opts.refusal;
  // The handshake writes the address's path and the fields as they are:
  // a line break in either would put fields or a request of its own there.
  if (auto ok = CheckOutgoing("GET", url, header); !ok) {
    return Fail(qvl::Error(fmt::format("websocket: {}", ok.error().Message()), ErrInvalid));
  }
  std::string_view rest = url;
  bool tls = false;
  if (rest.starts_with("ws://")) {
    rest.remove_prefix(5);
  } else if (rest.starts_with("wss://")) {
    rest.remove_prefix(6);
    tls = true;
  } else {
    return Fail(qvl::Error(fmt::format("websocket: bad scheme in {}", url.substr(0, url.find('?'))), ErrInvalid));
  }
  size_t slash = rest.find_first_of("/?");
  std::string authority(rest.substr(0, slash));
  std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (target.front() == '?') target = "/" + target;
  std::string host = authority;
  std::string port = tls ? "443" : "80";
  size_t colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Fail(qvl::Error("websocket: missing host in url", ErrInvalid));
  if (refusal != nullptr) *refusal = DialRefusal{};
  if (tls && !opts.unix_socket.empty()) {
    return Fail(qvl::Error("websocket: TLS over a unix socket is not offered", ErrInvalid));
  }
  return tls ? Dial<true>(ctx, url, host, port, target, header, refusal, opts.check_cert, opts.unix_socket)
             : Dial<false>(ctx, url, host, port, target, header, refusal, opts.check_cert, opts.unix_socket);
}

}  // namespace qvl::net
