// What the end-to-end tests share: a free loopback port, the built
// qvl-runner started on one with a temporary HOME, and a small HTTP server
// on loopback that plays a peer of the programs under test.
//
//   qvl::testutil::TempDir home("runner-e2e");
//   qvl::e2e::RunnerProcess runner(qvl::e2e::RunnerOptions{.home = home.path(), .token = "t"});
//   ASSERT_TRUE(runner.WaitHealthy());   // stopped with SIGTERM when it goes
//
//   qvl::e2e::LoopbackHost host;
//   (void)host.mux().Handle("GET /{name}", handler);
//   host.Start();                        // serves until the host is destroyed
//   env.push_back("PEER_URL=" + host.url());
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/net/client.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/server.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::e2e {

// A port on 127.0.0.1 that nothing listens on right now, for a program
// under test to listen on. It is picked below the range the kernel hands
// out for port 0 and for the local end of a connection, so between the
// pick and the program's bind it is never taken by another test's server
// on port 0 or by a connection, and a probe of it never reaches such a
// server.
inline int FreePort() {
  int low = 32768;  // the kernel's default start of that range
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d", &low) != 1) low = 32768;
    std::fclose(f);
  }
  constexpr int kFirst = 10000;
  if (low > kFirst + 1000) {
    static std::atomic<uint64_t> seq{static_cast<uint64_t>(::getpid()) * 7919u +
                                     static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
    for (int i = 0; i < 100; ++i) {
      const int port = kFirst + static_cast<int>(seq.fetch_add(104729) % static_cast<uint64_t>(low - kFirst));
      if (net::Listen("127.0.0.1:" + std::to_string(port))) return port;
    }
  }
  auto ln = net::Listen("127.0.0.1:0");
  EXPECT_TRUE(ln);
  return ln ? ln->Port() : 0;
}

// The built qvl-runner, from the folder ctest names in QVL_BIN_DIR.
inline std::string BuiltRunner() { return base::BuiltPath("QVL_BIN_DIR") + "/qvl-runner"; }

// The sanitizers' settings of the test run (its leak check and the
// suppressions of third-party leaks, cmake/lsan.supp), for the programs
// it starts: empty in a build without them.
inline std::vector<std::string> SanitizerEnv() {
  std::vector<std::string> out;
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH"}) {
    if (const char* v = std::getenv(name); v != nullptr) out.push_back(std::string(name) + "=" + v);
  }
  return out;
}

// The exit code with which a sanitized program reports the leaks it found
// at its end (LeakSanitizer's own).
inline constexpr int kLeakExitCode = 23;

// The environment a program under test starts with: its HOME and nothing of
// the machine's own but a plain PATH and TMPDIR (and the sanitizers'
// settings of the run).
inline std::vector<std::string> BaseEnv(const std::string& home) {
  std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/bin:/bin", "TMPDIR=/tmp"};
  for (auto& e : SanitizerEnv()) env.push_back(std::move(e));
  return env;
}

// Waits until /healthz on the loopback port answers 200 (without a token),
// for about thirty seconds: a start under the sanitizers on a loaded
// machine can take several.
inline bool WaitHealthy(int port) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 600; ++i) {
    net::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
    req.timeout = 2s;
    auto r = net::Client().Do(Context::Background(), req);
    if (r && r->status == 200) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// All a child writes to its standard error (started with
// proc::Stdio::kPipe) until it closes it.
inline std::string DrainStderr(proc::Child& child) {
  std::string all;
  while (true) {
    auto chunk = child.ReadStderr();
    if (!chunk) break;
    all += *chunk;
  }
  return all;
}

// How to start a runner for a test.
struct RunnerOptions {
  // The program; the built qvl-runner when empty.
  std::string exe{};
  // Its HOME (BaseEnv gives the rest of its environment).
  std::string home{};
  // Its TERMINAL_TOKEN, left out when empty.
  std::string token{};
  // More variables, after the ones above (a later one wins).
  std::vector<std::string> env{};
  // Its port on 127.0.0.1 (TERMINAL_ADDR); 0 picks a free one.
  int port = 0;
  // Keep its standard error to read with DrainStderr.
  bool pipe_stderr = false;
  // Its working folder; empty keeps the test's.
  std::string dir{};
};

// One runner process for the life of a test: started on a loopback port,
// stopped with SIGTERM and waited for when the object goes, and killed by
// the kernel when the test program dies first.
class RunnerProcess {
 public:
  explicit RunnerProcess(RunnerOptions o) : port_(o.port != 0 ? o.port : FreePort()), auto_port_(o.port == 0) {
    std::vector<std::string> env = BaseEnv(o.home);
    if (!o.token.empty()) env.push_back("TERMINAL_TOKEN=" + o.token);
    // Shells live in the runner unless a test asks for the shell holder
    // (QVL_PTYD in `env`): a holder would keep a test's shells after it.
    bool holder_named = false;
    for (const auto& e : o.env) holder_named = holder_named || e.rfind("QVL_PTYD=", 0) == 0;
    if (!holder_named) env.push_back("QVL_PTYD=0");
    // A later entry replaces an earlier one of the same name: the child's
    // getenv would read the first.
    for (auto& e : o.env) {
      if (const size_t eq = e.find('='); eq != std::string::npos) {
        const std::string key = e.substr(0, eq + 1);
        std::erase_if(env, [&](const std::string& have) { return have.starts_with(key); });
      }
      env.push_back(std::move(e));
    }
    env_ = std::move(env);
    cmd_ = proc::Command{.argv = {o.exe.empty() ? BuiltRunner() : o.exe}, .dir = o.dir};
    if (o.pipe_stderr) opts_.stderr_mode = proc::Stdio::kPipe;
    // A test that crashes never runs the destructor: the kernel ends the
    // runner with the thread that started it (the test's own), so no runner
    // outlives a failed test program.
    opts_.die_with_parent = true;
    start();
  }
  ~RunnerProcess() {
    if (child_) {
      (void)child_->Signal(SIGTERM);
      auto ended = child_->Wait();
      // A runner that leaked says so on its standard error as it ends.
      EXPECT_FALSE(ended && ended->exit_code == kLeakExitCode) << "the runner leaked memory (its report is above)";
    }
  }
  RunnerProcess(const RunnerProcess&) = delete;
  RunnerProcess& operator=(const RunnerProcess&) = delete;

  // Waits for /healthz to answer 200 from this runner. At the first start
  // on a port picked here, another test's program can take the port
  // between the pick and the runner's bind: then this runner exits (or
  // another one answers), and it starts again on a new port, so port()
  // and Base() name the one it listens on.
  bool WaitHealthy() const {
    if (confirmed_ || !child_) return e2e::WaitHealthy(port_);
    for (int attempt = 0; attempt < 5; ++attempt) {
      const Answer a = waitOwn();
      if (a == Answer::kOurs) {
        confirmed_ = true;
        return true;
      }
      if (a == Answer::kTimeout || !auto_port_) return false;
      port_ = FreePort();
      start();
      if (!child_) return false;
    }
    return false;
  }
  // "http://127.0.0.1:<port>", without a trailing "/".
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  proc::Child& child() { return *child_; }
  // All the runner writes to standard error until it closes it (it was
  // started with pipe_stderr).
  std::string DrainStderr() { return e2e::DrainStderr(*child_); }

 private:
  enum class Answer { kOurs, kExited, kTimeout };

  void start() const {
    proc::Command cmd = cmd_;
    cmd.env = env_;
    cmd.env->push_back("TERMINAL_ADDR=127.0.0.1:" + std::to_string(port_));
    child_.reset();
    auto child = proc::Start(Context::Background(), cmd, opts_);
    EXPECT_TRUE(child) << (child ? "" : child.error().Message());
    if (child) child_.emplace(std::move(*child));
  }

  // Waits about thirty seconds for /healthz on the port to answer 200 with
  // this runner's pid, or for the runner to exit. A runner of another pid
  // holding the port first gets a few seconds for this one to give up;
  // one that keeps answering is taken as this runner's own (a runner may
  // hand its port to a process of its own).
  Answer waitOwn() const {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::optional<std::chrono::steady_clock::time_point> foreign_since;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto ended = child_->TryWait(); !ended || ended->has_value()) return Answer::kExited;
      net::ClientRequest req;
      req.url = Base() + "/healthz";
      req.timeout = 2s;
      auto r = net::Client().Do(Context::Background(), req);
      if (r && r->status == 200) {
        auto body = base::Unmarshal(r->body);
        const base::Json* pid = body && body->is_object() ? body->find("pid") : nullptr;
        if (pid == nullptr || !pid->is_number() || pid->as_int() == child_->Pid()) return Answer::kOurs;
        if (!foreign_since) foreign_since = std::chrono::steady_clock::now();
        if (std::chrono::steady_clock::now() - *foreign_since > 5s) return Answer::kOurs;
      }
      std::this_thread::sleep_for(50ms);
    }
    return Answer::kTimeout;
  }

  mutable int port_;
  bool auto_port_;
  std::vector<std::string> env_;
  proc::Command cmd_;
  proc::StartOptions opts_;
  mutable bool confirmed_ = false;
  mutable std::optional<proc::Child> child_;
};

// One request to `r` with the runner's token, `body` as given; an empty
// response when the request could not be made (the test fails then).
inline net::ClientResponse Call(const RunnerProcess& r, std::string_view token, std::string method,
                                std::string path, std::string body = "",
                                std::chrono::seconds timeout = std::chrono::seconds(30)) {
  net::ClientRequest req;
  req.method = std::move(method);
  req.url = r.Base() + path;
  req.body = std::move(body);
  req.timeout = timeout;
  req.header.Set("Authorization", "Bearer " + std::string(token));
  auto resp = net::Client().Do(Context::Background(), req);
  EXPECT_TRUE(resp) << resp.error().Message();
  return resp ? *resp : net::ClientResponse{};
}

// Runs git in `dir` with a fixed identity and no user or system
// configuration; its trimmed output (the test fails on an error).
inline std::string Git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "GIT_CONFIG_NOSYSTEM=1",
                                  "GIT_AUTHOR_NAME=T", "GIT_AUTHOR_EMAIL=t@example.com", "GIT_COMMITTER_NAME=T",
                                  "GIT_COMMITTER_EMAIL=t@example.com"};
  auto out = proc::Run(Context::Background(),
                       proc::Command{.argv = args, .dir = dir, .env = env, .timeout = std::chrono::seconds(30)});
  EXPECT_TRUE(out && out->exit_code == 0) << (out ? out->err : out.error().Message());
  return out ? base::TrimSpace(out->out) : "";
}

// A tmux server of its own (named by `socket`), ended when the object goes.
class Tmux {
 public:
  explicit Tmux(std::string socket) : socket_(std::move(socket)) {}
  ~Tmux() { (void)Do({"kill-server"}); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;
  proc::Output Do(std::vector<std::string> args) {
    proc::Command cmd;
    cmd.argv = {"tmux", "-L", socket_};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TERM=xterm-256color", "HOME=/tmp", "TMPDIR=/tmp"};
    cmd.timeout = std::chrono::seconds(10);
    auto out = proc::Run(Context::Background(), cmd);
    return out ? *out : proc::Output{};
  }
  std::string Screen() { return Do({"capture-pane", "-p", "-t", "s"}).out; }
  // Waits until the screen shows `text`, for about thirty seconds; the
  // screen either way.
  std::string WaitFor(std::string_view text) {
    std::string s;
    for (int i = 0; i < 600; ++i) {
      s = Screen();
      if (s.find(text) != std::string::npos) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return s;
  }

 private:
  std::string socket_;
};

// An HTTP server on a free loopback port, serving its router on its own
// thread from Start until it is destroyed.
class LoopbackHost {
 public:
  LoopbackHost() = default;
  LoopbackHost(const LoopbackHost&) = delete;
  LoopbackHost& operator=(const LoopbackHost&) = delete;
  ~LoopbackHost() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
  }

  // The router; add the routes before Start.
  net::Mux& mux() { return mux_; }

  void Start() {
    auto ln = net::Listen("127.0.0.1:0");
    ASSERT_TRUE(ln);
    port_ = ln->Port();
    server_ = std::make_unique<net::Server>(mux_.AsHandler());
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::jthread([this, ctx = ctx, ln = std::move(*ln)]() mutable { (void)server_->Serve(ctx, std::move(ln)); });
  }

  // "http://127.0.0.1:<port>", without a trailing "/".
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  net::Mux mux_;
  std::unique_ptr<net::Server> server_;
  std::jthread thread_;
  std::function<void()> cancel_;
  int port_ = 0;
};

}  // namespace qvl::e2e
