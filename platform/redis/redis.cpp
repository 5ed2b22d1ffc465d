/*
 * Parses connection URLs into options, masks passwords in them, and runs Redis commands over
 * pooled non-blocking sockets, plain or TLS. Do gets a connection from take, which reuses an idle
 * one or dials, authenticates and selects the database; roundTrip then writes the command and
 * feeds socket bytes to the connection's reader until a whole reply comes out. Do gives the
 * connection back if its stream is still in step, and otherwise lets it close. The idle list and
 * the closed flag are shared between threads under one mutex, which is not held during a dial or a
 * command.
 */
#include "platform/redis/redis.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/base/text.hpp"
#include "platform/redis/reply_reader.hpp"
#include "platform/net/http.hpp"
#include "platform/net/tls_session.hpp"

namespace qvl::redis {

using net::TlsSession;
using net::TlsSocket;

namespace {

constexpr std::string_view kRedacted = "xxxxx";

// A URL part decoded, refused when it would hold a NUL (a socket path or a
// password cut short by the system).
Result<std::string> unescape(std::string_view s, bool plus_is_space) {
  // Plus signs turn into spaces in query options alone; the user part and the socket path pass
  // false, so a password "a+b" written there keeps its plus.
  auto out = net::Unescape(s, plus_is_space);
  if (!out) return Fail(out.error());
  if (out->find('\0') != std::string::npos) return Failf("NUL in url");
  return std::move(*out);
}

Result<int> smallInt(std::string_view v, int lo, int hi) {
  auto n = base::ParseInt(v, 10, 32);
  if (!n || *n < lo || *n > hi) return Failf("bad number {}", base::Quote(v));
  return static_cast<int>(*n);
}

Result<base::Duration> positiveDuration(std::string_view v) {
  auto d = base::ParseDuration(v);
  if (!d) {
    // A bare number counts seconds.
    auto n = base::ParseInt(v, 10, 32);
    // With "read_timeout=5" this gives five seconds. Negative values are refused on both paths,
    // while zero passes, and a socket wait under a zero limit times out at once.
    if (!n || *n < 0) return Failf("bad duration {}", base::Quote(v));
    return base::Duration(std::chrono::seconds(*n));
  }
  if (d->count() < 0) return Failf("bad duration {}", base::Quote(v));
  return *d;
}

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

Result<Options> ParseURL(std::string_view url) {
  auto bad = [](std::string_view why) { return Failf("redis: bad url: {}", why); };
  Options o;
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) return bad("no scheme");
  std::string scheme = base::ToLower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  if (scheme == "redis") {
    o.network = "tcp";
  } else if (scheme == "rediss") {
    o.network = "tcp";
    o.tls = true;
  } else if (scheme == "unix") {
    o.network = "unix";
  } else {
    return bad(fmt::format("unknown scheme {}", base::Quote(scheme)));
  }
  std::string_view query;
  // The query is cut off before the authority is examined, so an "@", ":" or "/" in an option's
  // value is not taken for part of the user, host or path.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (size_t h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  // The user part ends at the last "@" before the path.
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // The last "@" ends the user part and the first ":" in it divides user from password, so
  // "a:b:c@h" gives user "a" and password "b:c".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::string_view user = info;
    std::string_view pass;
    bool has_pass = false;
    if (size_t c = info.find(':'); c != std::string_view::npos) {
      user = info.substr(0, c);
      pass = info.substr(c + 1);
      has_pass = true;
    }
    // Decoding comes after the splits, so an escaped "%40" or "%3A" becomes plain text and is not
    // read as a separator.
    auto u = unescape(user, false);
    if (!u) return bad("user");
    o.username = *u;
    if (has_pass) {
      auto p = unescape(pass, false);
      if (!p) return bad("password");
      o.password = *p;
    } else if (!o.username.empty()) {
      // "redis://secret@host" names the password alone.
      o.password = o.username;
      o.username.clear();
    }
  }
  // The path names the socket here, so a database can be chosen with the db option alone.
  if (o.network == "unix") {
    auto p = unescape(path, false);
    if (!p || p->empty()) return bad("no socket path");
    o.path = *p;
    o.host.clear();
    o.port = 0;
  } else {
    if (authority.empty()) return bad("no host");
    std::string_view host = authority;
    std::string_view port;
    // Brackets keep the colons of an IPv6 address apart from the port's: in "[::1]:7000" the
    // closing bracket is at index 4, the host becomes "::1" and the port "7000".
    if (host.front() == '[') {
      size_t end = host.find(']');
      if (end == std::string_view::npos) return bad("host");
      std::string_view after = host.substr(end + 1);
      host = host.substr(1, end - 1);
      if (!after.empty()) {
        if (after.front() != ':') return bad("host");
        port = after.substr(1);
      }
    } else if (size_t c = host.rfind(':'); c != std::string_view::npos) {
      port = host.substr(c + 1);
      host = host.substr(0, c);
    }
    if (host.empty()) return bad("no host");
    // Host names are not percent-decoded, so a "%" is refused along with spaces and control
    // characters instead of reaching the name lookup.
    for (char ch : host) {
      if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f || ch == '%') return bad("host");
    }
    o.host = std::string(host);
    if (!port.empty()) {
      auto p = smallInt(port, 1, 65535);
      if (!p) return bad("port");
      o.port = *p;
    }
    std::string_view db = path;
    while (!db.empty() && db.front() == '/') db.remove_prefix(1);
    if (!db.empty()) {
      auto n = smallInt(db, 0, 1 << 20);
      if (!n) return bad("database");
      o.db = *n;
    }
  }
  for (const auto& kv : base::Split(query, "&")) {
    if (kv.empty()) continue;
    size_t eq = kv.find('=');
    auto key = unescape(std::string_view(kv).substr(0, eq), true);
    auto value = unescape(eq == std::string::npos ? std::string_view() : std::string_view(kv).substr(eq + 1), true);
    if (!key || !value) return bad("query");
    const std::string& k = *key;
    const std::string& v = *value;
    if (k == "db") {
      auto n = smallInt(v, 0, 1 << 20);
      if (!n) return bad("db");
      o.db = *n;
    } else if (k == "password") {
      o.password = v;
    } else if (k == "username") {
      o.username = v;
    } else if (k == "dial_timeout" || k == "read_timeout" || k == "write_timeout") {
      auto d = positiveDuration(v);
      if (!d) return bad(k);
      (k == "dial_timeout" ? o.dial_timeout : k == "read_timeout" ? o.read_timeout : o.write_timeout) = *d;
    } else if (k == "pool_size") {
      auto n = smallInt(v, 1, 1000);
      if (!n) return bad("pool_size");
      o.pool_size = *n;
    } else if (k == "skip_verify") {
      auto b = base::ParseBool(v);
      if (!b) return bad("skip_verify");
      o.tls_skip_verify = *b;
    } else {
      // An unknown name is an error, so a misspelt timeout is reported and does not silently leave
      // the default in force.
      return bad(fmt::format("unknown option {}", base::Quote(k)));
    }
  }
  return o;
}

std::string Redact(std::string_view url) {
  std::string out(url);
  size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    size_t start = scheme + 3;
    // The user part ends at the last "@" before the options: a password
    // may hold a "/" (over-hiding a socket path with an "@" is harmless).
    size_t end = out.find_first_of("?#", start);
    if (end == std::string::npos) end = out.size();
    size_t at = out.rfind('@', end);
    // The position check passes over an "@" that stands before the "://", which belongs to no user
    // part.
    if (at != std::string::npos && at >= start) {
      std::string_view info(out.data() + start, at - start);
      size_t c = info.find(':');
      if (c == std::string_view::npos) {
        // A lone name is what ParseURL takes for the password, so all of it is hidden.
        out.replace(start, at - start, kRedacted);
      } else {
        out.replace(start + c + 1, at - start - c - 1, kRedacted);
      }
    }
  } else if (size_t at = out.rfind('@'); at != std::string::npos) {
    out.replace(0, at, kRedacted);
  }
  // A password given as an option.
  size_t q = out.find('?');
  if (q != std::string::npos) {
    std::string head = out.substr(0, q + 1);
    std::vector<std::string> parts = base::Split(std::string_view(out).substr(q + 1), "&");
    for (auto& p : parts) {
      if (base::HasPrefix(p, "password=")) p = "password=" + std::string(kRedacted);
    }
    out = head + base::Join(parts, "&");
  }
  return out;
}

// ---- connections ----

namespace {

// One open connection. It owns the descriptor, and it carries the TLS session and the reader with
// it because both keep state tied to this byte stream. Copying is disabled, as two owners would
// close the same descriptor.
class Conn {
 public:
  Conn(int fd, size_t max_reply) : fd_(fd), reader_(max_reply) {}
  ~Conn() {
    tls_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  [[nodiscard]] int fd() const { return fd_; }
  void SetTls(std::unique_ptr<TlsSession> tls) { tls_ = std::move(tls); }
  [[nodiscard]] TlsSession* tls() const { return tls_.get(); }
  ReplyReader& reader() { return reader_; }

 private:
  int fd_;
  std::unique_ptr<TlsSession> tls_;
  ReplyReader reader_;
};

// Waits until `fd` is ready for `events`, the deadline passes or `ctx`
// ends, in slices so that a cancellation is seen soon.
Result<> waitFd(const Context& ctx, int fd, short events, base::Time deadline, std::string_view what) {
  for (;;) {
    // The context is checked before the clock, so a caller who cancelled gets the context's error
    // even when the deadline has passed too.
    if (auto err = ctx.Err()) return Fail(*err);
    base::Duration left = deadline.Sub(base::Time::Now());
    if (left <= base::Duration(0)) return Fail(Error(fmt::format("redis: {}: i/o timeout", what), ErrTimeout));
    auto slice = std::min<base::Duration>(left, std::chrono::milliseconds(50));
    pollfd p{fd, events, 0};
    // The added millisecond rounds up: with 0.4 ms left the count is 0, and poll would return at
    // once and spin until the deadline. A full slice waits up to 51 ms.
    int n = ::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slice).count()) + 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("redis: {}: poll: {}", what, errnoText(errno));
    }
    // Ready includes errors and hang-ups, which poll reports unasked; the next call on the socket
    // brings out the actual cause.
    if (n > 0) return Ok();
  }
}

base::Time deadlineOf(const Context& ctx, base::Duration limit) {
  base::Time d = base::Time::Now().Add(limit);
  // The earlier limit wins: a 3 s timeout under a context with 1 s left gives 1 s.
  if (auto cd = ctx.Deadline(); cd && cd->Before(d)) d = *cd;
  return d;
}

// Raw socket I/O for the TLS layer and for plain connections.
struct SocketIO final : TlsSocket {
  // The context is held by reference and must outlive this object. The deadlines are absolute, so
  // they bound all the reads or writes made through it together, however many pieces those take.
  SocketIO(const Context& c, int f, base::Time rd, base::Time wd) : ctx(c), fd(f), read_deadline(rd), write_deadline(wd) {}
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::recv(fd, buf, n, 0);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) return Fail(Error("redis: connection closed by the server", ErrEOF));
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Failf("redis: read: {}", errnoText(errno));
      if (auto w = waitFd(ctx, fd, POLLIN, read_deadline, "read"); !w) return Fail(w.error());
    }
  }
  Result<> Write(std::string_view data) override {
    while (!data.empty()) {
      // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which ends the process
      // by default; with it the call fails with EPIPE.
      ssize_t r = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (r > 0) {
        data.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Failf("redis: write: {}", errnoText(errno));
      if (auto w = waitFd(ctx, fd, POLLOUT, write_deadline, "write"); !w) return Fail(w.error());
    }
    return Ok();
  }
  const Context& ctx;
  int fd;
  base::Time read_deadline;
  base::Time write_deadline;
};

Result<int> connectFd(const Context& ctx, int family, const sockaddr* addr, socklen_t len, base::Time deadline) {
  // On success the caller owns the descriptor; the failure paths below close it. Non-blocking mode
  // lets connect return early, so that waitFd can honour the deadline and the context.
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Failf("redis: socket: {}", errnoText(errno));
  if (::connect(fd, addr, len) != 0 && errno != EINPROGRESS) {
    int e = errno;
    ::close(fd);
    return Failf("redis: dial: {}", errnoText(e));
  }
  if (auto w = waitFd(ctx, fd, POLLOUT, deadline, "dial"); !w) {
    ::close(fd);
    return Fail(w.error());
  }
  // Writable means that the attempt has ended, not that it succeeded; SO_ERROR holds the outcome,
  // such as a refused connection.
  int soerr = 0;
  socklen_t sl = sizeof(soerr);
  (void)::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
  if (soerr != 0) {
    ::close(fd);
    return Failf("redis: dial: {}", errnoText(soerr));
  }
  if (family != AF_UNIX) {
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  return fd;
}

Result<int> dial(const Context& ctx, const Options& o) {
  base::Time deadline = deadlineOf(ctx, o.dial_timeout);
  if (o.network == "unix") {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path must be shorter than the array, so that a zero byte of the cleared structure is
    // left to end it.
    if (o.path.size() >= sizeof(sa.sun_path)) return Failf("redis: dial: socket path too long");
    std::memcpy(sa.sun_path, o.path.data(), o.path.size());
    return connectFd(ctx, AF_UNIX, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa), deadline);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  std::string port = std::to_string(o.port);
  if (int rc = ::getaddrinfo(o.host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Failf("redis: dial: lookup {}: {}", o.host, ::gai_strerror(rc));
  }
  std::optional<Error> last;
  // Addresses are tried in the resolver's order under one shared deadline, so time lost on one
  // leaves less for the next. If none connects, the last error is returned.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    auto fd = connectFd(ctx, ai->ai_family, ai->ai_addr, ai->ai_addrlen, deadline);
    if (fd) {
      ::freeaddrinfo(res);
      return *fd;
    }
    last = fd.error();
  }
  ::freeaddrinfo(res);
  return Fail(last ? *last : Error("redis: dial: no address"));
}

std::string format(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    // Lengths travel beside the borrowed pointers, so an argument may be empty or hold NUL bytes.
    // {"GET", "k"} becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n".
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  char* cmd = nullptr;
  int n = redisFormatCommandArgv(&cmd, static_cast<int>(args.size()), argv.data(), lens.data());
  if (n < 0 || cmd == nullptr) return {};
  std::string out(cmd, static_cast<size_t>(n));
  redisFreeCommand(cmd);
  return out;
}

}  // namespace

// What a client keeps between calls. The mutex guards idle and closed; opts is set before the
// client is handed out and is just read afterwards, so it needs no lock. A connection in use is in
// no list: the call that took it owns it.
struct Client::Impl {
  Options opts;
  std::mutex mu;
  std::deque<std::unique_ptr<Conn>> idle;
  bool closed = false;

  // `lost` says whether a failure was one of reaching the server.
  Result<std::unique_ptr<Conn>> take(const Context& ctx, bool* lost) {
    *lost = false;
    // Each turn takes one connection out of the pool, and a stale one closes as c goes out of
    // scope, so the loop ends with a usable connection or an empty pool.
    for (;;) {
      std::unique_ptr<Conn> c;
      {
        std::lock_guard lock(mu);
        if (closed) return Fail(Error("redis: client is closed", ErrClosed));
        if (idle.empty()) break;
        c = std::move(idle.back());
        idle.pop_back();
      }
      // A server that went away (or was restarted) has closed its end:
      // such a connection would only fail the command sent on it.
      if (quiet(*c)) return c;
    }
    auto fd = dial(ctx, opts);
    if (!fd) {
      *lost = true;
      return Fail(fd.error());
    }
    // Conn owns the socket from here on, so the early returns below close it.
    auto conn = std::make_unique<Conn>(*fd, opts.max_reply_bytes);
    if (opts.tls) {
      SocketIO io(ctx, conn->fd(), deadlineOf(ctx, opts.dial_timeout), deadlineOf(ctx, opts.dial_timeout));
      auto tls = TlsSession::Handshake(io, opts.host, opts.tls_skip_verify);
      if (!tls) return Fail(Wrap(tls.error(), "redis"));
      conn->SetTls(std::move(*tls));
    }
    // AUTH has to precede SELECT, as a server that wants a password refuses other commands until
    // then. A rejected password leaves lost false, so Do passes on the server's error and does not
    // call it a connection failure.
    if (!opts.password.empty()) {
      std::vector<std::string> auth = {"AUTH"};
      if (!opts.username.empty()) auth.push_back(opts.username);
      auth.push_back(opts.password);
      auto r = roundTrip(ctx, *conn, auth, nullptr, lost);
      if (!r) return Fail(Wrap(r.error(), "redis: auth"));
    }
    if (opts.db != 0) {
      auto r = roundTrip(ctx, *conn, {"SELECT", std::to_string(opts.db)}, nullptr, lost);
      if (!r) return Fail(Wrap(r.error(), "redis: select"));
    }
    return conn;
  }

  void give(std::unique_ptr<Conn> c) {
    std::lock_guard lock(mu);
    // The size bounds idle connections, not open ones; one that finds no place is closed. The max
    // lifts a zero or negative pool_size from hand-filled options to 1, as the cast alone would
    // turn -1 into a huge limit.
    if (closed || idle.size() >= static_cast<size_t>(std::max(1, opts.pool_size))) return;
    idle.push_back(std::move(c));
  }

  // Drops the idle connections: after one failed, the others were made to
  // the same server and are as likely gone.
  void drop() {
    // Declared outside the locked block, so the sockets are closed after the mutex is released.
    std::deque<std::unique_ptr<Conn>> old;
    {
      std::lock_guard lock(mu);
      old.swap(idle);
    }
  }

  // Whether an idle connection may be used: no end of the stream and no
  // error waiting on it, and on a plain one no bytes the server sent
  // unasked (on TLS such bytes may be the session's own records).
  static bool quiet(const Conn& c) {
    char b;
    // Peeking leaves the byte for the TLS session to read. A result of 0 is the server's close,
    // and EAGAIN is the silence wanted here. On a plain connection a stray byte would be taken for
    // the next command's reply.
    const ssize_t n = ::recv(c.fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return c.tls() != nullptr;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // One command and its reply on `c`. An I/O or protocol failure is
  // returned as `io` (the connection is then unusable); a server's error
  // reply as an ErrServer error with `io` false.
  // `lost` is set when the socket itself failed (not the reply's form).
  Result<Reply> roundTrip(const Context& ctx, Conn& c, const std::vector<std::string>& args, bool* io = nullptr,
                          bool* lost = nullptr) {
    // Starts as failed, so that an early return marks the connection unusable; a whole reply is
    // the one thing that clears it.
    if (io != nullptr) *io = true;
    if (lost != nullptr) *lost = false;
    auto socketFailed = [&](const Error& e) {
      if (lost != nullptr) *lost = true;
      return Fail(e);
    };
    std::string wire = format(args);
    if (wire.empty()) return Failf("redis: cannot format the command");
    // Both limits start here, before the write, and the read limit covers the whole reply, not
    // each piece of it.
    SocketIO sock(ctx, c.fd(), deadlineOf(ctx, opts.read_timeout), deadlineOf(ctx, opts.write_timeout));
    TlsSocket& raw = sock;
    if (c.tls() != nullptr) {
      if (auto w = c.tls()->Write(raw, wire); !w) return socketFailed(w.error());
    } else if (auto w = raw.Write(wire); !w) {
      return socketFailed(w.error());
    }
    char buf[16 * 1024];
    for (;;) {
      auto next = c.reader().Next();
      if (!next) return Fail(next.error());
      if (*next) {
        // Cleared before the type is looked at: after an error reply the stream stands at the end
        // of a reply, so the connection can serve again.
        if (io != nullptr) *io = false;
        Reply r = std::move(**next);
        if (r.type == Reply::Type::kError) return Fail(Error(r.str, ErrServer));
        return r;
      }
      auto n = c.tls() != nullptr ? c.tls()->Read(raw, buf, sizeof(buf)) : raw.Read(buf, sizeof(buf));
      if (!n) return socketFailed(n.error());
      // A refusal by the reader, such as a reply over the budget, leaves io true and lost false:
      // this connection closes while the idle ones stay.
      if (auto f = c.reader().Feed(std::string_view(buf, *n)); !f) return Fail(f.error());
    }
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

std::unique_ptr<Client> Client::New(Options opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Result<std::unique_ptr<Client>> Client::Open(std::string_view url) {
  auto o = ParseURL(url);
  if (!o) return Fail(o.error());
  return New(std::move(*o));
}

Result<Reply> Client::Do(const Context& ctx, const std::vector<std::string>& args) {
  if (args.empty()) return Failf("redis: empty command");
  if (auto err = ctx.Err()) return Fail(*err);
  // A failure to reach the server, unless the caller's context ended it.
  auto lostWith = [&](const Error& e) -> Result<Reply> {
    impl_->drop();
    if (auto err = ctx.Err()) return Fail(*err);
    // The message is kept but the kind is replaced, so timeouts, refused dials and closed streams
    // reach the caller as one kind.
    return Fail(Error(e.Message(), ErrConnection));
  };
  bool lost = false;
  auto conn = impl_->take(ctx, &lost);
  if (!conn) return lost ? lostWith(conn.error()) : Fail(conn.error());
  bool io = true;
  auto r = impl_->roundTrip(ctx, **conn, args, &io, &lost);
  // While io is true the connection is not given back and closes with conn; a late reply left on
  // it would otherwise answer the wrong command.
  if (!io) impl_->give(std::move(*conn));
  if (!r && lost) return lostWith(r.error());
  return r;
}

void Client::Close() {
  std::lock_guard lock(impl_->mu);
  // Commands already running finish on connections of their own; give sees the flag and lets those
  // close.
  impl_->closed = true;
  impl_->idle.clear();
}

}  // namespace qvl::redis
