// The routes: the listing, and one TCP connection to a loopback port
// carried inside a WebSocket.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <variant>

#include "platform/base/fd.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/websocket.hpp"
#include "platform/runnerkit/reply.hpp"
#include "platform/wspipe/wspipe.hpp"
#include "runner/internal/service/ports/ports.hpp"

namespace qvl::ports {

namespace {

using namespace std::chrono_literals;

constexpr size_t kReadSize = 32 * 1024;

struct DialError {
  bool timed_out = false;
  std::string text;
};

// A connection to 127.0.0.1:`port`, given up after `limit` or when `ctx`
// ends. The descriptor is blocking once connected.
std::variant<base::Fd, DialError> dialLoopback(const Context& ctx, int port, base::Duration limit) {
  const std::string addr = fmt::format("127.0.0.1:{}", port);
  auto failed = [&](int err) { return DialError{.text = fmt::format("dial tcp {}: connect: {}", addr, std::strerror(err))}; };
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return failed(errno);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) return failed(errno);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (ctx.Done()) return DialError{.text = fmt::format("dial tcp {}: operation was canceled", addr)};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return DialError{.timed_out = true, .text = {}};
      pollfd p{.fd = fd.get(), .events = POLLOUT, .revents = 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed(errno);
      if (n > 0) break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return failed(errno);
    if (err != 0) return failed(err);
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return failed(errno);
  int one = 1;
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void handleTunnel(net::ResponseWriter& w, net::Request& r, const std::function<void(std::string)>& log,
                  const std::function<bool()>& stopped) {
  auto port = TunnelPort(r.PathValue("port"));
  if (!port) {
    (void)runnerkit::WriteErr(w, 400, "bad_request", "port must be a whole number between 1 and 65535");
    return;
  }
  const std::string addr = fmt::format("127.0.0.1:{}", *port);
  auto dialed = dialLoopback(r.Context(), *port, kDialLimit);
  if (auto* err = std::get_if<DialError>(&dialed)) {
    if (err->timed_out) {
      (void)runnerkit::WriteErr(w, 504, "port_dial_timeout",
                                addr + " did not answer within " + base::FormatDuration(kDialLimit));
    } else {
      (void)runnerkit::WriteErr(w, 502, "port_not_listening",
                                "nothing is listening on " + addr + " on this machine: " + err->text);
    }
    return;
  }
  base::Fd conn = std::move(std::get<base::Fd>(dialed));
  auto ws = net::AcceptWebSocket(w, r);
  if (!ws) return;  // answered by the upgrade; the connection closes with `conn`
  (*ws)->SetReadLimit(kMaxMessage);
  const base::Time opened = base::Time::Now();
  if (log) log(fmt::format("ports: tunnel to {} opened at {}", addr, base::FormatRFC3339(opened.Local())));
  const auto started = std::chrono::steady_clock::now();
  // No byte read after the person pressed stop is passed on.
  const auto [out, in] = wspipe::Pipe(r.Context(), **ws, conn.get(),
                                      {.name = "ports/tunnel", .chunk = kReadSize, .skipText = true, .stopped = stopped});
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (log) {
    log(fmt::format("ports: tunnel to {} closed after {}, {} bytes out of the port, {} bytes in", addr,
                    base::FormatDuration(took), out, in));
  }
}

}  // namespace

runnerkit::Methods Routes::List() const {
  auto lister = Lister ? Lister : Listening;
  return {{"GET", [lister](net::ResponseWriter& w, net::Request& r) {
             auto [listing, err] = lister(r.Context());
             base::Json ports = base::Json::array();
             for (const auto& p : listing.ports) ports.push_back(ToJSON(p));
             std::string reason = listing.reason;
             if (reason.empty() && err && listing.ports.empty()) reason = err->Message();
             (void)runnerkit::WriteJSONValue(w, 200, base::Json::object({{"ports", std::move(ports)}, {"reason", reason}}));
           }}};
}

runnerkit::Methods Routes::Tunnel() const {
  return {{"GET", [log = Log, stopped = Stopped](net::ResponseWriter& w, net::Request& r) {
             handleTunnel(w, r, log, stopped);
           }}};
}

}  // namespace qvl::ports
