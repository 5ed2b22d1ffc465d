// Requests per second and latency of small JSON GETs through Server + Mux,
// measured with a raw keep-alive socket client so that only the server's
// cost is counted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "platform/net/mux.hpp"
#include "platform/net/server.hpp"

namespace {

using qvl::net::Mux;
using qvl::net::Request;
using qvl::net::ResponseWriter;
using qvl::net::Server;

// One server for the whole run: a mux with a realistic number of routes
// and a handler that answers a small JSON body.
struct Fixture {
  Mux mux;
  std::unique_ptr<Server> server;
  std::jthread thread;
  int port = 0;

  Fixture() {
    for (int i = 0; i < 60; ++i) {
      (void)mux.Handle(fmt::format("GET /group{}/{{id}}/items", i), [](ResponseWriter& w, Request&) {
        (void)w.Write("{}\n");
      });
    }
    (void)mux.Handle("GET /workspaces/{id}/status", [](ResponseWriter& w, Request& r) {
      w.Header().Set("Content-Type", "application/json; charset=utf-8");
      (void)w.Write(fmt::format("{{\"id\":\"{}\",\"ok\":true,\"jobs\":3}}\n", r.PathValue("id")));
    });
    server = std::make_unique<Server>(mux.AsHandler());
    auto ln = qvl::net::Listen("127.0.0.1:0");
    if (!ln) std::abort();
    port = ln->Port();
    server->AddListener(std::move(*ln));
    thread = std::jthread([this] { (void)server->Serve(qvl::Context::Background()); });
  }
  ~Fixture() {
    server->Close();
    thread.join();
  }
};

Fixture& GetFixture() {
  static Fixture* f = new Fixture();
  return *f;
}

class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() { ::close(fd_); }

  // Sends one request and reads its whole reply.
  bool RoundTrip(std::string_view req) {
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
    for (;;) {
      size_t head = buf_.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t cl_pos = buf_.find("Content-Length: ");
        if (cl_pos == std::string::npos || cl_pos > head) return false;
        size_t cl = std::strtoul(buf_.c_str() + cl_pos + 16, nullptr, 10);
        if (buf_.size() >= head + 4 + cl) {
          buf_.erase(0, head + 4 + cl);
          return true;
        }
      }
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

constexpr std::string_view kRequest =
    "GET /workspaces/ws-1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer x\r\n\r\n";

void BM_GetKeepAlive(benchmark::State& state) {
  Conn conn(GetFixture().port);
  for (auto _ : state) {
    if (!conn.RoundTrip(kRequest)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetKeepAlive)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Several clients at once, each on its own kept-alive connection: the
// keep-alive round trip, run on several threads.
void BM_GetManyConnections(benchmark::State& state) { BM_GetKeepAlive(state); }
BENCHMARK(BM_GetManyConnections)->Threads(4)->Threads(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A new connection per request, as clients without keep-alive do.
void BM_GetNewConnection(benchmark::State& state) {
  int port = GetFixture().port;
  constexpr std::string_view kClose =
      "GET /workspaces/ws-1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (auto _ : state) {
    Conn conn(port);
    if (!conn.RoundTrip(kClose)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetNewConnection)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
