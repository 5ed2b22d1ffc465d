// The built runner in node mode, reached through its relay beside the same
// calls sent straight to its loopback listener, in one run: GET /healthz
// (one request at a time) and a plain shell's output throughput (bytes a
// command prints, read until its end marker).
//
// The hub is played by this program on loopback: it pairs nothing (the
// node's credentials are written beforehand), says "connected", and then
// sends `request` and `socket_open` envelopes as the control plane would.
// The two roads are measured in alternation, round after round, so load
// from elsewhere falls on both alike; bench/relay_vs_direct.sh prints the
// medians.
//
//   build/dev/bench/bench_relay                      # 5 rounds
//   ROUNDS=9 QVL_RUNNER=build/dev/bin/qvl-runner build/dev/bench/bench_relay
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/base64.hpp"
#include "platform/base/context.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/client.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/server.hpp"
#include "platform/net/websocket.hpp"
#include "platform/proc/proc.hpp"

namespace {

using namespace qvl;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "bench-local-token-0123456789";
// What the shell prints per iteration, and the marker after it.
constexpr size_t kShellBytes = 4000000;
const std::string kShellCommand = "head -c 4000000 /dev/zero | tr '\\0' x; echo; echo END$((40+2))\r";
constexpr std::string_view kShellMarker = "END42";

std::string RunnerPath() {
  if (const char* p = std::getenv("QVL_RUNNER"); p != nullptr && *p != '\0') return p;
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "bin" / "qvl-runner").string();
}

int FreePort() {
  auto ln = net::Listen("127.0.0.1:0");
  if (!ln) std::abort();
  return ln->Port();
}

// The hub and the node it talks to.
class Rig {
 public:
  Rig() {
    auto home = base::MakeTempDir("qvl-relay-bench-");
    if (!home) std::abort();
    home_ = *home;
    if (!mux_.Handle("GET /api/nodes/connect", [this](net::ResponseWriter& w, net::Request& r) { Serve(w, r); })) {
      std::abort();
    }
    auto ln = net::Listen("127.0.0.1:0");
    if (!ln) std::abort();
    const std::string hub = "http://127.0.0.1:" + std::to_string(ln->Port());
    http_ = std::make_unique<net::Server>(mux_.AsHandler());
    http_->AddListener(std::move(*ln));
    serving_ = std::jthread([this] { (void)http_->Serve(Context::Background()); });

    if (!base::MkdirAll(home_ + "/.quorvel", 0700)) std::abort();
    if (!base::WriteFileAtomic(home_ + "/.quorvel/node.json",
                               R"({"controlUrl":")" + hub +
                                   R"(","hubId":"hub","deviceId":"bench","deviceToken":"tok-bench-device"})",
                               0600)) {
      std::abort();
    }
    port_ = FreePort();
    proc::Command cmd;
    cmd.argv = {RunnerPath(), "node", "--listen", "127.0.0.1:" + std::to_string(port_), "--control", hub};
    cmd.env = std::vector<std::string>{"HOME=" + home_, "PATH=/usr/bin:/bin", "TMPDIR=/tmp", "QVL_PTYD=0",
                                       "TERMINAL_TOKEN=" + std::string(kToken)};
    auto child = proc::Start(Context::Background(), cmd, proc::StartOptions{});
    if (!child) std::abort();
    child_.emplace(std::move(*child));
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 60s, [&] { return ws_ != nullptr; })) std::abort();
  }
  ~Rig() {
    if (owned_) owned_->Drop();
    (void)child_->Signal(SIGTERM);
    (void)child_->Wait();
    (void)http_->Shutdown(Context::Background());
    (void)base::RemoveAll(home_);
  }

  std::string Direct(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  int Port() const { return port_; }

  // One relayed request; its status. The answer is read on the calling
  // thread, as the direct road reads its own.
  int64_t Request(const std::string& path) {
    const std::string id = "r" + std::to_string(++next_);
    Send(R"({"type":"request","id":")" + id + R"(","method":"GET","path":")" + path + R"("})");
    for (;;) {
      auto env = Next();
      if (!env) return 0;
      if ((*env)["type"] == "response" && (*env)["id"] == id) {
        return (*env)["status"].is_integer() ? (*env)["status"].as_int() : 0;
      }
    }
  }
  // Opens a relayed socket.
  std::string OpenSocket(const std::string& path) {
    const std::string id = "s" + std::to_string(++next_);
    Send(R"({"type":"socket_open","id":")" + id + R"(","path":")" + path + R"("})");
    return id;
  }
  void Type(const std::string& id, std::string_view keys) {
    Send(R"({"type":"socket_data","id":")" + id + R"(","binary":true,"body":")" + base::Base64Encode(keys) + "\"}");
  }
  // Reads the socket's output until it holds `marker`.
  bool WaitOutput(const std::string& id, std::string_view marker) {
    std::string tail;
    while (tail.find(marker) == std::string::npos) {
      auto env = Next();
      if (!env) return false;
      if ((*env)["type"] != "socket_data" || (*env)["id"] != id) continue;
      auto body = base::Base64Decode((*env)["body"].is_string() ? (*env)["body"].as_string() : "");
      if (!body) return false;
      tail += *body;
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
    return true;
  }

 private:
  void Send(const std::string& text) {
    std::lock_guard lock(write_mu_);
    (void)ws_->Write(text);
  }
  std::optional<base::Json> Next() {
    auto msg = ws_->Read(120s);
    if (!msg) return std::nullopt;
    auto env = base::Unmarshal(msg->data);
    if (!env) return std::nullopt;
    return std::move(*env);
  }
  // Takes the node's connection and hands it to the benchmark's thread.
  void Serve(net::ResponseWriter& w, net::Request& r) {
    auto ws = net::AcceptWebSocket(w, r);
    if (!ws) return;
    (void)(*ws)->Write(R"({"type":"connected"})");
    (void)(*ws)->Read();  // hello
    (*ws)->SetReadLimit(size_t{16} << 20);
    std::lock_guard lock(mu_);
    owned_ = std::move(*ws);
    ws_ = owned_.get();
    cv_.notify_all();
  }

  std::string home_;
  net::Mux mux_;
  std::unique_ptr<net::Server> http_;
  std::jthread serving_;
  std::optional<proc::Child> child_;
  int port_ = 0;
  std::mutex mu_;
  std::mutex write_mu_;
  std::condition_variable cv_;
  std::unique_ptr<net::WebSocket> owned_;
  net::WebSocket* ws_ = nullptr;
  int next_ = 0;
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

void HealthzDirect(benchmark::State& state) {
  Rig& rig = TheRig();
  net::Client client;
  net::ClientRequest req;
  req.url = rig.Direct("/healthz");
  for (auto _ : state) {
    auto r = client.Do(Context::Background(), req);
    if (!r || r->status != 200) {
      state.SkipWithError("direct healthz failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void HealthzRelayed(benchmark::State& state) {
  Rig& rig = TheRig();
  for (auto _ : state) {
    if (rig.Request("/healthz") != 200) {
      state.SkipWithError("relayed healthz failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void ShellDirect(benchmark::State& state) {
  Rig& rig = TheRig();
  auto ws = net::DialWebSocket(Context::Background(),
                               "ws://127.0.0.1:" + std::to_string(rig.Port()) + "/ws?cmd=shell&token=" +
                                   std::string(kToken));
  if (!ws) {
    state.SkipWithError("direct shell failed");
    return;
  }
  (*ws)->SetReadLimit(size_t{16} << 20);
  for (auto _ : state) {
    if (!(*ws)->Write(kShellCommand, true)) {
      state.SkipWithError("direct write failed");
      return;
    }
    std::string out;
    while (out.find(kShellMarker) == std::string::npos) {
      auto msg = (*ws)->Read(120s);
      if (!msg) {
        state.SkipWithError("direct read failed");
        return;
      }
      out += msg->data;
      // The marker is all that matters; keep only the tail.
      if (out.size() > 64) out.erase(0, out.size() - 64);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kShellBytes));
  (void)(*ws)->Close();
}

void ShellRelayed(benchmark::State& state) {
  Rig& rig = TheRig();
  const std::string id = rig.OpenSocket("/ws?cmd=shell");
  for (auto _ : state) {
    rig.Type(id, kShellCommand);
    if (!rig.WaitOutput(id, kShellMarker)) {
      state.SkipWithError("relayed shell failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kShellBytes));
}

// The rounds, each road in turn, the order swapped every round.
const bool registered = [] {
  int rounds = 5;
  if (const char* r = std::getenv("ROUNDS"); r != nullptr && std::atoi(r) > 0) rounds = std::atoi(r);
  for (int i = 1; i <= rounds; ++i) {
    const std::string n = "/round:" + std::to_string(i);
    auto healthz = [&](bool relayed) {
      benchmark::RegisterBenchmark(((relayed ? "healthz/relayed" : "healthz/direct") + n).c_str(),
                                   relayed ? HealthzRelayed : HealthzDirect)
          ->UseRealTime()
          ->MinTime(1.0);
    };
    auto shell = [&](bool relayed) {
      benchmark::RegisterBenchmark(((relayed ? "shell/relayed" : "shell/direct") + n).c_str(),
                                   relayed ? ShellRelayed : ShellDirect)
          ->UseRealTime()
          ->Iterations(10);
    };
    const bool relayed_first = i % 2 == 0;
    healthz(relayed_first);
    healthz(!relayed_first);
    shell(relayed_first);
    shell(!relayed_first);
  }
  return true;
}();

}  // namespace
