// `qvl code` start-up: from spawning `qvl -p ... --model compatible/m` to
// the first request arriving at a loopback model server, beside the start
// and exit of `qvl --version`. The model answers at once, so each iteration
// also measures the short turn's end; the counter "to_request_ms" is the
// time to the request alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "bench/qvl_path.hpp"
#include "platform/base/context.hpp"
#include "platform/base/files.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/server.hpp"
#include "platform/proc/proc.hpp"

namespace {

using Clock = std::chrono::steady_clock;

using qvl::bench::QvlPath;

// A model that notes when each request arrived and answers "ok".
class Model {
 public:
  Model() {
    (void)mux_.Handle("POST /{rest...}", [this](qvl::net::ResponseWriter& w, qvl::net::Request& r) {
      arrived_.store(Clock::now().time_since_epoch().count());
      (void)r.ReadBody(1 << 20);
      w.Header().Set("Content-Type", "text/event-stream");
      w.WriteHeader(200);
      (void)w.Write(
          "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"ok\"},\"finish_reason\":\"stop\"}]}\n\n"
          "data: [DONE]\n\n");
    });
    server_ = std::make_unique<qvl::net::Server>(mux_.AsHandler());
    auto ln = qvl::net::Listen("127.0.0.1:0");
    port_ = ln->Port();
    server_->AddListener(std::move(*ln));
    thread_ = std::jthread([this] { (void)server_->Serve(qvl::Context::Background()); });
  }
  ~Model() { server_->Close(); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  int64_t Arrived() const { return arrived_.load(); }

 private:
  qvl::net::Mux mux_;
  std::unique_ptr<qvl::net::Server> server_;
  int port_ = 0;
  std::atomic<int64_t> arrived_{0};
  std::jthread thread_;
};

void BM_CodeStartToFirstRequest(benchmark::State& state) {
  Model model;
  auto repo = qvl::base::MakeTempDir("qvl-bench-");
  qvl::proc::Command cmd;
  cmd.argv = {QvlPath(), "-p", "hi", "--model", "compatible/m", "--base-url", model.URL(), "--dir", *repo};
  cmd.env = std::vector<std::string>{"HOME=" + *repo, "PATH=/usr/bin:/bin"};
  const qvl::Context ctx = qvl::Context::Background();
  double total_ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto out = qvl::proc::Run(ctx, cmd);
    if (!out || out->exit_code != 0) {
      state.SkipWithError(out ? out->err.c_str() : out.error().Message().c_str());
      break;
    }
    const auto arrived = Clock::time_point(Clock::duration(model.Arrived()));
    total_ms += std::chrono::duration<double, std::milli>(arrived - start).count();
  }
  state.counters["to_request_ms"] = benchmark::Counter(total_ms / static_cast<double>(state.iterations()));
  (void)qvl::base::RemoveAll(*repo);
}

void BM_QvlVersionBeside(benchmark::State& state) {
  qvl::proc::Command cmd;
  cmd.argv = {QvlPath(), "--version"};
  const qvl::Context ctx = qvl::Context::Background();
  for (auto _ : state) benchmark::DoNotOptimize(qvl::proc::Run(ctx, cmd));
}

BENCHMARK(BM_CodeStartToFirstRequest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QvlVersionBeside)->Unit(benchmark::kMillisecond);

}  // namespace
