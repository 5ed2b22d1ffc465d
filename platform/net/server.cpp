#include "platform/net/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace qvl::net {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes of an unread request body the server reads after the handler
// returns so the connection can be kept; beyond that it is closed.
constexpr size_t kMaxPostHandlerRead = 256 << 10;
// A reply body is held back (for a Content-Length) up to this size; past
// it the reply goes out chunked.
constexpr size_t kMaxBufferedBody = 1 << 20;

std::string SockAddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  if (ss.ss_family == AF_UNIX) return "@";
  return "";
}

int SockAddrPort(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

bool BodyAllowed(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

// A small content sniffer for replies that name no Content-Type: the
// common signatures, else text or binary.
std::string SniffContentType(std::string_view data) {
  std::string_view d = data.substr(0, 512);
  auto starts_ci = [](std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char c = s[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  size_t ws = 0;
  while (ws < d.size() && (d[ws] == ' ' || d[ws] == '\t' || d[ws] == '\n' || d[ws] == '\r' || d[ws] == '\f')) ++ws;
  std::string_view t = d.substr(ws);
  for (std::string_view tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
                               "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"}) {
    if (starts_ci(t, tag) && t.size() > tag.size() && (t[tag.size()] == ' ' || t[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (t.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (d.starts_with("%PDF-")) return "application/pdf";
  if (d.starts_with("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (d.starts_with("GIF87a") || d.starts_with("GIF89a")) return "image/gif";
  if (d.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (d.starts_with("\x1F\x8B\x08")) return "application/x-gzip";
  if (d.starts_with("PK\x03\x04")) return "application/zip";
  for (unsigned char c : d) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

Result<> SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

bool EqualsCI(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Does a comma-separated header value list contain `token`?
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualsCI(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

// ---- Listener ----

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), addr_(std::move(other.addr_)), port_(other.port_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    addr_ = std::move(other.addr_);
    port_ = other.port_;
  }
  return *this;
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

Result<Listener> AdoptListening(int fd, Listener (*make)(int, std::string, int));

}  // namespace

Result<Listener> Listen(std::string addr) {
  auto fail = [&](std::string_view op, int err) {
    return Fail(Wrapf(ErrnoError(op, err), "listen tcp {}", addr));
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return Fail(qvl::Error(fmt::format("listen tcp {}: address {}: missing port in address", addr, addr), ErrInvalid));
  }
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  sockaddr_storage ss{};
  socklen_t ss_len = 0;
  if (host.empty()) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    ss_len = sizeof(sockaddr_in6);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return Fail(qvl::Error(fmt::format("listen tcp {}: {}", addr, gai_strerror(rc)), ErrInvalid));
  }
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && pick == nullptr) pick = ai;
  }
  if (pick == nullptr) pick = res;
  if (host.empty()) {
    // Every address: a dual-stack IPv6 socket with the resolved port.
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port =
        pick->ai_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(pick->ai_addr)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(pick->ai_addr)->sin_port;
  } else {
    std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
    ss_len = pick->ai_addrlen;
  }
  freeaddrinfo(res);

  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 && host.empty()) {
    // No IPv6 on this machine: fall back to every IPv4 address.
    in_port_t p = reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port;
    ss = {};
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = p;
    ss_len = sizeof(sockaddr_in);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd < 0) return fail("socket", errno);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ss.ss_family == AF_INET6 && host.empty()) {
    int zero = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), ss_len) != 0) {
    int err = errno;
    ::close(fd);
    return fail("bind", err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return fail("listen", err);
  }
  return AdoptListening(fd, [](int f, std::string a, int p) { return Listener(f, std::move(a), p); });
}

Result<Listener> ListenerFromFD(int fd) {
  int accepting = 0;
  socklen_t len = sizeof accepting;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0) {
    return Fail(qvl::Error(fmt::format("listener from fd {}: {}", fd, std::strerror(errno)), ErrInvalid));
  }
  int type = 0;
  len = sizeof type;
  getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
  if (accepting == 0 || type != SOCK_STREAM) {
    return Fail(qvl::Error(fmt::format("listener from fd {}: not a listening stream socket", fd), ErrInvalid));
  }
  int fdflags = fcntl(fd, F_GETFD);
  if (fdflags < 0 || fcntl(fd, F_SETFD, fdflags | FD_CLOEXEC) != 0) {
    return Fail(Wrapf(ErrnoError("fcntl", errno), "listener from fd {}", fd));
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return AdoptListening(fd, [](int f, std::string a, int p) { return Listener(f, std::move(a), p); });
}

namespace {

Result<Listener> AdoptListening(int fd, Listener (*make)(int, std::string, int)) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(ErrnoError("getsockname", err));
  }
  return make(fd, SockAddrText(ss), SockAddrPort(ss));
}

}  // namespace

// ---- the server ----

namespace {

struct Conn {
  int fd = -1;
  uint64_t id = 0;
  std::string remote;
  bool idle = true;       // waiting for the first byte of a request
  bool hijacked = false;  // taken over by a handler
  std::function<void()> cancel;  // ends the running request's context
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Handler handler;
  ServerOptions opts;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<Listener> listeners;
  bool shutting_down = false;
  bool closed = false;
  int serving = 0;
  qvl::Context base_ctx;
  std::map<uint64_t, std::shared_ptr<Conn>> conns;  // tracked (not taken over)
  uint64_t next_id = 1;

  int stop_fd = -1;      // eventfd: readable once shutting down
  int listen_fd_ev = -1; // eventfd: a listener was added
  int epoll_fd = -1;     // disconnect watch of running requests
  int watch_stop_fd = -1;
  std::thread watcher;

  Impl(Handler h, ServerOptions o) : handler(std::move(h)), opts(o) {
    stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    listen_fd_ev = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    watch_stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, watch_stop_fd, &ev);
    watcher = std::thread([this] { Watch(); });
  }

  ~Impl() {
    uint64_t one = 1;
    (void)!::write(watch_stop_fd, &one, sizeof one);
    if (watcher.joinable()) {
      if (watcher.get_id() == std::this_thread::get_id()) {
        watcher.detach();
      } else {
        watcher.join();
      }
    }
    for (int fd : {stop_fd, listen_fd_ev, epoll_fd, watch_stop_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // The disconnect watch: a peer that hangs up while its request runs ends
  // the request's context.
  void Watch() {
    epoll_event events[64];
    for (;;) {
      int n = epoll_wait(epoll_fd, events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        uint64_t id = events[i].data.u64;
        if (id == 0) return;
        std::function<void()> cancel;
        {
          std::lock_guard lock(mu);
          auto it = conns.find(id);
          if (it != conns.end()) cancel = it->second->cancel;
        }
        if (cancel) cancel();
      }
    }
  }

  void WatchStart(Conn& c) {
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = c.id;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c.fd, &ev);
  }
  void WatchStop(Conn& c) { epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr); }

  void BeginShutdown(std::unique_lock<std::mutex>& lock) {
    (void)lock;
    if (!shutting_down) {
      shutting_down = true;
      uint64_t one = 1;
      (void)!::write(stop_fd, &one, sizeof one);
    }
    if (serving == 0) listeners.clear();
  }

  void HardClose() {
    std::vector<std::function<void()>> cancels;
    {
      std::unique_lock lock(mu);
      BeginShutdown(lock);
      closed = true;
      for (auto& [id, c] : conns) {
        if (c->cancel) cancels.push_back(c->cancel);
        ::shutdown(c->fd, SHUT_RDWR);
      }
    }
    for (auto& fn : cancels) fn();
  }

  void ServeConn(std::shared_ptr<Conn> c, Clock::time_point accepted);
};

namespace {

// Reads from a connection into a buffer, with deadlines.
class ConnReader {
 public:
  ConnReader(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

  std::string buf;  // unconsumed bytes
  size_t start = 0;

  [[nodiscard]] std::string_view Pending() const { return std::string_view(buf).substr(start); }
  void Consume(size_t n) {
    start += n;
    if (start == buf.size()) {
      buf.clear();
      start = 0;
    }
  }

  enum class Status { kOk, kEOF, kTimeout, kStopped, kError };

  // Reads more bytes, waiting at most until `deadline` (if any). With
  // `stoppable`, also returns kStopped when the server starts shutting down.
  Status ReadMore(std::optional<Clock::time_point> deadline, bool stoppable) {
    for (;;) {
      int timeout_ms = -1;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return Status::kTimeout;
        timeout_ms = static_cast<int>(std::min<int64_t>(left + 1, 1 << 30));
      }
      pollfd pfds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      int n = ::poll(pfds, stoppable ? 2 : 1, timeout_ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Status::kError;
      }
      if (n == 0) continue;  // re-check the deadline
      if (stoppable && (pfds[1].revents & POLLIN) != 0 && (pfds[0].revents & POLLIN) == 0) return Status::kStopped;
      if ((pfds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (start > 0 && start > buf.size() / 2) {
        buf.erase(0, start);
        start = 0;
      }
      size_t old = buf.size();
      buf.resize(old + 16384);
      ssize_t got = ::recv(fd_, buf.data() + old, 16384, 0);
      if (got < 0) {
        buf.resize(old);
        if (errno == EINTR || errno == EAGAIN) continue;
        return Status::kError;
      }
      buf.resize(old + static_cast<size_t>(got));
      return got == 0 ? Status::kEOF : Status::kOk;
    }
  }

 private:
  int fd_;
  int stop_fd_;
};

// The body of one request, read through the parser from the connection.
class ConnBody : public BodyReader {
 public:
  ConnBody(http::request_parser<http::buffer_body>& parser, ConnReader& reader, int fd, bool expect_continue)
      : parser_(parser), reader_(reader), fd_(fd), expect_continue_(expect_continue) {}

  Result<size_t> Read(char* out, size_t n) override {
    if (failed_) return Fail(*failed_);
    if (parser_.is_done() || n == 0) return size_t{0};
    if (expect_continue_ && !sent_continue_) {
      sent_continue_ = true;
      if (!header_started_ || !*header_started_) (void)SendAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    for (;;) {
      if (!reader_.Pending().empty()) {
        auto& body = parser_.get().body();
        body.data = out;
        body.size = n;
        body.more = true;
        boost::beast::error_code ec;
        auto pending = reader_.Pending();
        size_t used = parser_.put(boost::asio::const_buffer(pending.data(), pending.size()), ec);
        reader_.Consume(used);
        size_t produced = n - body.size;
        body.data = nullptr;
        body.size = 0;
        if (ec == http::error::need_buffer) ec = {};
        if (ec && ec != http::error::need_more) {
          failed_ = qvl::Error(fmt::format("http: invalid request body: {}", ec.message()));
          return Fail(*failed_);
        }
        if (produced > 0 || parser_.is_done()) return produced;
        if (!ec && used > 0) continue;
      }
      auto st = reader_.ReadMore(std::nullopt, false);
      if (st == ConnReader::Status::kEOF) {
        failed_ = qvl::Error("unexpected EOF", ErrEOF);
        return Fail(*failed_);
      }
      if (st != ConnReader::Status::kOk) {
        failed_ = qvl::Error("http: connection closed while reading the request body", ErrClosed);
        return Fail(*failed_);
      }
    }
  }

  [[nodiscard]] bool SentContinue() const { return sent_continue_; }
  [[nodiscard]] bool Failed() const { return failed_.has_value(); }
  void SetHeaderStarted(const bool* started) { header_started_ = started; }

 private:
  http::request_parser<http::buffer_body>& parser_;
  ConnReader& reader_;
  int fd_;
  bool expect_continue_;
  bool sent_continue_ = false;
  const bool* header_started_ = nullptr;
  std::optional<qvl::Error> failed_;
};

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(int fd, bool head, unsigned version, bool keep_alive, std::function<bool()> shutting_down)
      : fd_(fd), head_(head), version_(version), close_after_(!keep_alive), shutting_down_(std::move(shutting_down)) {}

  net::Header& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0 || hijacked_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    sent_header_ = header_;
  }

  Result<> Write(std::string_view data) override {
    if (hijacked_) return Fail(qvl::Error("http: connection has been taken over", ErrClosed));
    if (status_ == 0) WriteHeader(200);
    if (dead_) return Fail(*dead_);
    if (!BodyAllowed(status_)) {
      return Fail(qvl::Error("http: request method or response status code does not allow body", ErrInvalid));
    }
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
      return Fail(qvl::Error("http: wrote more than the declared Content-Length", ErrInvalid));
    }
    written_ += static_cast<int64_t>(data.size());
    buf_.append(data);
    if (flushed_ || buf_.size() >= kMaxBufferedBody) return Send(false);
    return Ok();
  }

  Result<> Flush() override {
    if (hijacked_) return Fail(qvl::Error("http: connection has been taken over", ErrClosed));
    if (status_ == 0) WriteHeader(200);
    flushed_ = true;
    return Send(false);
  }

  bool HeaderWritten() const override { return status_ != 0; }
  int Status() const override { return status_; }

  Result<TakenConnection> TakeOver() override {
    if (status_ != 0 || head_sent_) {
      return Fail(qvl::Error("http: cannot take over a connection after the reply started", ErrNotSupported));
    }
    if (take_over_ == nullptr) return ResponseWriter::TakeOver();
    hijacked_ = true;
    return take_over_();
  }

  // After the handler: sends what is left and ends the body.
  void Finish() {
    if (hijacked_) return;
    if (status_ == 0) WriteHeader(200);
    (void)Send(true);
    if (declared_ >= 0 && written_ < declared_ && BodyAllowed(status_) && !head_) close_after_ = true;
  }

  void SetTakeOver(std::function<Result<TakenConnection>()> fn) { take_over_ = std::move(fn); }
  [[nodiscard]] bool CloseAfter() const { return close_after_ || dead_.has_value(); }
  void ForceClose() { close_after_ = true; }
  [[nodiscard]] bool Hijacked() const { return hijacked_; }
  [[nodiscard]] const bool* HeadSentFlag() const { return &head_sent_; }

 private:
  Result<> Send(bool final) {
    if (dead_) return Fail(*dead_);
    std::string out;
    if (!head_sent_) {
      out = Head(final);
      head_sent_ = true;
    }
    bool body_ok = BodyAllowed(status_) && !head_;
    if (body_ok && !buf_.empty()) {
      if (chunked_) {
        out += fmt::format("{:x}\r\n", buf_.size());
        out += buf_;
        out += "\r\n";
      } else {
        out += buf_;
      }
    }
    buf_.clear();
    if (final && chunked_ && body_ok) out += "0\r\n\r\n";
    if (out.empty()) return Ok();
    auto r = SendAll(fd_, out);
    if (!r) {
      dead_ = r.error();
      return r;
    }
    return Ok();
  }

  std::string Head(bool final) {
    net::Header& h = sent_header_;
    bool body_ok = BodyAllowed(status_);
    if (!body_ok) {
      h.Del("Content-Length");
      h.Del("Transfer-Encoding");
    }
    if (HasToken(h.Get("Connection"), "close") || shutting_down_()) close_after_ = true;
    if (body_ok) {
      if (h.Has("Content-Length")) {
        auto v = h.Get("Content-Length");
        char* end = nullptr;
        long long n = std::strtoll(v.c_str(), &end, 10);
        if (end != nullptr && *end == '\0' && n >= 0) declared_ = n;
        if (declared_ >= 0 && written_ > declared_) close_after_ = true;
      } else if (final && (!head_ || !buf_.empty())) {
        h.Set("Content-Length", std::to_string(buf_.size()));
      } else if (!head_ && version_ >= 11) {
        chunked_ = true;
        h.Set("Transfer-Encoding", "chunked");
      } else if (!head_) {
        close_after_ = true;  // HTTP/1.0: the body ends with the connection
      }
      if (!h.Has("Content-Type") && !h.Has("Content-Encoding") && !buf_.empty()) {
        h.Set("Content-Type", SniffContentType(buf_));
      }
    }
    if (!h.Has("Date")) h.Set("Date", HttpDate());
    if (close_after_) {
      h.Set("Connection", "close");
    } else if (version_ == 10) {
      h.Set("Connection", "keep-alive");
    }
    std::string_view text = StatusText(status_);
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status_, text.empty() ? "status code " + std::to_string(status_) : std::string(text));
    for (const auto& [k, values] : h) {
      for (const auto& v : values) {
        // Field values never carry a line break onto the wire.
        std::string clean = v;
        for (char& c : clean) {
          if (c == '\r' || c == '\n') c = ' ';
        }
        out += k;
        out += ": ";
        out += clean;
        out += "\r\n";
      }
    }
    out += "\r\n";
    return out;
  }

  int fd_;
  bool head_;
  unsigned version_;
  bool close_after_;
  net::Header header_;
  net::Header sent_header_;
  int status_ = 0;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool flushed_ = false;
  bool hijacked_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string buf_;
  std::optional<qvl::Error> dead_;
  std::function<Result<TakenConnection>()> take_over_;
  std::function<bool()> shutting_down_;
};

void SendPlainError(int fd, std::string_view status_and_text) {
  (void)SendAll(fd, fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
                                status_and_text.substr(0, status_and_text.find(':')), status_and_text));
}

}  // namespace

void Server::Impl::ServeConn(std::shared_ptr<Conn> c, Clock::time_point accepted) {
  ConnReader reader(c->fd, stop_fd);
  bool first = true;
  bool hijacked = false;
  for (;;) {
    {
      std::lock_guard lock(mu);
      c->idle = true;
      if (shutting_down) break;
    }
    // Wait for the first byte of the next request.
    std::optional<Clock::time_point> deadline;
    if (first) {
      deadline = accepted + opts.read_header_timeout;
    } else if (opts.idle_timeout.count() > 0) {
      deadline = Clock::now() + opts.idle_timeout;
    }
    if (reader.Pending().empty()) {
      auto st = reader.ReadMore(deadline, true);
      if (st != ConnReader::Status::kOk) break;
    }
    {
      std::lock_guard lock(mu);
      c->idle = false;
    }
    auto header_deadline = first ? accepted + opts.read_header_timeout : Clock::now() + opts.read_header_timeout;
    first = false;

    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(opts.max_header_bytes + 4096, UINT32_MAX)));
    parser.body_limit(boost::none);
    bool header_ok = false;
    bool silent_close = false;
    std::string error_reply;
    while (!header_ok) {
      auto pending = reader.Pending();
      if (!pending.empty()) {
        boost::beast::error_code ec;
        size_t used = parser.put(boost::asio::const_buffer(pending.data(), pending.size()), ec);
        reader.Consume(used);
        if (parser.is_header_done()) {
          header_ok = true;
          break;
        }
        if (ec == http::error::header_limit) {
          error_reply = "431 Request Header Fields Too Large";
          break;
        }
        if (ec && ec != http::error::need_more) {
          error_reply = "400 Bad Request";
          break;
        }
        if (!ec && used > 0) continue;
      }
      auto st = reader.ReadMore(header_deadline, false);
      if (st != ConnReader::Status::kOk) {
        silent_close = true;
        break;
      }
    }
    if (!header_ok) {
      if (!silent_close && !error_reply.empty()) SendPlainError(c->fd, error_reply);
      break;
    }

    auto& msg = parser.get();
    unsigned version = msg.version();
    std::string method(msg.method_string());
    std::string target(msg.target());
    if (target.empty() || (target.front() != '/' && target != "*" && !target.starts_with("http://") &&
                           !target.starts_with("https://"))) {
      SendPlainError(c->fd, "400 Bad Request");
      break;
    }
    Request req(method, target);
    if (target != "*" && !Unescape(req.RawPath())) {
      SendPlainError(c->fd, "400 Bad Request");
      break;
    }
    size_t host_count = 0;
    for (const auto& f : msg) {
      std::string name(f.name_string());
      if (EqualsCI(name, "Host")) {
        if (host_count++ == 0 && req.Host().empty()) req.SetHost(std::string(f.value()));
        continue;
      }
      req.Header().Add(name, std::string_view(f.value().data(), f.value().size()));
    }
    if (version >= 11 && host_count == 0) {
      SendPlainError(c->fd, "400 Bad Request: missing required Host header");
      break;
    }
    if (host_count > 1) {
      SendPlainError(c->fd, "400 Bad Request: too many Host headers");
      break;
    }
    req.SetRemoteAddr(c->remote);
    bool expect_continue = version >= 11 && EqualsCI(req.Header().Get("Expect"), "100-continue");
    parser.eager(true);
    auto body = std::make_shared<ConnBody>(parser, reader, c->fd, expect_continue);
    int64_t content_length = -1;
    if (parser.is_done()) {
      content_length = 0;
    } else if (auto cl = parser.content_length()) {
      content_length = static_cast<int64_t>(*cl);
    }
    req.SetBodyReader(body, content_length);

    qvl::Context base;
    {
      std::lock_guard lock(mu);
      base = base_ctx;
    }
    auto [ctx, cancel] = qvl::WithCancel(base);
    req.SetContext(ctx);
    ConnWriter w(c->fd, method == "HEAD", version, msg.keep_alive(), [this] {
      std::lock_guard lock(mu);
      return shutting_down;
    });
    body->SetHeaderStarted(w.HeadSentFlag());
    w.SetTakeOver([&]() -> Result<TakenConnection> {
      {
        std::lock_guard lock(mu);
        c->hijacked = true;
        c->cancel = nullptr;
        conns.erase(c->id);
        cv.notify_all();
      }
      WatchStop(*c);
      std::string rest(reader.Pending());
      reader.Consume(rest.size());
      hijacked = true;
      return TakenConnection(c->fd, std::move(rest));
    });
    {
      std::lock_guard lock(mu);
      c->cancel = cancel;
      if (closed) ::shutdown(c->fd, SHUT_RDWR);
    }
    WatchStart(*c);
    bool handler_failed = false;
    try {
      handler(w, req);
    } catch (const std::exception& e) {
      handler_failed = true;
      fmt::print(stderr, "http: panic serving {}: {}\n", c->remote, e.what());
    } catch (...) {
      handler_failed = true;
      fmt::print(stderr, "http: panic serving {}: unknown exception\n", c->remote);
    }
    if (hijacked) {
      cancel();
      return;
    }
    WatchStop(*c);
    {
      std::lock_guard lock(mu);
      c->cancel = nullptr;
    }
    if (handler_failed) {
      cancel();
      break;
    }
    if (expect_continue && !body->SentContinue() && !parser.is_done()) w.ForceClose();
    w.Finish();
    bool keep = !w.CloseAfter();
    if (keep && !parser.is_done() && !body->Failed()) {
      // Read what is left of the body, up to a limit, to keep the connection.
      char sink[16384];
      size_t drained = 0;
      while (!parser.is_done() && drained <= kMaxPostHandlerRead) {
        auto n = body->Read(sink, sizeof sink);
        if (!n || *n == 0) break;
        drained += *n;
      }
      keep = parser.is_done();
    }
    if (body->Failed()) keep = false;
    cancel();
    if (!keep) break;
  }
  if (hijacked) return;
  ::shutdown(c->fd, SHUT_WR);
  ::close(c->fd);
  std::lock_guard lock(mu);
  conns.erase(c->id);
  cv.notify_all();
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), options)) {}

Server::~Server() {
  impl_->HardClose();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->conns.empty() && impl_->serving == 0; });
}

void Server::AddListener(Listener listener) {
  std::lock_guard lock(impl_->mu);
  if (impl_->shutting_down) return;  // closed with `listener`
  impl_->listeners.push_back(std::move(listener));
  uint64_t one = 1;
  (void)!::write(impl_->listen_fd_ev, &one, sizeof one);
}

std::vector<std::string> Server::Addrs() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& l : impl_->listeners) out.push_back(l.Addr());
  return out;
}

Result<> Server::Serve(const qvl::Context& ctx, Listener listener) {
  AddListener(std::move(listener));
  return Serve(ctx);
}

Result<> Server::Serve(const qvl::Context& ctx) {
  auto impl = impl_;
  {
    std::lock_guard lock(impl->mu);
    if (impl->shutting_down) return Fail(ErrServerClosed);
    ++impl->serving;
    impl->base_ctx = ctx;
  }
  std::weak_ptr<Impl> weak = impl;
  auto reg = ctx.OnDone([weak] {
    if (auto s = weak.lock()) s->HardClose();
  });
  int backoff_ms = 0;
  for (;;) {
    std::vector<pollfd> pfds;
    {
      std::lock_guard lock(impl->mu);
      if (impl->shutting_down) break;
      pfds.push_back({impl->stop_fd, POLLIN, 0});
      pfds.push_back({impl->listen_fd_ev, POLLIN, 0});
      for (const auto& l : impl->listeners) pfds.push_back({l.Fd(), POLLIN, 0});
    }
    int n = ::poll(pfds.data(), pfds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pfds[0].revents != 0) break;
    if (pfds[1].revents != 0) {
      uint64_t v;
      (void)!::read(impl->listen_fd_ev, &v, sizeof v);
    }
    for (size_t i = 2; i < pfds.size(); ++i) {
      if ((pfds[i].revents & POLLIN) == 0) continue;
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept4(pfds[i].fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors or memory: back off as the load passes.
        backoff_ms = backoff_ms == 0 ? 5 : std::min(backoff_ms * 2, 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
        continue;
      }
      backoff_ms = 0;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_shared<Conn>();
      c->fd = fd;
      c->remote = SockAddrText(ss);
      {
        std::lock_guard lock(impl->mu);
        c->id = impl->next_id++;
        impl->conns[c->id] = c;
      }
      auto accepted = Clock::now();
      try {
        std::thread([impl, c, accepted] { impl->ServeConn(c, accepted); }).detach();
      } catch (const std::system_error&) {
        ::close(fd);
        std::lock_guard lock(impl->mu);
        impl->conns.erase(c->id);
        impl->cv.notify_all();
      }
    }
  }
  reg.Cancel();
  std::lock_guard lock(impl->mu);
  if (--impl->serving == 0 && impl->shutting_down) impl->listeners.clear();
  impl->cv.notify_all();
  return Fail(ErrServerClosed);
}

Result<> Server::Shutdown(const qvl::Context& ctx) {
  auto impl = impl_;
  {
    std::unique_lock lock(impl->mu);
    impl->BeginShutdown(lock);
  }
  auto reg = ctx.OnDone([impl] {
    std::lock_guard lock(impl->mu);
    impl->cv.notify_all();
  });
  {
    std::unique_lock lock(impl->mu);
    impl->cv.wait(lock, [&] { return (impl->conns.empty() && impl->serving == 0) || ctx.Done(); });
    if (impl->conns.empty() && impl->serving == 0) return Ok();
  }
  impl->HardClose();
  auto err = ctx.Err();
  return Fail(err ? *err : qvl::Error(ErrCanceled));
}

void Server::Close() { impl_->HardClose(); }

}  // namespace qvl::net
