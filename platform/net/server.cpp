#include "platform/net/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/base/allocator.hpp"
#include "platform/base/cpus.hpp"
#include "platform/base/text.hpp"
#include "platform/net/header_tokens.hpp"
#include "platform/net/loopback.hpp"
#include "platform/net/request_reader.hpp"

namespace qvl::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes of an unread request body the server reads after the handler
// returns so the connection can be kept; beyond that it is closed.
constexpr size_t kMaxPostHandlerRead = 256 << 10;
// A reply body is held back (for a Content-Length) up to this size; past
// it the reply goes out chunked.
constexpr size_t kMaxBufferedBody = 1 << 20;
// What one read from a socket takes at most; also how far a connection
// reads ahead of its running handler (pipelined requests).
constexpr size_t kReadChunk = 64 << 10;
// What the loop's wait on a connection reads into when the socket becomes
// readable: most requests fit whole, and a bigger one is read on from there.
constexpr size_t kWaitRead = 2 << 10;
// A header this small always gets through, even when the header memory is
// spent: the budget exists to stop the huge ones, not well-behaved clients.
constexpr size_t kHeaderAllowance = 16 << 10;
// After an error reply the server reads (and drops) what the client is
// still sending for a moment before it closes, so the client sees the
// reply instead of a reset: enough for the largest upload a route takes.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = size_t{64} << 20;
// Descriptors kept free for everything else the process opens.
constexpr uint64_t kReservedFiles = 64;
// Event loops, one per core: each owns a share of the connections, and its
// requests wait behind the one its thread is running for at most a moment
// (kHandOffAfter) before another thread takes the loop over. More loops
// than cores would only add wake-ups; fewer would leave cores idle.
constexpr size_t kMaxLoops = 16;
// Threads kept alive however idle the server is.
constexpr size_t kWarmWorkers = 4;
// A new connection goes to the first loop that holds fewer than this many,
// and to the least loaded one when all hold as many. The runner's clients
// run on the same machine: a few clients' connections then wake a few
// loops, each finding several replies' worth of work per wake-up, and
// leave the other cores to the clients; many connections still spread
// over every loop; and one client's requests one after the other stay on
// the first loop, whose thread is warm, rather than waking a cold thread
// (and a fresh allocator heap) each turn.
constexpr size_t kConnsPerLoop = 8;
// Before a busy loop sleeps, it looks for new events for this long. A
// local client sends its next request within microseconds of the last
// reply, and waking a sleeping loop costs the sender a cross-core wake-up
// in the kernel, more than the look costs the loop. A loop only looks
// while looking has paid off lately: after at most kSpinCredit looks in a
// row that find nothing it sleeps straight away again, as an idle or
// lightly used loop always does.
constexpr auto kSpinFor = std::chrono::microseconds(50);
constexpr int kSpinCredit = 8;
// A handler that runs longer than this on its loop's thread gets the
// thread to itself: another thread takes the loop over. When no thread
// could take it, the hand-off is tried again this much later.
constexpr auto kHandOffAfter = std::chrono::milliseconds(1);
constexpr auto kHandOffRetry = std::chrono::milliseconds(1);
// Until a handler has run this long, only a thread of the pool that is
// idle takes its loop over; a new thread is started for it only after.
// The thread that filled in last is often a moment from idle again (done,
// but not yet back, or kept from its core by the handler's own work), and
// a thread new to the work keeps allocator pages of its own, some 60 KiB,
// for as long as it lives.
constexpr auto kNewThreadForHandlerAfter = std::chrono::milliseconds(5);
// Looks in a row that find no handler running before the watcher sleeps
// until one starts (see Watch).
constexpr int kWatchQuietLooks = 3;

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

// Whether a bound address is a loopback one: 127.0.0.0/8, ::1 or an
// IPv4-mapped 127.0.0.0/8.
bool IsLoopbackSockAddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr) >> 24) == 127;
  }
  if (ss.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  return false;
}

int SockAddrPort(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

// The Date header, formatted once a second per thread.
const std::string& HttpDate() {
  thread_local std::time_t cached_at = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_at || cached.empty()) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cached_at = now;
  }
  return cached;
}

bool BodyAllowed(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

// A small content sniffer for replies that name no Content-Type: the
// common signatures, else text or binary.
std::string_view SniffContentType(std::string_view data) {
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

// Sends every byte of `iov[0..n)` with as few system calls as the socket
// allows, waiting while the peer's window is full. Modifies `iov`.
Result<> SendAllV(int fd, iovec* iov, int n) {
  while (n > 0 && iov->iov_len == 0) {
    ++iov;
    --n;
  }
  while (n > 0) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(n);
    ssize_t sent = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return Fail(ErrnoError("write", errno));
        continue;
      }
      return Fail(ErrnoError("write", errno));
    }
    auto left = static_cast<size_t>(sent);
    while (n > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --n;
    }
    if (n > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return Ok();
}

// Sends all of `data` on a non-blocking socket, waiting while the peer's
// window is full. Ends with an error once the socket is shut down.
Result<> SendAll(int fd, std::string_view data) {
  iovec v{const_cast<char*>(data.data()), data.size()};
  return SendAllV(fd, &v, 1);
}

}  // namespace


// ---- Listener ----

void Listener::Close() { fd_.Reset(); }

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
  // The resolver takes a number past 65535 modulo 65536 (99999 becomes
  // 34463): the socket would listen on a port nobody asked for.
  unsigned number = 0;
  const auto [end, parsed] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || parsed != std::errc() || end != port.data() + port.size() || number > 65535) {
    return Fail(qvl::Error(fmt::format("listen tcp {}: address {}: invalid port", addr, port), ErrInvalid));
  }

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

// Where a connection stands. Written under the connection's mutex; read
// without it only to pick a connection to evict.
enum class Phase : uint8_t {
  kIdle,     // waiting for the first byte of a request
  kHeader,   // reading a request's header
  kHandler,  // a handler serves the request
  kLinger,   // an error reply went out; dropping what the client still sends
  kClosed,
  kTaken,  // a handler took the connection over
};

int64_t Ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

// Lets go of the room the thread keeps for its next reply (see SpareBody).
void LetGoOfReplyRoom();

// The threads that drive the event loops and run handlers: a pool that
// grows while every thread is busy, so a handler that streams for hours
// costs one thread and never holds up the next request, and that shrinks
// back to a few warm threads when they idle.
class WorkerPool {
 public:
  WorkerPool(size_t max, base::Duration idle)
      : max_(std::max<size_t>(max, 1)),
        idle_timeout_(idle.count() > 0 ? idle : std::chrono::duration_cast<base::Duration>(std::chrono::seconds(30))) {}
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`; starts a thread when none is free and the cap allows
  // (or regardless of the cap, with `force`).
  void Submit(std::function<void()> job, bool force = false) {
    std::list<std::jthread> reaped;
    {
      std::lock_guard lock(mu_);
      reaped.splice(reaped.end(), finished_);
      queue_.push_back(std::move(job));
      if (!idlers_.empty()) {
        // The thread that went idle last takes it: its stack, its
        // allocator's pages and its cache are the warmest, and threads
        // that are not needed stay idle long enough to end.
        Idler* w = idlers_.back();
        idlers_.pop_back();
        w->woken = true;
        ++promised_;
        w->cv.notify_one();
      } else if (queue_.size() > promised_ && (threads_.size() < max_ || force) && !stopping_) {
        Spawn();
      }
    }
    // `reaped` joins threads that already returned, outside the lock.
  }

  // Whether a job submitted now would start at once: on an idle thread,
  // or (with `or_new`) on one started for it.
  [[nodiscard]] bool CanStartNow(bool or_new = true) const {
    std::lock_guard lock(mu_);
    return !stopping_ && (idlers_.size() + promised_ > queue_.size() || (or_new && threads_.size() < max_));
  }

  // Lets queued and running jobs finish, then joins every thread.
  void Stop() {
    std::list<std::jthread> all;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (Idler* w : idlers_) w->cv.notify_one();
      all.splice(all.end(), threads_);
      all.splice(all.end(), finished_);
    }
    all.clear();
  }

  [[nodiscard]] size_t Workers() const {
    std::lock_guard lock(mu_);
    return threads_.size();
  }
  [[nodiscard]] size_t Busy() const {
    std::lock_guard lock(mu_);
    return busy_;
  }

 private:
  void Spawn() {
    threads_.emplace_back();
    auto self = std::prev(threads_.end());
    try {
      *self = std::jthread([this, self] { Run(self); });
    } catch (const std::system_error&) {
      // Out of threads: the job waits for one of those running.
      threads_.erase(self);
    }
  }

  void Run(std::list<std::jthread>::iterator self) {
    std::unique_lock lock(mu_);
    bool worked = false;  // since the thread last gave back its freed memory
    for (;;) {
      while (queue_.empty() && !stopping_) {
        Idler me;
        idlers_.push_back(&me);
        const auto handed = [&] { return me.woken || stopping_; };
        if (worked && !me.cv.wait_for(lock, base::kQuietBeforeReturningMemory, handed)) {
          // Idle a while after a job: what it freed is given back before
          // the thread sleeps on (still an idler, so a job may come
          // meanwhile).
          lock.unlock();
          LetGoOfReplyRoom();
          base::ReturnThreadFreedMemory();
          lock.lock();
        }
        worked = false;
        me.cv.wait_for(lock, idle_timeout_, handed);
        if (me.woken) {
          --promised_;
          continue;
        }
        std::erase(idlers_, &me);
        if (!stopping_ && threads_.size() > kWarmWorkers) {
          // Hand our own handle to the next Submit or Stop, which joins it.
          finished_.splice(finished_.end(), threads_, self);
          return;
        }
      }
      if (queue_.empty()) return;  // stopping
      auto job = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      lock.unlock();
      try {
        job();
      } catch (...) {
        // Jobs guard themselves; nothing may end this thread early.
      }
      job = nullptr;
      worked = true;
      lock.lock();
      --busy_;
    }
  }

  const size_t max_;
  const base::Duration idle_timeout_;
  // An idle thread, waiting on its own condition to be handed a job.
  struct Idler {
    std::condition_variable cv;
    bool woken = false;
  };

  mutable std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::list<std::jthread> threads_;
  std::list<std::jthread> finished_;
  // The idle threads, the one idle longest first.
  std::vector<Idler*> idlers_;
  // Threads woken for a job that have not yet taken one.
  size_t promised_ = 0;
  size_t busy_ = 0;
  bool stopping_ = false;
};

// One event loop and the connections it watches. One pool thread at a time
// drives it; that thread runs the handlers of its requests itself, so a
// request costs no hand-over between threads, until a handler runs long:
// then the loop passes to another thread and the first one stays with its
// handler.
struct Conn;

struct Loop {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  asio::steady_timer sweep{ioc};
  std::vector<char> scratch = std::vector<char>(kReadChunk);  // for the driving thread
  // Which thread drives the loop: the driver whose token this is.
  std::atomic<uint64_t> token{0};
  // The driver's token and whether it runs a handler now (Pack).
  std::atomic<uint64_t> state{0};
  std::atomic<int64_t> handler_since{0};
  // The last handler the driver ran was the sweep (set by the sweep, taken
  // by the driver).
  bool swept = false;
  // The connection whose request the driver runs straight from its read,
  // with no read of the socket pending meanwhile; a hand-off starts one, so
  // that a long handler still learns when its client leaves.
  std::mutex inline_mu;
  std::shared_ptr<Conn> inline_conn;
  // The connections it serves (under the server's lock).
  size_t conns = 0;
  // A driver that gave the loop away for a long handler takes it back
  // once the handler ends, and the thread that filled in goes idle again:
  // otherwise the loop and the requests it runs itself wander from thread
  // to thread, and each thread they visit keeps allocator pages and stack
  // of its own for them. Every change of driver is made under `driver_mu`.
  std::mutex driver_mu;
  std::condition_variable back_cv;
  // A former driver waits for the loop: written under the lock, also read
  // without it as a hint.
  std::atomic<bool> back_wanted{false};
  uint64_t back_token = 0;  // the token it is given, 0 until then
};

// A read of a connection's socket that the loop's reactor performs as the
// socket becomes readable, and that tells the reactor when it emptied the
// socket, so that the next read costs no system call before it waits.
//
// The reactor registers each socket for reading once, edge-triggered, and
// keeps a flag per descriptor: whether a read starting now should first
// try the socket. Asio's own read (async_read_some) clears it only on the
// end of the stream, so after every request the next read begins with a
// receive that finds nothing; its wait (async_wait) never tries but
// re-arms the descriptor with epoll_ctl each time. This read clears the
// flag whenever it got fewer bytes than it had room for: the socket was
// empty then, anything that arrives later makes a new edge, and the next
// read just waits for it. A kept-alive request then costs its receive and
// its reply, and the loop's wait for events.
struct SocketRead : asio::detail::reactor_op {
  SocketRead() : reactor_op(boost::system::error_code(), &Perform, &Complete) {}

  int fd = -1;
  char* data = nullptr;
  size_t size = 0;
  // Held while the read is outstanding; handed to `on_done` on completion.
  std::shared_ptr<Conn> conn;
  Server::Impl* srv = nullptr;
  void (*on_done)(Server::Impl& srv, std::shared_ptr<Conn> conn, const boost::system::error_code& ec, size_t n) = nullptr;

  static status Perform(asio::detail::reactor_op* base) {
    auto* op = static_cast<SocketRead*>(base);
    for (;;) {
      ssize_t n = ::recv(op->fd, op->data, op->size, 0);
      if (n >= 0) {
        op->ec_ = {};
        op->bytes_transferred_ = static_cast<size_t>(n);
        return static_cast<size_t>(n) < op->size ? status::done_and_exhausted : status::done;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return status::not_done;
      op->ec_ = boost::system::error_code(errno, boost::system::system_category());
      op->bytes_transferred_ = 0;
      return status::done;
    }
  }

  // `owner` is null when the loop is destroyed with the read still queued.
  static void Complete(void* owner, asio::detail::scheduler_operation* base, const boost::system::error_code&,
                       size_t) {
    auto* op = static_cast<SocketRead*>(base);
    // The connection may own the last reference to itself, and so to `op`.
    std::shared_ptr<Conn> conn = std::move(op->conn);
    if (owner == nullptr) return;
    const boost::system::error_code ec = op->ec_;
    const size_t n = op->bytes_transferred_;
    op->on_done(*op->srv, std::move(conn), ec, n);
  }
};

// Whether the reactor can be handed a SocketRead (the interface of the
// reactor that Asio uses on Linux, which is not part of its public API).
template <class Reactor>
concept TakesReactorOps = requires(Reactor& r, typename Reactor::per_descriptor_data& d, asio::detail::reactor_op* op) {
  r.start_op(Reactor::read_op, 0, d, op, false, true);
};

// A connection's socket, which queues a SocketRead on its loop's reactor.
class ConnSocket : public tcp::socket {
 public:
  explicit ConnSocket(asio::io_context& ioc)
      : tcp::socket(ioc), reactor_(asio::use_service<asio::detail::reactor>(ioc)) {}

  void StartRead(SocketRead& op) { Start(reactor_, op); }

 private:
  template <class Reactor>
  void Start(Reactor& reactor, SocketRead& op) {
    op.ec_ = {};
    op.bytes_transferred_ = 0;
    if constexpr (TakesReactorOps<Reactor>) {
      auto& impl = impl_.get_implementation();
      reactor.start_op(Reactor::read_op, impl.socket_, impl.reactor_data_, &op, false, true);
    } else {
      // Another reactor: Asio's own read, with its extra receive.
      async_read_some(asio::buffer(op.data, op.size), [&op](const boost::system::error_code& ec, size_t n) {
        op.ec_ = ec;
        op.bytes_transferred_ = n;
        std::shared_ptr<Conn> conn = std::move(op.conn);
        op.on_done(*op.srv, std::move(conn), ec, n);
      });
    }
  }

  asio::detail::reactor& reactor_;
};

// What a loop's driver is doing. kSending: its handler has a reply ready
// that goes out whole and nothing of the request left to read, so it stays
// the driver for the write instead of being handed off.
enum : uint64_t { kDriving = 0, kInHandler = 1, kHandedOff = 2, kSending = 3 };
uint64_t Pack(uint64_t token, uint64_t what) { return token << 2 | what; }

// The loop this thread drives, and as which driver.
thread_local Loop* t_loop = nullptr;
thread_local uint64_t t_token = 0;
// The loop was handed to another thread while this one ran a handler.
thread_local bool t_handed_off = false;
// The loop this thread asked back as its handler's reply went out (see
// AskBack), to wait for in TakeBack.
thread_local Loop* t_asked = nullptr;

struct Conn {
  Conn(Loop& l, int f, RequestLimits limits) : loop(l), sock(l.ioc), fd(f), reader(limits) {}

  Loop& loop;
  ConnSocket sock;  // touched only on the loop's thread
  const int fd;      // the socket, open while fd_open
  uint64_t id = 0;
  std::string remote;
  bool v6 = false;
  bool via_loopback = false;  // accepted by a listener bound to a loopback address
  // The Host of this connection's last request that named this machine
  // ("" for none yet): a client sends the same one every time, which then
  // needs no parse. Used by the request's own thread only.
  std::string loopback_host;

  std::mutex mu;
  std::atomic<Phase> phase{Phase::kIdle};
  std::atomic<int64_t> phase_since{0};  // when the phase began, for eviction
  Clock::time_point deadline = Clock::time_point::max();
  bool fd_open = true;
  bool waiting = false;     // the loop's read of the socket is outstanding
  bool first = true;        // no request read yet
  bool in_handler = false;  // a worker owns the request
  bool watch = false;       // the request's body is read: the loop reads on, to notice a hang-up
  bool peer_gone = false;
  bool close_when_done = false;
  bool evicting = false;  // guarded by the server's mutex
  // The running request's reply went out before its end without a length:
  // an event stream, which a pause does not wait for.
  std::atomic<bool> streaming{false};
  std::string buf;        // bytes read and not yet consumed, from `start`
  size_t start = 0;
  size_t charged = 0;  // bytes of this connection in the header budget
  size_t lingered = 0;
  RequestReader reader;
  std::function<void()> cancel;  // ends the running request's context
  // A take-over that waits for the loop's outstanding read to end, so that
  // what that read brought goes to the taker (see TakeOver).
  std::function<void(std::string_view)> finish_taking;
  std::array<char, kWaitRead> inbox{};  // what the loop's read fills; loop thread only
  SocketRead read;                      // the loop's read, while `waiting`
  // The server's context as the connection was admitted, and the
  // connection's own child of it (made with its first request); only the
  // thread serving the connection's request touches them.
  qvl::Context base;
  std::optional<qvl::Context> ctx;

  [[nodiscard]] std::string_view Pending() const { return std::string_view(buf).substr(start); }
  void Consume(size_t n) {
    start += n;
    if (start >= buf.size()) {
      buf.clear();
      start = 0;
    }
  }
  void Append(std::string_view data) {
    if (start > 0 && start >= buf.size() / 2) {
      buf.erase(0, start);
      start = 0;
    }
    buf.append(data);
  }
  // Lets a buffer that grew for one big header go.
  void Trim() {
    if (buf.empty() && buf.capacity() > kReadChunk) std::string().swap(buf);
  }
};

// kLinger: the reply is out but the client may still be sending the body;
// the connection closes after dropping what follows for a moment.
enum class Outcome { kKeep, kClose, kLinger, kTaken };

// A buffer whose capacity stays with the thread for its next reply, so a
// small reply costs no allocation for its body or its head. Capacity past
// kKeepCapacity is let go at once, and all of it once the thread goes
// quiet (LetGoOfReplyRoom): the room is for a stream of requests, and at
// rest it would keep the largest reply of the last one, which grows with
// what the reply lists (every shell, every workspace).
constexpr size_t kKeepCapacity = 64 << 10;
// A reply body this small goes out with its head in one write that an
// empty socket buffer always takes whole.
constexpr size_t kWholeReply = 8 << 10;

std::string& SpareBody() {
  thread_local std::string spare;
  return spare;
}

std::string& HeadScratch() {
  thread_local std::string scratch;
  return scratch;
}

// The reply fields of the thread's last reply, emptied, so that the next
// reply sets its fields into strings that already have room.
net::Header& SpareHeader() {
  thread_local net::Header spare;
  return spare;
}

void LetGoOfReplyRoom() {
  std::string().swap(SpareBody());
  std::string().swap(HeadScratch());
}

// A field the server puts in a reply head itself, replacing any the
// handler set under the same key.
struct ServerField {
  std::string_view key;
  std::string_view value;
  bool drop = false;  // remove the handler's field, put none in its place
};

// Appends "key: value\r\n", with line breaks in the value made spaces so
// that a value never carries a line onto the wire.
void AppendField(std::string& out, std::string_view key, std::string_view value) {
  const size_t at = out.size();
  const size_t total = at + key.size() + value.size() + 4;
  // The size handed to the callback is not used: g++ 12 passes the grown
  // capacity there when the string has to allocate.
  out.resize_and_overwrite(total, [&](char* d, size_t) {
    d += at;
    std::memcpy(d, key.data(), key.size());
    d += key.size();
    *d++ = ':';
    *d++ = ' ';
    std::memcpy(d, value.data(), value.size());
    // A value almost never holds a line break: two library scans find out
    // faster than a loop over every byte.
    if (std::memchr(d, '\r', value.size()) != nullptr || std::memchr(d, '\n', value.size()) != nullptr) {
      std::replace_if(d, d + value.size(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    }
    d += value.size();
    *d++ = '\r';
    *d = '\n';
    return total;
  });
}

class ConnWriter : public ResponseWriter {
 public:
  // `take_over`, when given, hands the connection to the handler (see
  // TakeOver); it is called with `take_over_arg`.
  using TakeOverFn = Result<TakenConnection> (*)(void*);

  // `no_keep_alive`: while set, every reply head says "Connection: close".
  ConnWriter(int fd, bool head, unsigned version, bool keep_alive, const std::atomic<bool>* no_keep_alive)
      : fd_(fd), head_(head), version_(version), close_after_(!keep_alive), no_keep_alive_(no_keep_alive) {
    buf_.swap(SpareBody());
    std::swap(header_, SpareHeader());
  }
  ~ConnWriter() override {
    if (buf_.capacity() <= kKeepCapacity && buf_.capacity() > SpareBody().capacity()) {
      buf_.clear();
      buf_.swap(SpareBody());
    }
    // Once the status is chosen, the fields that went out hold the storage.
    net::Header& kept = status_ != 0 ? sent_header_ : header_;
    kept.Clear();
    std::swap(kept, SpareHeader());
  }
  ConnWriter(const ConnWriter&) = delete;
  ConnWriter& operator=(const ConnWriter&) = delete;

  net::Header& Header() override {
    if (header_moved_) {
      header_ = sent_header_;
      header_moved_ = false;
    }
    return header_;
  }

  void WriteHeader(int status) override {
    if (status_ != 0 || hijacked_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    // Changes to Header() from now on must not reach the wire: the fields
    // move aside (no copy) and come back as a copy only if asked for.
    sent_header_ = std::move(header_);
    header_ = {};
    header_moved_ = true;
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
  // Nothing has been sent yet and what Finish sends is small: it goes out
  // in one write that does not wait for the client.
  [[nodiscard]] bool GoesOutWhole() const { return !head_sent_ && !hijacked_ && buf_.size() <= kWholeReply; }
  int Status() const override { return status_; }

  Result<TakenConnection> TakeOver() override {
    if (status_ != 0 || head_sent_) {
      return Fail(qvl::Error("http: cannot take over a connection after the reply started", ErrNotSupported));
    }
    if (take_over_ == nullptr) return ResponseWriter::TakeOver();
    auto taken = take_over_(take_over_arg_);
    if (taken) hijacked_ = true;
    return taken;
  }

  // After the handler: sends what is left and ends the body.
  void Finish() {
    if (hijacked_) return;
    if (status_ == 0) WriteHeader(200);
    (void)Send(true);
    if (declared_ >= 0 && written_ < declared_ && BodyAllowed(status_) && !head_) close_after_ = true;
  }

  void SetTakeOver(TakeOverFn fn, void* arg) {
    take_over_ = fn;
    take_over_arg_ = arg;
  }
  // `fn(arg)` is called once when the head goes out before the handler
  // ends and without a length: the reply is a stream.
  void SetOnStream(void (*fn)(void*), void* arg) {
    on_stream_ = fn;
    on_stream_arg_ = arg;
  }
  [[nodiscard]] bool CloseAfter() const { return close_after_ || dead_.has_value(); }
  void ForceClose() { close_after_ = true; }
  [[nodiscard]] bool Hijacked() const { return hijacked_; }
  [[nodiscard]] const bool* HeadSentFlag() const { return &head_sent_; }

 private:
  // Sends the head (the first time), the body written since the last send
  // and, when `final`, the end of a chunked body: one system call for a
  // whole small reply.
  Result<> Send(bool final) {
    if (dead_) return Fail(*dead_);
    std::string& head = HeadScratch();
    head.clear();
    if (!head_sent_) {
      Head(final, head);
      head_sent_ = true;
      if (!final && declared_ < 0 && BodyAllowed(status_) && !head_ && on_stream_ != nullptr) {
        on_stream_(on_stream_arg_);
      }
    }
    bool body_ok = BodyAllowed(status_) && !head_;
    char size_line[24];
    iovec iov[4];
    int n = 0;
    auto add = [&](const void* p, size_t len) {
      if (len == 0) return;
      iov[n].iov_base = const_cast<void*>(p);
      iov[n].iov_len = len;
      ++n;
    };
    add(head.data(), head.size());
    bool chunk = body_ok && !buf_.empty() && chunked_;
    if (chunk) {
      auto r = fmt::format_to_n(size_line, sizeof size_line - 2, "{:x}", buf_.size());
      char* end = r.out;
      *end++ = '\r';
      *end++ = '\n';
      add(size_line, static_cast<size_t>(end - size_line));
    }
    if (body_ok) add(buf_.data(), buf_.size());
    static constexpr std::string_view kChunkEnd = "\r\n";
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    static constexpr std::string_view kChunkEndLast = "\r\n0\r\n\r\n";
    bool last = final && chunked_ && body_ok;
    if (chunk && last) {
      add(kChunkEndLast.data(), kChunkEndLast.size());
    } else if (chunk) {
      add(kChunkEnd.data(), kChunkEnd.size());
    } else if (last) {
      add(kLastChunk.data(), kLastChunk.size());
    }
    auto r = n == 0 ? Result<>(Ok()) : SendAllV(fd_, iov, n);
    buf_.clear();
    if (head.capacity() > kKeepCapacity) std::string().swap(head);
    if (!r) {
      dead_ = r.error();
      return r;
    }
    return Ok();
  }

  // Writes the status line and the fields to `out`: the handler's fields
  // as they stood when the status was chosen, merged in key order with
  // those the server decides (framing, Date, Connection), without
  // changing the handler's own.
  void Head(bool final, std::string& out) {
    const net::Header& h = sent_header_;
    bool body_ok = BodyAllowed(status_);
    // The handler's fields the server looks at, in one pass over the
    // (canonical, sorted) keys rather than a look-up each.
    const std::string* conn_field = nullptr;
    const std::string* length_field = nullptr;
    bool has_type = false, has_encoding = false, has_date = false;
    for (const auto& [k, values] : h) {
      if (values.empty()) continue;
      std::string_view key = k;
      if (key == "Connection") {
        conn_field = &values.front();
      } else if (key == "Content-Encoding") {
        has_encoding = true;
      } else if (key == "Content-Length") {
        length_field = &values.front();
      } else if (key == "Content-Type") {
        has_type = true;
      } else if (key == "Date") {
        has_date = true;
      }
    }
    if ((conn_field != nullptr && HeaderHasToken(*conn_field, "close")) || no_keep_alive_->load()) close_after_ = true;
    // The server's fields, in ascending key order.
    ServerField connection{"Connection", {}};
    ServerField length{"Content-Length", {}};
    ServerField type{"Content-Type", {}};
    ServerField date{"Date", {}};
    ServerField encoding{"Transfer-Encoding", {}};
    char length_text[24];
    if (!body_ok) {
      length.drop = true;
      encoding.drop = true;
    } else {
      if (const std::string* v = length_field) {
        char* end = nullptr;
        long long n = std::strtoll(v->c_str(), &end, 10);
        if (end != nullptr && *end == '\0' && n >= 0) declared_ = n;
        if (declared_ >= 0 && written_ > declared_) close_after_ = true;
      } else if (final && (!head_ || !buf_.empty())) {
        auto r = std::to_chars(length_text, length_text + sizeof length_text, buf_.size());
        length.value = std::string_view(length_text, r.ptr);
      } else if (!head_ && version_ >= 11) {
        chunked_ = true;
        encoding.value = "chunked";
      } else if (!head_) {
        close_after_ = true;  // HTTP/1.0: the body ends with the connection
      }
      if (!has_type && !has_encoding && !buf_.empty()) type.value = SniffContentType(buf_);
    }
    if (!has_date) date.value = HttpDate();
    if (close_after_) {
      connection.value = "close";
    } else if (version_ == 10) {
      connection.value = "keep-alive";
    }
    const ServerField* ours[] = {&connection, &length, &type, &date, &encoding};

    std::string_view text = StatusText(status_);
    out.reserve(256);
    out += "HTTP/1.1 ";
    char code[8];
    out.append(code, std::to_chars(code, code + sizeof code, status_).ptr);
    out += ' ';
    if (text.empty()) {
      fmt::format_to(std::back_inserter(out), "status code {}", status_);
    } else {
      out += text;
    }
    out += "\r\n";
    size_t next = 0;  // the first of ours not yet written
    auto write_ours_before = [&](std::string_view key, bool inclusive) {
      while (next < std::size(ours) && (ours[next]->key < key || (inclusive && ours[next]->key == key))) {
        if (!ours[next]->value.empty()) AppendField(out, ours[next]->key, ours[next]->value);
        ++next;
      }
    };
    for (const auto& [k, values] : h) {
      write_ours_before(k, false);
      const ServerField* same = next < std::size(ours) && ours[next]->key == k ? ours[next] : nullptr;
      if (same != nullptr && (same->drop || !same->value.empty())) {
        write_ours_before(k, true);  // ours replaces the handler's
        continue;
      }
      for (const auto& v : values) AppendField(out, k, v);
    }
    while (next < std::size(ours)) {
      if (!ours[next]->value.empty()) AppendField(out, ours[next]->key, ours[next]->value);
      ++next;
    }
    out += "\r\n";
  }

  int fd_;
  bool head_;
  unsigned version_;
  bool close_after_;
  net::Header header_;
  net::Header sent_header_;
  bool header_moved_ = false;
  int status_ = 0;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool flushed_ = false;
  bool hijacked_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string buf_;
  std::optional<qvl::Error> dead_;
  TakeOverFn take_over_ = nullptr;
  void* take_over_arg_ = nullptr;
  void (*on_stream_)(void*) = nullptr;
  void* on_stream_arg_ = nullptr;
  const std::atomic<bool>* no_keep_alive_;
};

std::string ErrorReply(std::string_view status_and_text) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
                     status_and_text.substr(0, status_and_text.find(':')), status_and_text);
}

// kQuiet: idle with nothing sent by the client yet, neither buffered nor
// waiting on the socket (a request already on its way is served instead).
enum class CloseIf { kAlways, kIdle, kWaiting, kQuiet };

}  // namespace

struct Server::Impl {
  Handler handler;
  ServerOptions opts;
  RequestLimits limits;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<Listener> pending;  // added, not yet accepted from
  std::vector<std::string> addrs;
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> pausing{false};        // see Pause
  std::atomic<bool> no_keep_alive{false};  // shutting down or pausing
  std::atomic<bool> watch_asleep_hint{false};  // watch_asleep, readable without the lock
  bool listeners_closed = false;
  bool accept_halted = false;  // loop 0 has run the pause's PauseAccepting
  int serving = 0;
  qvl::Context base_ctx;
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns;  // not taken over
  std::map<uint64_t, std::function<void()>> taken;            // cancels of handlers that took their connection
  uint64_t next_id = 1;
  size_t cap = 0;
  std::atomic<size_t> header_bytes{0};

  WorkerPool pool;
  std::vector<std::unique_ptr<Loop>> loops;
  bool loops_started = false;
  std::mutex watch_mu;
  std::condition_variable watch_cv;
  bool watch_asleep = false;  // guarded by watch_mu
  bool watch_stop = false;    // guarded by watch_mu
  std::jthread watcher;

  // Accepting, on the first loop only.
  struct Acceptor {
    explicit Acceptor(asio::io_context& ioc) : acc(ioc), retry(ioc) {}
    Listener ln;
    tcp::acceptor acc;
    asio::steady_timer retry;
    bool stopped = false;
    bool loopback = false;  // the listener is bound to a loopback address
    // Counts pauses and resumes: a wait armed before one finds it changed
    // and leaves the accepting to the wait armed after it.
    uint64_t gen = 0;
  };
  std::vector<std::shared_ptr<Acceptor>> acceptors;
  bool accepting_stopped = false;
  bool accepting_paused = false;  // by Pause; loop 0 only
  int reserve_fd = -1;  // given up to accept-and-close when out of descriptors

  Impl(Handler h, ServerOptions o)
      : handler(std::move(h)), opts(o), pool(o.max_workers + LoopCount(), o.worker_idle_timeout) {
    limits.max_header_bytes = opts.max_header_bytes;
  }

  ~Impl() {
    if (reserve_fd >= 0) ::close(reserve_fd);
  }

  // ---- loops ----

  base::Duration SweepEvery() const {
    base::Duration d = std::chrono::duration_cast<base::Duration>(kLingerTime);
    if (opts.read_header_timeout.count() > 0) d = std::min(d, opts.read_header_timeout);
    if (opts.idle_timeout.count() > 0) d = std::min(d, opts.idle_timeout);
    d /= 4;
    return std::clamp<base::Duration>(d, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
  }

  void StartLoopsLocked() {
    loops_started = true;
    reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (size_t i = 0; i < LoopCount(); ++i) {
      auto l = std::make_unique<Loop>();
      Loop* raw = l.get();
      Sweep(*raw);
      loops.push_back(std::move(l));
      pool.Submit([this, raw] { Drive(*raw, 0); }, true);
    }
    watcher = std::jthread([this](std::stop_token st) { Watch(st); });
  }

  static size_t LoopCount() {
    // The cores this process may run on (its affinity, which a container
    // or taskset narrows), not every core of the machine.
    return std::clamp<size_t>(base::UsableCPUs(), 1, kMaxLoops);
  }

  // Runs `l` for as long as this thread is its driver, and again after a
  // long handler when it takes the loop back.
  void Drive(Loop& l, uint64_t token) {
    {
      std::lock_guard lock(l.driver_mu);
      // Taken back by the thread that gave it away before this one started.
      if (l.token.load() != token) return;
      l.state.store(Pack(token, kDriving));
    }
    for (bool again = false;; again = true) {
      DriveWhileDriver(l, token, again);
      if (!std::exchange(t_handed_off, false)) return;
      auto back = TakeBack(l);
      if (!back) return;
      token = *back;
    }
  }

  // `worked`: the thread comes from a handler of its own (see below).
  void DriveWhileDriver(Loop& l, uint64_t token, bool worked) {
    t_loop = &l;
    t_token = token;
    // How well looking before sleeping has paid lately: raised by each
    // look that found work and by each sleep short enough that a look
    // would have, lowered by each look that found nothing.
    int credit = 0;
    const auto paid = [&credit] { credit = std::min(credit + 1, kSpinCredit); };
    // Whether the loop has run work since this thread last gave back its
    // freed memory (`worked`); the sweep's timer alone does not count.
    // A handler this thread ran may have given the loop to another driver
    // (handed off for a long handler, or back to a former driver that
    // waited): `swept` is that driver's from then on, and this one leaves.
    const auto ran = [&worked, &l, token] {
      if (l.token.load() == token) worked = !std::exchange(l.swept, false) || worked;
    };
    // The first wake of a thread that starts driving (not one back from a
    // handler of its own) finds what was queued for the loop before it
    // came (a hand-off queues the read of the handler's connection): no
    // sign that looking would pay, so it earns no look. A thread taking a
    // loop over for a long handler otherwise spun for kSpinFor at once,
    // beside the handler's own work.
    bool fresh = !worked;
    // run_one returns at once, with 0, once the loop is stopped.
    while (l.token.load() == token) {
      if (l.back_wanted.load(std::memory_order_relaxed) && GiveBack(l, token)) break;
      try {
        if (credit > 0) {
          // Only a handler can be handed off, so the token holds while
          // nothing runs.
          const auto until = Clock::now() + kSpinFor;
          size_t n = 0;
          while (n == 0 && Clock::now() < until) n = l.ioc.poll_one();
          if (n != 0) {
            ran();
            paid();
            continue;
          }
          --credit;
        }
        const auto slept = Clock::now();
        if (worked) {
          // Quiet for a while after work: what the work freed is given
          // back before the loop sleeps on.
          if (l.ioc.run_one_for(base::kQuietBeforeReturningMemory) == 0) {
            if (l.ioc.stopped()) break;
            LetGoOfReplyRoom();
            base::ReturnThreadFreedMemory();
            worked = false;
            continue;
          }
        } else if (l.ioc.run_one() == 0) {
          break;
        }
        ran();
        if (!std::exchange(fresh, false) && Clock::now() - slept < kSpinFor) paid();
      } catch (const std::exception& e) {
        fmt::print(stderr, "http: event loop: {}\n", e.what());
      } catch (...) {
        fmt::print(stderr, "http: event loop: unknown exception\n");
      }
    }
    t_loop = nullptr;
  }

  // Gives `l` a new driver when the one with `token` is inside a handler;
  // false when that driver has left the handler already, or when no thread
  // could take over. A former driver waiting to take the loop back is that
  // driver; otherwise an idle pool thread is, or (with `new_thread`) one
  // started for it.
  bool HandOff(Loop& l, uint64_t token, bool new_thread) {
    const uint64_t next = token + 1;
    bool to_waiter = false;
    {
      std::lock_guard lock(l.driver_mu);
      if (l.token.load() == UINT64_MAX) return false;  // stopping
      to_waiter = l.back_wanted.load();
      if (!to_waiter && !pool.CanStartNow(new_thread)) return false;
      uint64_t expect = Pack(token, kInHandler);
      if (!l.state.compare_exchange_strong(expect, Pack(token, kHandedOff))) return false;
      if (to_waiter) {
        GiveLocked(l, next);
      } else {
        l.token.store(next);
      }
    }
    WatchUnwatched(l);
    if (!to_waiter) pool.Submit([this, &l, next] { Drive(l, next); }, true);
    return true;
  }

  // Makes `next` the loop's token and hands the loop to the former driver
  // that waits for it, as `next` (driver_mu held).
  static void GiveLocked(Loop& l, uint64_t next) {
    l.token.store(next);
    l.state.store(Pack(next, kDriving));
    l.back_wanted.store(false);
    l.back_token = next;
    l.back_cv.notify_all();
  }

  // The driver with `token`, between two turns of its loop or about to run
  // a handler: gives the loop to a former driver that waits for it, if one
  // does.
  bool GiveBack(Loop& l, uint64_t token) {
    std::lock_guard lock(l.driver_mu);
    if (!l.back_wanted.load() || l.token.load() != token) return false;
    GiveLocked(l, token + 1);
    return true;
  }

  // After its long handler, by the thread that gave `l` away: the loop
  // back, with the token to drive it as, unless another former driver
  // waits for it already or the server stops. The driver gives it at its
  // next turn, or as it starts a handler, so the wait is for no more than
  // one short piece of the loop's work.
  std::optional<uint64_t> TakeBack(Loop& l) {
    std::unique_lock lock(l.driver_mu);
    if (std::exchange(t_asked, nullptr) != &l) {
      const uint64_t now = l.token.load();
      // One former driver at a time: another waits, or has been given the
      // loop and not yet woken to drive it.
      if (now == UINT64_MAX || l.back_wanted.load() || l.back_token != 0) return std::nullopt;
      if (l.state.load() == Pack(now - 1, kHandedOff)) {
        // The thread it went to has not started driving: it never will.
        l.token.store(now + 1);
        l.state.store(Pack(now + 1, kDriving));
        return now + 1;
      }
      l.back_wanted.store(true);
      lock.unlock();
      // Wakes a driver asleep in the loop, to give it.
      asio::post(l.ioc, [] {});
      lock.lock();
    }
    l.back_cv.wait(lock, [&] { return l.back_token != 0 || l.token.load() == UINT64_MAX; });
    if (l.back_token == 0) {
      l.back_wanted.store(false);
      return std::nullopt;
    }
    return std::exchange(l.back_token, 0);
  }

  // By the thread whose handler began as the driver with `token` and has
  // its whole reply ready to go out in one write: when the loop went to
  // another thread meanwhile, it asks for the loop back now, as TakeBack
  // would once the reply is out. The client cannot send its next request
  // before the reply, so the thread driving meanwhile sees the ask before
  // that request and hands it over with the loop: a client's requests one
  // after the other stay on one thread even when each runs long.
  //
  // `last`: nothing of the request is left to read after the write. A
  // driver that still has the loop then keeps it until the write is done:
  // handed off between this look and the write, the loop would be with the
  // other thread when the reply reaches the client, and that thread would
  // take and serve the client's next request, so that its work (and the
  // records it leaves, such as a new shell's) would keep pages on both.
  void AskBack(Loop& l, uint64_t token, bool last) {
    uint64_t expect = Pack(token, kInHandler);
    if (last ? l.state.compare_exchange_strong(expect, Pack(token, kSending)) : l.state.load() == expect) {
      return;  // still its driver
    }
    {
      std::lock_guard lock(l.driver_mu);
      const uint64_t now = l.token.load();
      if (now == UINT64_MAX || l.back_wanted.load() || l.back_token != 0) return;
      const uint64_t state = l.state.load();
      if (state == Pack(token, kInHandler)) return;
      t_asked = &l;
      if (state == Pack(now - 1, kHandedOff)) {
        // The thread it went to has not started driving: the loop is this
        // thread's again at once (as TakeBack would make it), before that
        // thread can start and read the next request.
        l.token.store(now + 1);
        l.state.store(Pack(now + 1, kDriving));
        l.back_token = now + 1;
        return;
      }
      l.back_wanted.store(true);
    }
    // Wakes a driver asleep in the loop, to give it.
    asio::post(l.ioc, [] {});
  }

  // The connection whose handler runs on a thread that no longer drives
  // the loop, with no read of its socket pending: the loop reads it from
  // now on, to see a hang-up (and hold a pipelined request) while the
  // handler runs.
  void WatchUnwatched(Loop& l) {
    std::shared_ptr<Conn> unwatched;
    {
      // Watched from now on: the slot is free for the next driver's own.
      std::lock_guard lock(l.inline_mu);
      unwatched = std::exchange(l.inline_conn, nullptr);
    }
    if (unwatched) WatchFromLoop(unwatched);
  }

  // Has the loop read `c` from now on, while its handler runs elsewhere.
  void WatchFromLoop(const std::shared_ptr<Conn>& c) {
    asio::post(c->loop.ioc, [this, c] { Guard(c, [&] { Pump(c, true); }); });
  }

  // Hands a loop over when its driver has been inside one handler for
  // kHandOffAfter (to a thread started for it only after
  // kNewThreadForHandlerAfter, when none is idle). Sleeps until the first moment a running handler reaches
  // that; a handler that starts meanwhile reaches it later, and the look
  // then finds it. With none running, the first that can come due is one
  // starting now, kHandOffAfter from now: the watcher looks again then,
  // so that the loops of a busy server seldom have to wake it, and after
  // kWatchQuietLooks such looks in a row it sleeps until a handler starts
  // (RunInline wakes it). A hand-off that found no thread to take the
  // loop is tried again after kHandOffRetry.
  void Watch(std::stop_token st) {
    std::stop_callback on_stop(st, [this] {
      {
        std::lock_guard lock(watch_mu);
        watch_stop = true;
      }
      watch_cv.notify_all();
    });
    int quiet = 0;  // looks in a row that found no handler running
    std::unique_lock lock(watch_mu);
    while (!watch_stop) {
      lock.unlock();
      std::optional<Clock::time_point> next;
      const auto now = Clock::now();
      for (auto& l : loops) {
        const uint64_t state = l->state.load();
        if ((state & 3) != kInHandler) continue;
        // Read after the state, so no older than the handler it tells of.
        const auto since = Clock::time_point(Clock::duration(l->handler_since.load()));
        auto due = since + kHandOffAfter;
        if (due <= now) {
          if (HandOff(*l, state >> 2, now - since >= kNewThreadForHandlerAfter)) continue;
          // No thread could take it, or the handler just ended (a later
          // one then comes due after this).
          due = now + kHandOffRetry;
        }
        next = next ? std::min(*next, due) : due;
      }
      lock.lock();
      quiet = next ? 0 : quiet + 1;
      if (!next && quiet < kWatchQuietLooks) next = now + kHandOffAfter;
      if (next) {
        watch_cv.wait_until(lock, *next, [&] { return watch_stop; });
        continue;
      }
      watch_asleep = true;
      watch_asleep_hint.store(true);
      // A handler that started before the hint was up is seen here; one
      // that starts after it wakes us.
      bool any = false;
      for (auto& l : loops) any = any || (l->state.load() & 3) == kInHandler;
      if (!any) watch_cv.wait(lock, [&] { return !watch_asleep || watch_stop; });
      watch_asleep = false;
      watch_asleep_hint.store(false);
      quiet = 0;
    }
  }

  void StopLoops() {
    if (watcher.joinable()) {
      watcher.request_stop();
      watcher.join();
    }
    for (auto& l : loops) {
      {
        std::lock_guard lock(l->driver_mu);
        l->token.store(UINT64_MAX);
      }
      l->back_cv.notify_all();
      l->work.reset();
      l->ioc.stop();
    }
  }

  // Closes what outlived its time limit: idle connections, slow headers,
  // lingering closes.
  void Sweep(Loop& l) {
    l.sweep.expires_after(SweepEvery());
    l.sweep.async_wait([this, &l](const boost::system::error_code& ec) {
      if (ec) return;
      l.swept = true;
      try {
        auto now = Clock::now();
        std::vector<std::shared_ptr<Conn>> expired;
        {
          std::lock_guard lock(mu);
          for (auto& [id, c] : conns) {
            if (&c->loop != &l) continue;
            std::lock_guard cl(c->mu);
            Phase ph = c->phase;
            bool waiting = ph == Phase::kIdle || ph == Phase::kHeader || ph == Phase::kLinger;
            if (waiting && !c->in_handler && now >= c->deadline) expired.push_back(c);
          }
        }
        for (auto& c : expired) CloseConn(c, CloseIf::kWaiting);
      } catch (...) {
        // Out of memory for the list: the next round tries again.
      }
      Sweep(l);
    });
  }

  template <class F>
  void Guard(const std::shared_ptr<Conn>& c, F&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      fmt::print(stderr, "http: connection {}: {}\n", c->remote, e.what());
      Abandon(c);
    } catch (...) {
      fmt::print(stderr, "http: connection {}: unknown exception\n", c->remote);
      Abandon(c);
    }
  }

  void Abandon(const std::shared_ptr<Conn>& c) {
    try {
      CloseConn(c, CloseIf::kAlways);
    } catch (...) {
      // Nothing more can be done for it.
    }
  }

  // ---- accepting ----

  void StartAccepting(Listener ln) {
    if (accepting_stopped) return;  // `ln` closes here
    auto a = std::make_shared<Acceptor>(loops[0]->ioc);
    a->ln = std::move(ln);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(a->ln.Fd(), reinterpret_cast<sockaddr*>(&ss), &len);
    boost::system::error_code ec;
    a->loopback = IsLoopbackSockAddr(ss);
    a->acc.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), a->ln.Fd(), ec);
    if (ec) {
      fmt::print(stderr, "http: cannot serve {}: {}\n", a->ln.Addr(), ec.message());
      return;
    }
    acceptors.push_back(a);
    if (accepting_paused) {
      a->stopped = true;
      return;
    }
    WaitAccept(a);
  }

  void WaitAccept(const std::shared_ptr<Acceptor>& a) {
    a->acc.async_wait(tcp::acceptor::wait_read, [this, a, gen = a->gen](const boost::system::error_code& ec) {
      if (ec || a->stopped || a->gen != gen) return;
      AcceptReady(a);
    });
  }

  // On loop 0: no more accepting until ResumeAccepting; the listeners stay
  // open with their backlog.
  void PauseAccepting() {
    accepting_paused = true;
    for (auto& a : acceptors) {
      a->stopped = true;
      ++a->gen;
      a->retry.cancel();
      boost::system::error_code ec;
      (void)a->acc.cancel(ec);
    }
  }

  void ResumeAccepting() {
    if (!accepting_paused) return;
    accepting_paused = false;
    if (accepting_stopped) return;
    for (auto& a : acceptors) {
      a->stopped = false;
      ++a->gen;
      WaitAccept(a);
    }
  }

  void AcceptReady(const std::shared_ptr<Acceptor>& a) {
    const uint64_t gen = a->gen;
    for (int i = 0; i < 64; ++i) {
      if (a->stopped || a->gen != gen) return;
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept4(a->ln.Fd(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int err = errno;
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
          WaitAccept(a);
          return;
        }
        if ((err == EMFILE || err == ENFILE) && reserve_fd >= 0) {
          // Out of descriptors: refuse the waiting client cleanly instead of
          // leaving it in the backlog, then take the spare back. The system
          // says so whether or not a client waits: once none does, the next
          // one is waited for, not asked for again at once.
          ::close(reserve_fd);
          int refused = ::accept4(a->ln.Fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          const int refuse_err = errno;
          if (refused >= 0) ::close(refused);
          reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          if (refused >= 0 || refuse_err == EINTR || refuse_err == ECONNABORTED || refuse_err == EPROTO) continue;
          if (refuse_err == EAGAIN || refuse_err == EWOULDBLOCK) {
            WaitAccept(a);
            return;
          }
        }
        // Out of memory or descriptors with no spare: try again shortly.
        a->retry.expires_after(std::chrono::milliseconds(100));
        a->retry.async_wait([this, a, gen](const boost::system::error_code& tec) {
          if (!tec && !a->stopped && a->gen == gen) AcceptReady(a);
        });
        return;
      }
      try {
        Admit(fd, ss, a->loopback);
      } catch (...) {
        ::close(fd);
      }
    }
    // More may be waiting: come back after the loop's other work.
    asio::post(loops[0]->ioc, [this, a, gen] {
      if (!a->stopped && a->gen == gen) AcceptReady(a);
    });
  }

  // The oldest connection that is only waiting (idle, or slow with its
  // header): the one to close when a new client needs its place.
  std::shared_ptr<Conn> EvictionCandidateLocked() {
    std::shared_ptr<Conn> best;
    int64_t best_since = 0;
    for (auto& [id, c] : conns) {
      if (c->evicting) continue;
      Phase ph = c->phase.load();
      if (ph != Phase::kIdle && ph != Phase::kHeader) continue;
      int64_t since = c->phase_since.load();
      if (!best || since < best_since) {
        best = c;
        best_since = since;
      }
    }
    return best;
  }

  void Admit(int fd, const sockaddr_storage& ss, bool via_loopback) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::shared_ptr<Conn> c, victim;
    {
      std::lock_guard lock(mu);
      if (shutting_down) {
        ::close(fd);
        return;
      }
      if (conns.size() >= cap) {
        victim = EvictionCandidateLocked();
        if (!victim) {
          static constexpr std::string_view kBusy =
              "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 20\r\nConnection: close\r\n\r\ntoo many connections";
          (void)::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          ::shutdown(fd, SHUT_WR);
          ::close(fd);
          return;
        }
        victim->evicting = true;
      }
      Loop& l = PickLoopLocked();
      ++l.conns;
      c = std::make_shared<Conn>(l, fd, limits);
      c->id = next_id++;
      c->remote = SockAddrText(ss);
      c->v6 = ss.ss_family == AF_INET6;
      c->via_loopback = via_loopback;
      c->base = base_ctx;
      auto now = Clock::now();
      c->phase_since = Ticks(now);
      if (opts.read_header_timeout.count() > 0) c->deadline = now + opts.read_header_timeout;
      conns.emplace(c->id, c);
    }
    if (victim) {
      asio::post(victim->loop.ioc, [this, victim] { Guard(victim, [&] { CloseConn(victim, CloseIf::kWaiting); }); });
    }
    asio::post(c->loop.ioc, [this, c] { Guard(c, [&] { Start(c); }); });
  }

  // The loop a new connection goes to (see kConnsPerLoop), with mu held.
  Loop& PickLoopLocked() {
    Loop* least = loops.front().get();
    for (auto& l : loops) {
      if (l->conns < kConnsPerLoop) return *l;
      if (l->conns < least->conns) least = l.get();
    }
    return *least;
  }

  void StopAccepting() {
    accepting_stopped = true;
    for (auto& a : acceptors) {
      a->stopped = true;
      boost::system::error_code ec;
      a->retry.cancel();
      (void)a->acc.release(ec);  // the Listener owns the descriptor and closes it
      a->ln.Close();
    }
    acceptors.clear();
    std::lock_guard lock(mu);
    pending.clear();
    addrs.clear();
    listeners_closed = true;
    cv.notify_all();
  }

  // ---- reading, on the connection's loop ----

  void Start(const std::shared_ptr<Conn>& c) {
    {
      std::lock_guard lock(c->mu);
      if (c->phase != Phase::kIdle || !c->fd_open) return;
      boost::system::error_code ec;
      c->sock.assign(c->v6 ? tcp::v6() : tcp::v4(), c->fd, ec);
      if (ec) throw std::runtime_error("register: " + ec.message());
    }
    // Registered just now, on this thread: whatever the socket holds is
    // reported by the loop, so there is no need to read before waiting.
    Pump(c, true);
  }

  // Whether the loop should read this connection now (under its mutex).
  static bool WantsBytes(const Conn& c) {
    if (!c.fd_open || c.waiting) return false;
    switch (c.phase.load()) {
      case Phase::kIdle:
      case Phase::kHeader:
      case Phase::kLinger:
        return true;
      case Phase::kHandler:
        return c.watch && !c.peer_gone && c.Pending().empty();
      default:
        return false;
    }
  }

  // Reads the socket once it is readable: the read is the event loop's own
  // (SocketRead), done as the readiness is reported. It tries the socket
  // before waiting only when the socket may hold bytes the loop has not
  // read (its last read filled the buffer, or the loop saw the socket
  // readable since), so a connection waiting for its next request costs
  // no system call to be watched again. Never outstanding while a handler
  // reads its body from the socket itself (WantsBytes).
  void Wait(const std::shared_ptr<Conn>& c) {
    c->waiting = true;
    SocketRead& op = c->read;
    op.fd = c->fd;
    op.data = c->inbox.data();
    op.size = c->inbox.size();
    op.conn = c;
    op.srv = this;
    op.on_done = [](Server::Impl& srv, std::shared_ptr<Conn> conn, const boost::system::error_code& ec, size_t n) {
      srv.Guard(conn, [&] { srv.OnWaitRead(conn, ec, n); });
    };
    try {
      c->sock.StartRead(op);
    } catch (...) {
      op.conn = nullptr;
      c->waiting = false;
      throw;
    }
  }

  // The loop's read of `c` ended (see Wait).
  void OnWaitRead(const std::shared_ptr<Conn>& c, const boost::system::error_code& ec, size_t n) {
    std::function<void(std::string_view)> finish_taking;
    {
      std::lock_guard lock(c->mu);
      c->waiting = false;
      finish_taking = std::move(c->finish_taking);
      c->finish_taking = nullptr;
    }
    std::string_view got = ec ? std::string_view() : std::string_view(c->inbox.data(), n);
    if (finish_taking) {
      finish_taking(got);
      return;
    }
    if (ec == asio::error::operation_aborted) return;
    if (ec || n == 0) {
      HangUp(c);
      return;
    }
    bool run_here = false;
    OnBytes(c, got, &run_here);
    // A full read may have left more behind.
    if (!run_here) {
      Pump(c, n < c->inbox.size());
      return;
    }
    // The request runs at once, with nothing of this read left to do on
    // the stack, as a completion of its own would. The next read starts
    // once the reply is out (Finish), so that a quick request makes no
    // system call between its read and its reply; a hand-off starts it for
    // a handler that runs long.
    RunInline(c, true);
  }

  // Reads what the socket holds and acts on it until it would block (then
  // waits) or the connection wants no more bytes for now.
  void Pump(const std::shared_ptr<Conn>& c, bool drained) {
    Loop& lp = c->loop;
    for (int round = 0; round < 16; ++round) {
      {
        std::lock_guard lock(c->mu);
        if (!WantsBytes(*c)) return;
        if (drained) {
          Wait(c);
          return;
        }
      }
      ssize_t n = ::recv(c->fd, lp.scratch.data(), lp.scratch.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          drained = true;
          continue;
        }
        HangUp(c);
        return;
      }
      if (n == 0) {
        HangUp(c);
        return;
      }
      drained = static_cast<size_t>(n) < lp.scratch.size();
      OnBytes(c, std::string_view(lp.scratch.data(), static_cast<size_t>(n)));
    }
    // A fast sender: let the loop's other connections have a turn.
    asio::post(lp.ioc, [this, c] { Guard(c, [&] { Pump(c, false); }); });
  }

  void HangUp(const std::shared_ptr<Conn>& c) {
    std::function<void()> cancel;
    bool close_now = false;
    {
      std::lock_guard lock(c->mu);
      switch (c->phase.load()) {
        case Phase::kHandler:
          c->peer_gone = true;
          cancel = c->cancel;
          break;
        case Phase::kIdle:
        case Phase::kHeader:
        case Phase::kLinger:
          close_now = true;
          break;
        default:
          break;
      }
    }
    if (cancel) cancel();
    if (close_now) CloseConn(c, CloseIf::kAlways);
  }

  void Charge(Conn& c, size_t n) {
    header_bytes += n;
    c.charged += n;
  }
  // Sets what `c` holds in the header budget to `n` bytes.
  void Recharge(Conn& c, size_t n) {
    header_bytes -= c.charged;
    header_bytes += n;
    c.charged = n;
  }

  // `run_here`, when given, is set instead of queueing a request whose
  // header is complete: the caller runs it.
  void OnBytes(const std::shared_ptr<Conn>& c, std::string_view data, bool* run_here = nullptr) {
    {
      std::lock_guard lock(c->mu);
      switch (c->phase.load()) {
        case Phase::kLinger:
          c->lingered += data.size();
          if (c->lingered > kLingerBytes) c->deadline = Clock::now();
          return;
        case Phase::kHandler:
          // The next request, sent before this one's reply was done: hold
          // it for after the handler (WantsBytes stops reading further).
          Charge(*c, data.size());
          c->Append(data);
          return;
        case Phase::kIdle:
        case Phase::kHeader:
          break;
        default:
          return;
      }
    }
    OnHead(c, data, run_here);
  }

  // Adds `data` to the header being read and parses; dispatches the request
  // once its header is complete, or answers 400/431.
  void OnHead(const std::shared_ptr<Conn>& c, std::string_view data, bool* run_here = nullptr) {
    std::string_view refuse;
    bool dispatch = false;
    {
      std::lock_guard lock(c->mu);
      // The header budget, which every connection shares, is told only the
      // net change, once, as the lock is left: a header that comes whole in
      // one read and is taken at once (nearly every request) leaves it as
      // it was, and does not pull its cache line from the other cores.
      const size_t held = c->charged;
      struct Settle {
        Impl& srv;
        Conn& c;
        size_t held;
        ~Settle() {
          if (c.charged > held) srv.header_bytes += c.charged - held;
          if (c.charged < held) srv.header_bytes -= held - c.charged;
        }
      } settle{*this, *c, held};
      auto now = Clock::now();
      if (c->phase == Phase::kIdle) {
        c->phase = Phase::kHeader;
        c->phase_since = Ticks(now);
        c->reader.Reset();
        if (!c->first) {
          c->deadline = opts.read_header_timeout.count() > 0 ? now + opts.read_header_timeout
                                                             : Clock::time_point::max();
        }
      }
      if (!data.empty()) {
        c->charged += data.size();
        if (header_bytes.load() + (c->charged - held) > opts.max_header_memory && c->charged > kHeaderAllowance) {
          refuse = "431 Request Header Fields Too Large";
        } else {
          c->Append(data);
        }
      }
      if (refuse.empty()) {
        size_t used = 0;
        auto st = c->reader.ReadHeader(c->Pending(), &used);
        c->Consume(used);
        switch (st) {
          case RequestReader::Status::kNeedMore:
            break;
          case RequestReader::Status::kTooLarge:
            refuse = "431 Request Header Fields Too Large";
            break;
          case RequestReader::Status::kBad:
            refuse = "400 Bad Request";
            break;
          case RequestReader::Status::kDone:
            refuse = c->reader.Check();
            dispatch = refuse.empty();
            break;
        }
      }
      if (dispatch) {
        c->charged = c->Pending().size();
        c->phase = Phase::kHandler;
        c->in_handler = true;
        c->first = false;
        c->watch = c->reader.BodyDone();
        c->deadline = Clock::time_point::max();
      }
    }
    if (!refuse.empty()) {
      Refuse(*c, refuse);
      return;
    }
    if (!dispatch) return;
    if (run_here != nullptr) {
      *run_here = true;
      return;
    }
    try {
      // A completion of its own, so that the handler runs on the loop's
      // thread with nothing of the loop's above it on the stack.
      asio::post(c->loop.ioc, [this, c] { RunInline(c); });
    } catch (...) {
      {
        std::lock_guard lock(c->mu);
        c->in_handler = false;
      }
      throw;
    }
  }

  // Answers with an error and closes, after a moment of reading what the
  // client still sends so that the reply is not lost to a reset.
  void Refuse(Conn& c, std::string_view status_and_text) {
    std::lock_guard lock(c.mu);
    if (!c.fd_open) {
      LingerLocked(c);
      return;
    }
    std::string reply = ErrorReply(status_and_text);
    (void)::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    LingerLocked(c);
  }

  // Under c.mu, with the reply out: the connection stops sending and only
  // drops what the client still sends until it closes or the linger ends.
  void LingerLocked(Conn& c) {
    Recharge(c, 0);
    c.buf.clear();
    c.start = 0;
    c.Trim();
    c.phase = Phase::kLinger;
    c.deadline = Clock::now() + kLingerTime;
    c.lingered = 0;
    if (c.fd_open) ::shutdown(c.fd, SHUT_WR);
  }

  // On the loop: closes `c` if `when` allows. A connection whose handler
  // still runs is only shut down; its worker closes it when done.
  void CloseConn(const std::shared_ptr<Conn>& c, CloseIf when) {
    bool spared = false;
    {
      std::lock_guard lock(c->mu);
      Phase ph = c->phase;
      if (ph == Phase::kClosed || ph == Phase::kTaken) return;
      if ((when == CloseIf::kIdle || when == CloseIf::kQuiet) && (ph != Phase::kIdle || c->in_handler)) return;
      if (when == CloseIf::kQuiet && c->fd_open) {
        // A new connection was opened for a request: wait for it. Only a
        // connection kept alive after an answer is idle in HTTP's sense,
        // one its client must expect to find closed.
        if (c->first || !c->Pending().empty()) return;
        char probe = 0;
        ssize_t n = ::recv(c->fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return;  // a request is on its way: the loop reads it
      }
      spared = when == CloseIf::kWaiting && (ph == Phase::kHandler || c->in_handler);
      if (spared) {
        // It got busy meanwhile; it may be picked again later.
      } else if (c->in_handler) {
        if (c->fd_open) ::shutdown(c->fd, SHUT_RDWR);
        c->close_when_done = true;
        return;
      } else {
        c->phase = Phase::kClosed;
        Recharge(*c, 0);
        if (c->fd_open) {
          c->fd_open = false;
          boost::system::error_code ec;
          if (c->sock.is_open()) {
            c->sock.shutdown(tcp::socket::shutdown_send, ec);
            c->sock.close(ec);
          } else {
            ::shutdown(c->fd, SHUT_WR);
            ::close(c->fd);
          }
        }
      }
    }
    std::lock_guard lock(mu);
    if (spared) {
      c->evicting = false;
      return;
    }
    if (conns.erase(c->id) != 0) --c->loop.conns;
    cv.notify_all();
  }

  // ---- serving a request, on a worker ----

  // On the loop's driver: serves the request. When the handler ran long and
  // the loop passed to another thread meanwhile, this thread finishes the
  // request like any worker and leaves the loop to its new driver.
  void RunInline(const std::shared_ptr<Conn>& c, bool unwatched = false) {
    Loop& l = c->loop;
    uint64_t token = t_token;
    bool driving = t_loop == &l;
    if (driving && l.back_wanted.load(std::memory_order_relaxed) && GiveBack(l, token)) {
      // A former driver was waiting for the loop: the request goes to it
      // with the loop, and this thread, which only filled in, goes idle
      // without touching the request's work (nor keeping pages for it).
      asio::post(l.ioc, [this, c, unwatched] { RunInline(c, unwatched); });
      return;
    }
    if (driving && unwatched) {
      std::lock_guard lock(l.inline_mu);
      l.inline_conn = c;
    }
    if (driving) {
      l.handler_since.store(Ticks(Clock::now()));
      l.state.store(Pack(token, kInHandler));
      if (watch_asleep_hint.load()) WakeWatcher();
    }
    Outcome out = Outcome::kClose;
    try {
      out = ServeOne(c, driving ? std::optional<uint64_t>(token) : std::nullopt);
    } catch (const std::exception& e) {
      fmt::print(stderr, "http: connection {}: {}\n", c->remote, e.what());
    } catch (...) {
      fmt::print(stderr, "http: connection {}: unknown exception\n", c->remote);
    }
    if (driving && unwatched) {
      // Once the loop was handed off, the slot may name the request the
      // new driver runs straight from its read: emptied here, its own
      // hand-off would find nothing to watch, and a client that left it
      // would never end its context.
      std::lock_guard lock(l.inline_mu);
      if (l.inline_conn == c) l.inline_conn = nullptr;
    }
    if (driving) {
      uint64_t expect = Pack(token, kInHandler);
      driving = l.state.compare_exchange_strong(expect, Pack(token, kDriving));
      // Kept for its write (AskBack): no hand-off could take it since.
      if (!driving && expect == Pack(token, kSending)) {
        driving = l.state.compare_exchange_strong(expect, Pack(token, kDriving));
      }
      if (!driving) {
        t_handed_off = true;
        // The hand-off that won has given the loop its next token by the
        // time its lock is free: this thread leaves the loop at once.
        std::lock_guard lock(l.driver_mu);
      }
    }
    Finish(c, out, driving);
  }

  // The watcher is told once the lock is free: woken under it, it would
  // find the lock still held and sleep on it, and the unlock would wake it
  // a second time (two wake-ups, each a cross-core interrupt, where one
  // does).
  void WakeWatcher() {
    {
      std::lock_guard lock(watch_mu);
      if (!watch_asleep) return;
      watch_asleep = false;
      watch_asleep_hint.store(false);
    }
    watch_cv.notify_all();
  }

  // After a request: the connection waits for the next one, or closes.
  // `on_loop`: this thread still drives the connection's loop.
  void Finish(const std::shared_ptr<Conn>& c, Outcome out, bool on_loop) {
    if (out == Outcome::kTaken) return;
    bool close_it = false, resume = false;
    {
      std::lock_guard lock(c->mu);
      c->in_handler = false;
      c->streaming = false;
      c->cancel = nullptr;
      c->watch = false;
      if (out == Outcome::kClose || c->peer_gone || c->close_when_done || shutting_down || pausing ||
          !c->fd_open) {
        close_it = true;
      } else if (out == Outcome::kLinger) {
        LingerLocked(*c);
        resume = true;
      } else {
        auto now = Clock::now();
        c->phase = Phase::kIdle;
        c->phase_since = Ticks(now);
        c->deadline = opts.idle_timeout.count() > 0 ? now + opts.idle_timeout : Clock::time_point::max();
        c->Trim();
        // With the loop still waiting on the socket and nothing buffered,
        // the loop picks the next request up by itself.
        resume = !c->waiting || !c->Pending().empty();
      }
    }
    if (on_loop) {
      Guard(c, [&] {
        if (close_it) {
          CloseConn(c, CloseIf::kAlways);
        } else if (resume) {
          ProcessResume(c);
        }
      });
    } else if (close_it) {
      asio::post(c->loop.ioc, [this, c] { Guard(c, [&] { CloseConn(c, CloseIf::kAlways); }); });
    } else if (resume) {
      asio::post(c->loop.ioc, [this, c] { Guard(c, [&] { ProcessResume(c); }); });
    }
  }

  void ProcessResume(const std::shared_ptr<Conn>& c) {
    bool buffered;
    {
      std::lock_guard lock(c->mu);
      if (c->phase == Phase::kLinger) {
        buffered = false;
      } else if (c->phase != Phase::kIdle) {
        return;
      } else {
        buffered = !c->Pending().empty();
      }
    }
    if (buffered) OnHead(c, {});
    // With nothing buffered, the last read found the socket drained; the
    // loop's read tries the socket itself before it waits.
    Pump(c, !buffered);
  }

  // The request's body is all read: the loop may read on.
  void BodyEnded(const std::shared_ptr<Conn>& c) {
    {
      std::lock_guard lock(c->mu);
      if (c->phase != Phase::kHandler) return;
      c->watch = true;
    }
    asio::post(c->loop.ioc, [this, c] { Guard(c, [&] { Pump(c, false); }); });
  }

  Result<TakenConnection> TakeOver(const std::shared_ptr<Conn>& c, const std::function<void()>& cancel) {
    // The loop does the taking; a handler on the loop's own thread first
    // passes the loop to another thread, or it would wait for itself.
    if (t_loop == &c->loop) (void)HandOff(c->loop, t_token, true);
    std::promise<Result<TakenConnection>> promise;
    auto future = promise.get_future();
    // Hands the socket and what was read past the request to the taker.
    auto hand_over = [this, c, &promise, &cancel](int fd, std::string rest) {
      bool end_now = false;
      try {
        {
          std::lock_guard lock(mu);
          if (conns.erase(c->id) != 0) --c->loop.conns;
          taken[c->id] = cancel;
          end_now = closed;
          cv.notify_all();
        }
        // The taker expects an ordinary blocking socket.
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        promise.set_value(TakenConnection(fd, std::move(rest)));
      } catch (...) {
        try {
          promise.set_value(Fail(qvl::Error("http: cannot take the connection over")));
        } catch (...) {
          // Already answered.
        }
      }
      if (end_now && cancel) cancel();
    };
    asio::post(c->loop.ioc, [this, c, &promise, hand_over] {
      try {
        std::string rest;
        int fd = -1;
        {
          std::lock_guard lock(c->mu);
          if (!c->fd_open || c->phase != Phase::kHandler) {
            promise.set_value(Fail(qvl::Error("http: connection closed", ErrClosed)));
            return;
          }
          c->phase = Phase::kTaken;
          c->fd_open = false;
          c->in_handler = false;
          boost::system::error_code ec;
          fd = c->sock.is_open() ? c->sock.release(ec) : c->fd;
          if (ec) fd = c->fd;
          rest = std::string(c->Pending());
          c->buf.clear();
          c->start = 0;
          Recharge(*c, 0);
          if (c->waiting) {
            // The loop's read was cancelled by the release, or had already
            // brought bytes whose delivery is still queued: either way its
            // completion comes, and what it carries belongs to the taker.
            c->finish_taking = [fd, rest = std::move(rest), hand_over](std::string_view more) mutable {
              rest.append(more);
              hand_over(fd, std::move(rest));
            };
            return;
          }
        }
        hand_over(fd, std::move(rest));
      } catch (...) {
        try {
          promise.set_value(Fail(qvl::Error("http: cannot take the connection over")));
        } catch (...) {
          // Already answered.
        }
      }
    });
    return future.get();
  }

  // `drove`: the token as which this thread drove the loop when the
  // handler began.
  Outcome ServeOne(const std::shared_ptr<Conn>& c, std::optional<uint64_t> drove);

  // When the request's body has a length and all of it is buffered, decodes
  // it into `*out` and consumes it. False when it is not all there (nothing
  // consumed), or when the reader refuses it: the body's reader then
  // reports the reader's error.
  static bool TakeBufferedBody(Conn& c, std::string* out) {
    std::lock_guard lock(c.mu);
    RequestReader& rd = c.reader;
    const int64_t length = rd.ContentLength();
    if (rd.BodyDone() || length <= 0 || c.Pending().size() < static_cast<uint64_t>(length)) return false;
    out->resize(static_cast<size_t>(length));
    size_t filled = 0;
    while (!rd.BodyDone()) {
      size_t used = 0, produced = 0;
      auto st = rd.ReadBody(c.Pending(), out->data() + filled, out->size() - filled, &used, &produced);
      c.Consume(used);
      filled += produced;
      if (st == RequestReader::Status::kBad || st == RequestReader::Status::kTooLarge ||
          (used == 0 && produced == 0 && !rd.BodyDone())) {
        return false;
      }
    }
    out->resize(filled);
    return true;
  }
  void HardClose();
  void BeginShutdownLocked();
};

namespace {

// The body of one request, decoded by the connection's reader from what the
// connection buffered and then from the socket.
class ConnBody : public BodyReader {
 public:
  ConnBody(Server::Impl& srv, std::shared_ptr<Conn> c, bool expect_continue, base::Duration stall)
      : srv_(srv), c_(std::move(c)), expect_continue_(expect_continue), stall_(stall) {}

  Result<size_t> Read(char* out, size_t n) override {
    if (failed_) return Fail(*failed_);
    RequestReader& rd = c_->reader;
    if (n == 0) return size_t{0};
    {
      std::lock_guard lock(c_->mu);
      if (rd.BodyDone()) return size_t{0};
    }
    if (expect_continue_ && !sent_continue_) {
      sent_continue_ = true;
      if (!header_started_ || !*header_started_) (void)SendAll(c_->fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    for (;;) {
      size_t produced = 0;
      bool ended = false;
      {
        std::lock_guard lock(c_->mu);
        auto pending = c_->Pending();
        if (!pending.empty()) {
          size_t used = 0;
          auto st = rd.ReadBody(pending, out, n, &used, &produced);
          c_->Consume(used);
          if (st == RequestReader::Status::kBad || st == RequestReader::Status::kTooLarge) {
            failed_ = qvl::Error(fmt::format("http: invalid request body: {}", rd.Error()));
            return Fail(*failed_);
          }
          ended = st == RequestReader::Status::kDone;
          if (!ended && produced == 0 && used > 0) continue;
        }
      }
      if (ended) srv_.BodyEnded(c_);
      if (produced > 0 || ended) return produced;
      if (auto r = RecvMore(); !r) {
        failed_ = r.error();
        return Fail(*failed_);
      }
    }
  }

  [[nodiscard]] bool SentContinue() const { return sent_continue_; }
  [[nodiscard]] bool Failed() const { return failed_.has_value(); }
  void SetHeaderStarted(const bool* started) { header_started_ = started; }

 private:
  // Blocks for more of the body; fails when the client stalls longer than
  // the idle limit, hangs up, or the server closes.
  Result<> RecvMore() {
    char tmp[16384];
    for (;;) {
      ssize_t got = ::recv(c_->fd, tmp, sizeof tmp, 0);
      if (got > 0) {
        std::lock_guard lock(c_->mu);
        c_->Append(std::string_view(tmp, static_cast<size_t>(got)));
        return Ok();
      }
      if (got == 0) return Fail(qvl::Error("unexpected EOF", ErrEOF));
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return Fail(qvl::Error("http: connection closed while reading the request body", ErrClosed));
      }
      int timeout_ms = -1;
      if (stall_.count() > 0) {
        timeout_ms = static_cast<int>(
            std::min<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(stall_).count() + 1, 1 << 30));
      }
      pollfd p{c_->fd, POLLIN, 0};
      int pr = ::poll(&p, 1, timeout_ms);
      if (pr == 0) return Fail(qvl::Error("http: timeout reading the request body", ErrTimeout));
    }
  }

  Server::Impl& srv_;
  std::shared_ptr<Conn> c_;
  bool expect_continue_;
  base::Duration stall_;
  bool sent_continue_ = false;
  const bool* header_started_ = nullptr;
  std::optional<qvl::Error> failed_;
};

}  // namespace

Outcome Server::Impl::ServeOne(const std::shared_ptr<Conn>& c, std::optional<uint64_t> drove) {
  // The loop leaves the reader alone while the request runs.
  RequestReader& rd = c->reader;
  std::string method(rd.Method());
  unsigned version = rd.Version();
  Request req(method, rd.Target());
  bool expect_continue = false;
  for (size_t i = 0; i < rd.FieldCount(); ++i) {
    std::string_view name = rd.FieldName(i);
    if (base::EqualFoldASCII(name, "Host")) {
      if (req.Host().empty()) req.SetHost(std::string(rd.FieldValue(i)));
      continue;
    }
    // The first Expect field decides, as the header's first value would.
    if (base::EqualFoldASCII(name, "Expect") && !req.Header().Has("Expect")) {
      expect_continue = version >= 11 && base::EqualFoldASCII(rd.FieldValue(i), "100-continue");
    }
    req.Header().Add(name, rd.FieldValue(i));
  }
  req.SetRemoteAddr(c->remote);
  // A request without a body (most of them) reads as an empty one; only a
  // body to come needs a reader on the connection.
  std::shared_ptr<ConnBody> body;
  if (std::string whole; TakeBufferedBody(*c, &whole)) {
    // The whole body came with the header: the handler gets it from
    // memory, and the loop reads on at once, so that a client that hangs
    // up ends the request even when the handler never reads its body.
    req.SetBody(std::move(whole));
    BodyEnded(c);
  } else if (!rd.BodyDone()) {
    body = std::make_shared<ConnBody>(*this, c, expect_continue, opts.idle_timeout);
    req.SetBodyReader(body, rd.ContentLength());
  } else {
    req.SetBodyReader(nullptr, rd.ContentLength());
  }

  // The request's context ends with the request. It hangs from the
  // connection's context, made once per connection, so that a request
  // does not register with the server's own context, which every loop
  // shares.
  if (!c->ctx) c->ctx = WithCancel(c->base).first;
  auto [ctx, cancel] = qvl::WithCancel(*c->ctx);
  req.SetContext(std::move(ctx));
  bool end_now = false;
  {
    std::lock_guard lock(c->mu);
    c->cancel = cancel;
    end_now = c->peer_gone || c->close_when_done || closed;
  }
  if (end_now) cancel();

  ConnWriter w(c->fd, method == "HEAD", version, rd.KeepAlive(), &no_keep_alive);
  c->streaming = false;
  struct Streaming {
    Impl* srv;
    Conn* c;
  } streaming{this, c.get()};
  w.SetOnStream(
      [](void* arg) {
        auto* s = static_cast<Streaming*>(arg);
        std::lock_guard lock(s->srv->mu);
        s->c->streaming = true;
        s->srv->cv.notify_all();
      },
      &streaming);
  if (body) body->SetHeaderStarted(w.HeadSentFlag());
  struct Taking {
    Impl* srv;
    const std::shared_ptr<Conn>* c;
    const std::function<void()>* cancel;
    bool taken_over = false;
  } taking{this, &c, &cancel};
  w.SetTakeOver(
      [](void* arg) -> Result<TakenConnection> {
        auto* t = static_cast<Taking*>(arg);
        auto taken = t->srv->TakeOver(*t->c, *t->cancel);
        if (taken) t->taken_over = true;
        return taken;
      },
      &taking);
  bool handler_failed = false;
  bool foreign = false;
  if (opts.foreign_host && c->via_loopback && (c->loopback_host.empty() || req.Host() != c->loopback_host)) {
    foreign = !IsLoopbackHostHeader(req.Host());
    if (!foreign && req.Host().size() <= 255) c->loopback_host = req.Host();
  }
  try {
    if (foreign) {
      opts.foreign_host(w, req);
    } else {
      handler(w, req);
    }
  } catch (const std::exception& e) {
    handler_failed = true;
    fmt::print(stderr, "http: panic serving {}: {}\n", c->remote, e.what());
  } catch (...) {
    handler_failed = true;
    fmt::print(stderr, "http: panic serving {}: unknown exception\n", c->remote);
  }
  if (taking.taken_over) {
    {
      std::lock_guard lock(mu);
      taken.erase(c->id);
      cv.notify_all();
    }
    cancel();
    return Outcome::kTaken;
  }
  {
    std::lock_guard lock(c->mu);
    c->cancel = nullptr;
  }
  if (handler_failed) {
    cancel();
    return Outcome::kClose;
  }
  if (expect_continue && (!body || !body->SentContinue()) && !rd.BodyDone()) w.ForceClose();
  // A reply that goes out whole into the socket's empty buffer cannot hold
  // this thread long, so it may ask for its loop back before sending, or
  // keep it for the write.
  if (drove && w.GoesOutWhole()) AskBack(c->loop, *drove, !body || rd.BodyDone());
  w.Finish();
  bool keep = !w.CloseAfter();
  if (keep && body && !rd.BodyDone() && !body->Failed()) {
    // Read what is left of the body, up to a limit, to keep the connection.
    char sink[16384];
    size_t drained = 0;
    while (!rd.BodyDone() && drained <= kMaxPostHandlerRead) {
      auto n = body->Read(sink, sizeof sink);
      if (!n || *n == 0) break;
      drained += *n;
    }
    keep = rd.BodyDone();
  }
  if (body && body->Failed()) keep = false;
  cancel();
  if (keep) return Outcome::kKeep;
  // Closing on a body still coming in would reset the connection, and a
  // reset can take the reply away from a client that is still sending.
  if (body && !rd.BodyDone() && !body->Failed()) return Outcome::kLinger;
  return Outcome::kClose;
}

void Server::Impl::BeginShutdownLocked() {
  no_keep_alive = true;
  if (!shutting_down.exchange(true)) {
    if (loops_started) {
      asio::post(loops[0]->ioc, [this] { StopAccepting(); });
      for (auto& [id, c] : conns) {
        asio::post(c->loop.ioc, [this, c = c] { Guard(c, [&] { CloseConn(c, CloseIf::kIdle); }); });
      }
    } else {
      pending.clear();
      addrs.clear();
      listeners_closed = true;
    }
  }
  cv.notify_all();
}

void Server::Impl::HardClose() {
  std::vector<std::shared_ptr<Conn>> snapshot;
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lock(mu);
    BeginShutdownLocked();
    closed = true;
    for (auto& [id, c] : conns) snapshot.push_back(c);
    for (auto& [id, fn] : taken) {
      if (fn) cancels.push_back(fn);
    }
  }
  for (auto& c : snapshot) {
    std::lock_guard lock(c->mu);
    if (c->fd_open) ::shutdown(c->fd, SHUT_RDWR);
    c->close_when_done = true;
    if (c->cancel) cancels.push_back(c->cancel);
  }
  for (auto& fn : cancels) fn();
  for (auto& c : snapshot) {
    asio::post(c->loop.ioc, [this, c] { Guard(c, [&] { CloseConn(c, CloseIf::kAlways); }); });
  }
}

Result<uint64_t> RaiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return Fail(ErrnoError("getrlimit", errno));
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) != 0 && rl.rlim_max == RLIM_INFINITY) {
      // The kernel's own ceiling stands in for "unlimited".
      want.rlim_cur = 1 << 20;
      if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "re")) {
        unsigned long long v = 0;
        if (std::fscanf(f, "%llu", &v) == 1 && v > 0) want.rlim_cur = static_cast<rlim_t>(v);
        std::fclose(f);
      }
      if (setrlimit(RLIMIT_NOFILE, &want) != 0) return Fail(ErrnoError("setrlimit", errno));
    }
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return Fail(ErrnoError("getrlimit", errno));
  }
  return static_cast<uint64_t>(rl.rlim_cur);
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), options)) {}

Server::~Server() {
  impl_->HardClose();
  {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return impl_->conns.empty() && impl_->serving == 0 && impl_->listeners_closed; });
  }
  impl_->StopLoops();
  impl_->pool.Stop();
}

void Server::AddListener(Listener listener) {
  std::lock_guard lock(impl_->mu);
  if (impl_->shutting_down) return;  // closed with `listener`
  impl_->addrs.push_back(listener.Addr());
  if (impl_->loops_started) {
    auto ln = std::make_shared<Listener>(std::move(listener));
    Impl* impl = impl_.get();
    asio::post(impl_->loops[0]->ioc, [impl, ln] { impl->StartAccepting(std::move(*ln)); });
  } else {
    impl_->pending.push_back(std::move(listener));
  }
}

std::vector<std::string> Server::Addrs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->addrs;
}

ServerStats Server::Stats() const {
  ServerStats st;
  {
    std::lock_guard lock(impl_->mu);
    st.connections = impl_->conns.size();
    for (const auto& [id, c] : impl_->conns) {
      if (c->phase.load() == Phase::kIdle) ++st.idle_connections;
    }
  }
  st.workers = impl_->pool.Workers();
  st.busy_workers = impl_->pool.Busy();
  st.header_bytes = impl_->header_bytes.load();
  st.watcher_asleep = impl_->watch_asleep_hint.load();
  return st;
}

Result<> Server::Serve(const qvl::Context& ctx, Listener listener) {
  AddListener(std::move(listener));
  return Serve(ctx);
}

Result<> Server::Serve(const qvl::Context& ctx) {
  auto impl = impl_;
  auto files = RaiseOpenFileLimit();
  {
    std::lock_guard lock(impl->mu);
    if (impl->shutting_down) return Fail(ErrServerClosed);
    ++impl->serving;
    impl->base_ctx = ctx;
    uint64_t limit = files ? *files : 1024;
    impl->cap = impl->opts.max_connections;
    if (limit > 2 * kReservedFiles) impl->cap = std::min<uint64_t>(impl->cap, limit - kReservedFiles);
    impl->cap = std::max<size_t>(impl->cap, 1);
    if (!impl->loops_started) impl->StartLoopsLocked();
    for (auto& l : impl->pending) {
      auto ln = std::make_shared<Listener>(std::move(l));
      Impl* raw = impl.get();
      asio::post(impl->loops[0]->ioc, [raw, ln] { raw->StartAccepting(std::move(*ln)); });
    }
    impl->pending.clear();
  }
  std::weak_ptr<Impl> weak = impl;
  auto reg = ctx.OnDone([weak] {
    if (auto s = weak.lock()) s->HardClose();
  });
  {
    std::unique_lock lock(impl->mu);
    impl->cv.wait(lock, [&] { return impl->shutting_down && impl->listeners_closed; });
  }
  reg.Cancel();
  std::lock_guard lock(impl->mu);
  --impl->serving;
  impl->cv.notify_all();
  return Fail(ErrServerClosed);
}

Result<> Server::Shutdown(const qvl::Context& ctx) {
  auto impl = impl_;
  {
    std::lock_guard lock(impl->mu);
    impl->BeginShutdownLocked();
  }
  auto reg = ctx.OnDone([impl] {
    std::lock_guard lock(impl->mu);
    impl->cv.notify_all();
  });
  {
    // An event stream has no end of its own: waiting for it would hold
    // the stop until the deadline. Each one running now, or starting
    // while the others finish, has its request context ended, which is
    // how its handler learns that the server is going. A connection
    // serves no second request once the stop has begun, so each is told
    // once.
    std::unordered_set<uint64_t> told;
    std::unique_lock lock(impl->mu);
    for (;;) {
      if (impl->conns.empty() && impl->serving == 0) return Ok();
      if (ctx.Done()) break;
      std::vector<std::shared_ptr<Conn>> streams;
      for (const auto& [id, c] : impl->conns) {
        if (c->streaming && told.insert(id).second) streams.push_back(c);
      }
      if (streams.empty()) {
        impl->cv.wait(lock);
        continue;
      }
      lock.unlock();
      for (const auto& c : streams) {
        std::function<void()> cancel;
        {
          std::lock_guard conn_lock(c->mu);
          cancel = c->cancel;
        }
        if (cancel) cancel();
      }
      lock.lock();
    }
  }
  impl->HardClose();
  auto err = ctx.Err();
  return Fail(err ? *err : qvl::Error(ErrCanceled));
}

Result<> Server::Pause(const qvl::Context& ctx) {
  auto impl = impl_;
  {
    std::lock_guard lock(impl->mu);
    if (impl->shutting_down || !impl->loops_started) return Ok();
    // Both before the idle connections are looked at: a request that
    // ends after this closes its own connection.
    impl->pausing = true;
    impl->no_keep_alive = true;
    Impl* raw = impl.get();
    // Until loop 0 has stopped accepting, a client already in its queue
    // may still be taken: the pause is not done before then.
    impl->accept_halted = false;
    asio::post(impl->loops[0]->ioc, [raw] {
      raw->PauseAccepting();
      std::lock_guard halted(raw->mu);
      raw->accept_halted = true;
      raw->cv.notify_all();
    });
    for (auto& [id, c] : impl->conns) {
      asio::post(c->loop.ioc, [raw, c = c] { raw->Guard(c, [&] { raw->CloseConn(c, CloseIf::kQuiet); }); });
    }
  }
  auto reg = ctx.OnDone([impl] {
    std::lock_guard lock(impl->mu);
    impl->cv.notify_all();
  });
  auto only_streams = [&] {
    for (const auto& [id, c] : impl->conns) {
      if (!c->streaming) return false;
    }
    return true;
  };
  auto paused = [&] { return impl->accept_halted && only_streams(); };
  std::unique_lock lock(impl->mu);
  impl->cv.wait(lock, [&] { return paused() || impl->shutting_down || ctx.Done(); });
  if (paused() || impl->shutting_down) return Ok();
  auto err = ctx.Err();
  return Fail(err ? *err : qvl::Error(ErrCanceled));
}

void Server::Resume() {
  auto impl = impl_;
  std::lock_guard lock(impl->mu);
  if (!impl->pausing) return;
  impl->pausing = false;
  impl->accept_halted = false;
  impl->no_keep_alive = impl->shutting_down.load();
  if (impl->loops_started && !impl->shutting_down) {
    Impl* raw = impl.get();
    asio::post(impl->loops[0]->ioc, [raw] { raw->ResumeAccepting(); });
  }
}

void Server::Close() { impl_->HardClose(); }

}  // namespace qvl::net
