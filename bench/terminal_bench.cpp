// The live terminals' throughput and footprint: `cat` of a large file in a
// shell on a pseudo-terminal, through the registry's pump and ring to one
// WebSocket viewer; and the runner's own memory per idle shell session.
//
//   QVL_BENCH_FILE=/tmp/big.txt build/dev/bench/bench_terminal
//
// Without QVL_BENCH_FILE a 200 MB file of base64 lines is made in /tmp.
// bench/terminal_vs_tmux.sh runs the same file through tmux beside it.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/base/context.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/server.hpp"
#include "platform/net/websocket.hpp"
#include "runner/internal/terminals/terminal/held.hpp"
#include "runner/internal/terminals/terminal/prompted_shell_test.hpp"
#include "runner/internal/terminals/terminal/registry.hpp"
#include "runner/internal/terminals/terminal/viewer.hpp"

namespace {

using namespace qvl;

std::string benchFile() {
  if (const char* f = std::getenv("QVL_BENCH_FILE"); f != nullptr && *f != '\0') return f;
  const std::string path = "/tmp/qvl-terminal-bench-200m.txt";
  if (auto st = base::Stat(path); st && st->size >= 200'000'000) return path;
  std::ofstream out(path, std::ios::binary);
  const std::string line = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0NTY3\n";
  for (size_t n = 0; n < 200'000'000; n += line.size()) out << line;
  return path;
}

int64_t rssKb() {
  auto status = base::ReadFile("/proc/self/status");
  if (!status) return 0;
  auto at = status->find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::stoll(status->substr(at + 6));
}

// One registry and one HTTP server that attaches every WebSocket to the
// session named in the path.
struct Rig {
  terminal::Registry reg{Context::Background()};
  std::unique_ptr<net::Server> srv;
  std::jthread serving;
  int port = 0;

  Rig() {
    auto ln = net::Listen("127.0.0.1:0");
    port = ln->Port();
    srv = std::make_unique<net::Server>([this](net::ResponseWriter& w, net::Request& r) {
      auto live = reg.Attach(r.Query("sid"), "bench");
      if (live) terminal::ServeLive(w, r, live, true);
    });
    srv->AddListener(std::move(*ln));
    serving = std::jthread([this] { (void)srv->Serve(Context::Background()); });
  }
  ~Rig() {
    reg.Shutdown();
    srv->Close();
  }
};

void BM_CatThroughRegistryToViewer(benchmark::State& state) {
  const std::string file = benchFile();
  const int64_t size = base::Stat(file)->size;
  Rig rig;
  int64_t received = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The shell waits for a line before it prints, so the viewer is
    // attached before the first byte.
    auto r = rig.reg.EnsureWith("", "bench", "shell", "/", "", "", "", [&]() -> Result<std::unique_ptr<terminal::PtySession>> {
      auto s = terminal::Start("/bin/sh", {"-c", "stty -echo; read go; cat '" + file + "'; echo __DONE__"}, "/",
                               std::vector<std::string>{"PATH=/bin:/usr/bin"});
      if (!s) return Fail(s.error());
      (void)(*s)->Resize(24, 80);
      return std::unique_ptr<terminal::PtySession>(std::move(*s));
    });
    auto live = r->first;
    auto ws = net::DialWebSocket(Context::Background(),
                                 "ws://127.0.0.1:" + std::to_string(rig.port) + "/?sid=" + live->ID);
    if (!ws) {
      state.SkipWithError("dial failed");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state.ResumeTiming();
    (void)(*ws)->Write("go\r", true);
    std::string tail;
    for (;;) {
      auto m = (*ws)->Read();
      if (!m) {
        auto why = (*ws)->PeerClose();
        state.SkipWithError(("viewer closed: " + (why ? why->reason : m.error().Message())).c_str());
        return;
      }
      if (!m->binary) continue;
      received += static_cast<int64_t>(m->data.size());
      tail = tail.size() > 64 ? tail.substr(tail.size() - 64) : tail;
      tail += m->data.size() > 128 ? m->data.substr(m->data.size() - 128) : m->data;
      if (tail.find("__DONE__") != std::string::npos) break;
    }
    state.PauseTiming();
    rig.reg.Close(live->ID, "bench");
    ws->reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  state.counters["viewer_bytes"] = benchmark::Counter(static_cast<double>(received) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_CatThroughRegistryToViewer)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_RunnerMemoryPerIdleShell(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    terminal::Registry reg(Context::Background());
    const int64_t before = rssKb();
    for (int i = 0; i < n; ++i) {
      auto r = reg.EnsureWith("", "bench", "shell", "/", "", "", "", terminal::testing::StartPromptedShell("/"));
      if (!r) {
        state.SkipWithError(r.error().Message().c_str());
        return;
      }
      r->first->deliver(std::string(4096, 'x'));  // a prompt and some history in the ring
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int64_t after = rssKb();
    state.counters["rss_kib_per_session"] = static_cast<double>(after - before) / n;
    reg.Shutdown();
  }
}
BENCHMARK(BM_RunnerMemoryPerIdleShell)->Arg(30)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// Round trip of one keystroke: a byte typed into `cat` until its echo and
// cat's copy have come back, on a session in this process or in the holder.
void echoRoundTrip(benchmark::State& state, bool held) {
  std::string dir;
  if (held) {
    dir = "/tmp/qvl-bench-ptyd-" + std::to_string(::getpid());
    ::setenv("QVL_PTYD_DIR", dir.c_str(), 1);
    const char* bin = std::getenv("QVL_RUNNER_BIN");
    terminal::UseHolder(bin != nullptr ? bin : "build/dev/bin/qvl-runner");
  }
  auto s = held ? terminal::Spawn("/bin/cat", {}, "/", std::vector<std::string>{"PATH=/bin:/usr/bin"})
                : [] () -> Result<std::unique_ptr<terminal::PtySession>> {
                    auto x = terminal::Start("/bin/cat", {}, "/", std::vector<std::string>{"PATH=/bin:/usr/bin"});
                    if (!x) return Fail(x.error());
                    return std::unique_ptr<terminal::PtySession>(std::move(*x));
                  }();
  if (!s) {
    state.SkipWithError(s.error().Message().c_str());
    return;
  }
  auto& sess = **s;
  char buf[256];
  for (auto _ : state) {
    (void)sess.Write("x");
    size_t got = 0;
    // The line discipline echoes "x"; cat copies nothing until a line ends,
    // so one byte back is the echo.
    while (got < 1) {
      auto n = sess.Read(buf, sizeof buf);
      if (!n) break;
      got += *n;
    }
  }
  (void)sess.Close();
  if (held) {
    if (auto lock = base::ReadFile(dir + "/ptyd.lock"); lock && lock->rfind("pid=", 0) == 0) {
      ::kill(std::stoi(lock->substr(4)), SIGKILL);
    }
    terminal::UseHolder("");
  }
}

void BM_KeystrokeEchoDirectPty(benchmark::State& state) { echoRoundTrip(state, false); }
void BM_KeystrokeEchoThroughHolder(benchmark::State& state) { echoRoundTrip(state, true); }
BENCHMARK(BM_KeystrokeEchoDirectPty)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_KeystrokeEchoThroughHolder)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
