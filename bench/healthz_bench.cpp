// GET /healthz through the whole guard (origin, CORS, stop verdict, method
// table) on a real loopback server, as clients see it.
#include <benchmark/benchmark.h>

#include <thread>

#include "platform/net/client.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/server.hpp"
#include "runner/internal/server/server/server.hpp"

namespace {

using namespace qvl;

// A running server with its routes, listener and serving thread. The thread captures this, so the
// object must stay where it was built.
struct Live {
  std::unique_ptr<server::Server> srv;
  net::Mux mux;
  std::unique_ptr<net::Server> http;
  std::jthread serving;
  std::string url;

  Live() {
    srv = server::NewServer(workspace::Manager{.Root = "/tmp"}, "bench-token", {}, nullptr,
                               {server::WithAllowedOrigins({"http://localhost:5199"})});
    if (!srv->Register(mux)) std::abort();
    auto ln = net::Listen("127.0.0.1:0");
    if (!ln) std::abort();
    // Port 0 lets the system pick a free port. It has to be read here, before the listener is
    // moved into the server.
    url = "http://127.0.0.1:" + std::to_string(ln->Port()) + "/healthz";
    http = std::make_unique<net::Server>(mux.AsHandler());
    http->AddListener(std::move(*ln));
    serving = std::jthread([this] { (void)http->Serve(Context::Background()); });
  }
  ~Live() {
    (void)http->Shutdown(Context::Background());
    // Shutdown comes first so that Serve can return. Joining without it would wait on a loop that
    // nobody has told to stop.
    serving.join();
  }
};

void BM_HealthzOverLoopback(benchmark::State& state) {
  // Static, so the four-thread run shares one server, while each thread has its own client and
  // request.
  static Live live;
  net::Client client;
  net::ClientRequest req;
  req.url = live.url;
  // Matches the one origin the server was set up to allow.
  req.header.Set("Origin", "http://localhost:5199");
  for (auto _ : state) {
    auto r = client.Do(Context::Background(), req);
    if (!r || r->status != 200) {
      state.SkipWithError("healthz failed");
      break;
    }
    benchmark::DoNotOptimize(r->body.data());
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time is used because much of a request is spent in server threads and waiting, which the
// client thread's CPU time would miss.
BENCHMARK(BM_HealthzOverLoopback)->UseRealTime()->Threads(1)->Threads(4);

// The handler and guard alone, without sockets.
void BM_HealthzInProcess(benchmark::State& state) {
  static Live live;
  for (auto _ : state) {
    // The request and recorder are rebuilt for each iteration, so their construction is included
    // in the figure.
    net::Request r("GET", "/healthz");
    r.Header().Set("Origin", "http://localhost:5199");
    net::ResponseRecorder w;
    live.mux.ServeHTTP(w, r);
    benchmark::DoNotOptimize(w.Body().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HealthzInProcess);

}  // namespace
