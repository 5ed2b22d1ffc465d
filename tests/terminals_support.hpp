// What the terminal tests that start the built runner share: the runner
// with a temporary HOME and a workspace folder "w1", its HTTP and viewer
// WebSocket calls, and waits for what a shell prints or does.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/test_support.hpp"
#include "platform/net/websocket.hpp"
#include "tests/e2e_support.hpp"

namespace qvl::termtest {

using namespace std::chrono_literals;

inline constexpr const char* kToken = "terms-e2e-token";

struct Runner {
  testutil::TempDir home{"terms-e2e"};
  std::string workspaces = home.path() + "/ws";
  std::unique_ptr<e2e::RunnerProcess> proc;
  bool holder = false;
  std::vector<std::string> extra_env;
  std::string exe;
  int port = 0;

  // Shells live in the runner unless `with_holder`; `env` is added to the
  // runner's environment; `program` stands in for the built runner (a
  // wrapper that starts it) when not empty.
  explicit Runner(bool with_holder = false, std::vector<std::string> env = {}, std::string program = {})
      : holder(with_holder), extra_env(std::move(env)), exe(std::move(program)) {
    EXPECT_TRUE(base::MkdirAll(workspaces + "/w1", 0755));
    start();
  }
  void start() {
    std::vector<std::string> env = {"WORKSPACES_DIR=" + workspaces, "SHELL=/bin/sh", "QVL_WIPGUARD=0",
                                    "RUNNER_SELF_SWAP=off"};
    env.push_back(holder ? "QVL_PTYD=1" : "QVL_PTYD=0");
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    proc = std::make_unique<e2e::RunnerProcess>(e2e::RunnerOptions{
        .exe = exe, .home = home.path(), .token = kToken, .env = env, .port = port, .pipe_stderr = false});
    // The first start may move to another port when one is taken under it:
    // the port is known once the runner answers. A restart keeps the
    // address, as a runner takes back only the held shells labelled with
    // its own; test ports lie below the kernel's range for outgoing
    // connections, so only another test's pick could take it meanwhile.
    if (port == 0) (void)proc->WaitHealthy();
    port = proc->port();
  }
  // Ends the runner with `sig` and starts it again on the same address;
  // whether the new one answers.
  [[nodiscard]] bool restartAfter(int sig) {
    (void)proc->child().Signal(sig);
    (void)proc->child().Wait();
    start();
    return proc->WaitHealthy();
  }
  ~Runner() {
    proc.reset();
    // The holder this test's runners started, by the pid its lock line names.
    if (holder) {
      if (auto lock = base::ReadFile(home.path() + "/.quorvel/ptyd.lock"); lock && base::HasPrefix(*lock, "pid=")) {
        const int pid = std::stoi(lock->substr(4));
        if (pid > 1) ::kill(pid, SIGKILL);
      }
    }
  }

  // `headers` are added to the request.
  Result<net::ClientResponse> Do(const std::string& method, const std::string& path, std::string body = "",
                                 const e2e::Fields& headers = {}) {
    return e2e::Send(*proc, kToken, method, path, std::move(body), headers);
  }

  std::unique_ptr<net::WebSocket> Dial(const std::string& path_and_query) {
    std::string url = "ws://127.0.0.1:" + std::to_string(proc->port()) + path_and_query;
    url += (path_and_query.find('?') == std::string::npos ? "?" : "&") + std::string("token=") + kToken;
    // A refused upgrade says what it answered, so a failure names its path.
    net::DialRefusal refusal;
    auto ws = net::DialWebSocket(Context::Background(), url, {}, &refusal);
    EXPECT_TRUE(ws) << (ws ? "" : ws.error().Message()) << (refusal.body.empty() ? "" : ": " + refusal.body);
    return ws ? std::move(*ws) : nullptr;
  }
};

using net::testing::ReadWebSocketUntil;

// That `method path` with `body` is answered `status`, with a body that
// says `says`.
inline void ExpectAnswer(Runner& r, const std::string& method, const std::string& path, std::string body, int status,
                         std::string_view says) {
  auto got = r.Do(method, path, std::move(body));
  ASSERT_TRUE(got) << method << " " << path << ": " << got.error().Message();
  EXPECT_EQ(got->status, status) << method << " " << path << ": " << got->body;
  EXPECT_NE(got->body.find(says), std::string::npos) << method << " " << path << ": " << got->body;
}

// The body of `GET path` as JSON when it is answered 200; null when no
// answer came, another status did or the body is not JSON, for a look asked
// again until it shows what the test waits for.
inline base::Json JsonIfOk(Runner& r, const std::string& path) {
  auto got = r.Do("GET", path);
  if (!got || got->status != 200) return base::Json();
  auto j = base::Unmarshal(got->body);
  return j ? std::move(*j) : base::Json();
}

// The sid of a new tab in w1 opened with `body`; empty (and the test
// failed) when none was opened.
inline std::string OpenTab(Runner& r, const std::string& body) {
  auto opened = r.Do("POST", "/workspaces/w1/terms", body);
  EXPECT_TRUE(opened);
  if (!opened) return "";
  EXPECT_EQ(opened->status, 201) << opened->body;
  auto j = base::Unmarshal(opened->body);
  return j ? (*j)["sid"].as_string() : "";
}

// The sid of a new shell tab in w1, as OpenTab.
inline std::string OpenShell(Runner& r) { return OpenTab(r, R"({"cmd":"shell"})"); }

// A stand-in agent `program` in a folder of its own: a banner, then a
// prompt that keeps every line it reads in the file `got`.
struct LineKeepingAgent {
  testutil::TempDir bin{"fake-agent"};
  std::string got = bin.path() + "/got";
  std::string program = bin.path() + "/claude";
  LineKeepingAgent() {
    EXPECT_TRUE(base::WriteFileAtomic(program,
                                      "#!/bin/sh\n"
                                      "printf 'fake agent ready\\r\\n> '\n"
                                      "while IFS= read -r line; do\n"
                                      "  printf '%s\\n' \"$line\" >> " + base::ShellQuote(got) + "\n"
                                      "  printf 'working on it\\r\\n> '\n"
                                      "done\n",
                                      0755));
  }
};

// The state letter of a process in /proc ("S", "T", ...).
inline std::string ProcState(int pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return "";
  auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() ? "" : stat->substr(close + 2, 1);
}

inline bool Eventually(const std::function<bool()>& pred, int tries = 200) {
  for (int i = 0; i < tries; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return pred();
}

}  // namespace qvl::termtest
