// How long a shell that lives in the runner is out of reach across an
// upgrade in place: from the upgrade request until the new image answers
// input on the handed-over shell (the built runner, QVL_PTYD=0, a viewer
// over WebSocket); and the terminal side alone, in this process: a
// registry handing a shell over and another adopting it, until a typed
// line's echo comes back.
//
//   build/dev/bench/bench_terminal_handover
//   QVL_RUNNER_BIN=/path/to/qvl-runner build/dev/bench/bench_terminal_handover
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "platform/base/context.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/server.hpp"
#include "platform/net/websocket.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/terminals/terminal/handoff.hpp"
#include "runner/internal/terminals/terminal/prompted_shell_test.hpp"
#include "runner/internal/terminals/terminal/registry.hpp"
#include "runner/internal/terminals/terminal/session.hpp"

namespace {

using namespace qvl;
using namespace std::chrono_literals;

// Polls about once a millisecond, so times measured through it are no finer than that. The limit
// is checked only between calls: a slow `pred` can overrun it. The call after the loop catches a
// condition that came true during the last sleep.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// ---- in this process ----

void BM_HandOverAndAdoptUntilEcho(benchmark::State& state) {
  auto reg = std::make_unique<terminal::Registry>(Context::Background());
  auto made = reg->EnsureWith("", "ws", "shell", "", "", "", "", terminal::testing::StartPromptedShell());
  if (!made) {
    state.SkipWithError(made.error().Message().c_str());
    return;
  }
  // The id is the one thing that stays the same from registry to registry; each round finds the
  // shell again by it.
  const std::string sid = made->first->ID;
  int round = 0;
  for (auto _ : state) {
    terminal::Handoff h = reg->Handover();
    auto next = std::make_unique<terminal::Registry>(Context::Background());
    // The registry holds a single shell, so any count but 1 means it was lost on the way.
    if (next->AdoptHandoff(h.Sessions) != 1) {
      state.SkipWithError("the shell was not adopted");
      break;
    }
    // Destroys the old registry, which has already handed its shell over. This happens inside the
    // timed loop, so its teardown is part of the result.
    reg = std::move(next);
    auto live = reg->Attach(sid, "ws");
    // The round number keeps output from earlier rounds in the backlog from matching. In round 3
    // the typed line reads `echo m3-$((1))`, while the wait is for `m3-1`: the terminal's echo of
    // the typing does not match, only what the shell printed after evaluating it.
    const std::string mark = "m" + std::to_string(++round) + "-";
    (void)live->Write("echo " + mark + "$((1))\r");
    if (!waitFor([&] { return base::Contains(live->Backlog(), mark + "1"); })) {
      state.SkipWithError("no echo");
      break;
    }
  }
  // After a failed adoption `reg` is still the registry that gave the shell away, hence the check
  // before closing.
  if (auto live = reg->Attach(sid, "ws")) reg->Close(sid, "ws");
}
// Real time, because the wait is on a shell in another process, which this process's CPU time
// would not show.
BENCHMARK(BM_HandOverAndAdoptUntilEcho)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the built runner ----

struct RunnerRig {
  // Empty until `Start` has made the folder; the destructor relies on that after an early failure.
  std::string home;
  int port = 0;
  std::optional<proc::Child> child;
  std::string token = "bench-handover-token";

  Result<> Start() {
    auto dir = base::MakeTempDir("qvl-handover-bench");
    if (!dir) return Fail(dir.error());
    home = *dir;
    if (auto r = base::MkdirAll(home + "/ws/w1", 0755); !r) return r;
    {
      // Port 0 lets the system pick a free port. The inner scope drops the listener before the
      // runner is told to bind the same number.
      auto ln = net::Listen("127.0.0.1:0");
      if (!ln) return Fail(ln.error());
      port = ln->Port();
    }
    const char* bin = std::getenv("QVL_RUNNER_BIN");
    proc::Command cmd{.argv = {bin != nullptr ? bin : "build/dev/bin/qvl-runner"},
                      .env = std::vector<std::string>{"HOME=" + home, "PATH=/usr/bin:/bin", "SHELL=/bin/sh",
                              "TERMINAL_ADDR=127.0.0.1:" + std::to_string(port), "TERMINAL_TOKEN=" + token,
                              "WORKSPACES_DIR=" + home + "/ws", "QVL_WIPGUARD=0", "RUNNER_SELF_SWAP=off",
                              "QVL_PTYD=0", "RUNNER_LOG_FILE=" + home + "/runner.log"}};
    auto c = proc::Start(Context::Background(), cmd, {});
    if (!c) return Fail(c.error());
    child.emplace(std::move(*c));
    // A refused connection comes back as a failed result and counts as "not yet", so polling can
    // begin before the runner listens.
    if (!waitFor([&] {
          auto r = Do("GET", "/healthz", "");
          return r && r->status == 200;
        })) {
      return Fail(Error("the runner did not come up"));
    }
    return Ok();
  }
  // Also cleans up after a `Start` that failed halfway. The child is waited for before its home is
  // removed, since its log and workspaces lie in there.
  ~RunnerRig() {
    if (child) {
      (void)child->Signal(SIGTERM);
      (void)child->Wait();
    }
    if (!home.empty()) (void)base::RemoveAll(home);
  }

  Result<net::ClientResponse> Do(const std::string& method, const std::string& path, std::string body) {
    net::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.timeout = 5s;
    req.header.Set("Authorization", "Bearer " + token);
    req.body = std::move(body);
    return net::Client().Do(Context::Background(), req);
  }

  // Gives null on failure instead of an error, so that callers can simply poll it.
  std::unique_ptr<net::WebSocket> Dial(const std::string& sid) {
    auto ws = net::DialWebSocket(Context::Background(), "ws://127.0.0.1:" + std::to_string(port) +
                                                            "/workspaces/w1/term?sid=" + sid + "&attach=1&token=" +
                                                            token);
    return ws ? std::move(*ws) : nullptr;
  }
};

// Reads `ws` until `want` shows in its output; false when it closes first.
bool readUntil(net::WebSocket& ws, const std::string& want) {
  // Gathers all output so far, so that a mark split over two messages is still found.
  std::string out;
  for (;;) {
    auto m = ws.Read();
    if (!m) return false;
    if (m->binary) out += m->data;
    if (base::Contains(out, want)) return true;
  }
}

// One runner and one shell serve all rounds, so each upgrade starts from the image the previous
// one left.
void BM_UpgradeUntilInputOnHandedOverShell(benchmark::State& state) {
  RunnerRig rig;
  if (auto r = rig.Start(); !r) {
    state.SkipWithError(r.error().Message().c_str());
    return;
  }
  auto opened = rig.Do("POST", "/workspaces/w1/terms", R"({"cmd":"shell"})");
  if (!opened || opened->status != 201) {
    state.SkipWithError("no shell tab");
    return;
  }
  const std::string sid = (*base::Unmarshal(opened->body))["sid"].as_string();
  int round = 0;
  for (auto _ : state) {
    // A viewer of the old image: its connection ends with the old image.
    auto before = rig.Dial(sid);
    if (!before) {
      state.SkipWithError("no viewer");
      break;
    }
    auto reply = rig.Do("POST", "/runner/upgrade", "");
    if (!reply || reply->status != 202) {
      state.SkipWithError("upgrade refused");
      break;
    }
    // Reads until the old connection ends. Dialling earlier could reach the old image and time the
    // wrong one.
    while (before->Read()) {
    }
    std::unique_ptr<net::WebSocket> after;
    // The assignment keeps the socket of the first dial that succeeds; failed tries leave null and
    // are repeated.
    if (!waitFor([&] { return (after = rig.Dial(sid)) != nullptr; })) {
      state.SkipWithError("the new image never took the viewer");
      break;
    }
    // As above, `u3-2` can only come from the shell evaluating `u3-$((2))`, so a match proves that
    // input reached it through the new image.
    const std::string mark = "u" + std::to_string(++round) + "-";
    (void)after->Write("echo " + mark + "$((2))\r", true);
    if (!readUntil(*after, mark + "2")) {
      state.SkipWithError("no echo from the new image");
      break;
    }
  }
}
BENCHMARK(BM_UpgradeUntilInputOnHandedOverShell)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
