// What the end-to-end tests share: a free loopback port, the built
// qvl-runner started on one with a temporary HOME, and a small HTTP server
// on loopback that plays a peer of the programs under test. Compiled once
// (e2e_support.cpp), beside every end-to-end test.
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
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/net/client.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/server.hpp"
#include "platform/net/sse.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/json_answer.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::e2e {

// A port on 127.0.0.1 that nothing listens on right now, for a program
// under test to listen on. It is picked below the range the kernel hands
// out for port 0 and for the local end of a connection, so between the
// pick and the program's bind it is never taken by another test's server
// on port 0 or by a connection, and a probe of it never reaches such a
// server.
int FreePort();

// The built qvl-runner, from the folder ctest names in QVL_BIN_DIR.
std::string BuiltRunner();

// Runs `cmd`: its exit code and what it wrote, or an empty output (and the
// test failed) when it could not run.
proc::Output RunOrFail(const proc::Command& cmd);

// The built qvl with `args`, in `dir` with BaseEnv(`home`) and then `more`
// (a later variable wins), for at most `timeout`.
proc::Command QvlCommand(const std::string& home, const std::string& dir, std::vector<std::string> args,
                         std::vector<std::string> more = {},
                         std::chrono::seconds timeout = std::chrono::seconds(60));

// The sanitizers' settings of the test run (its leak check and the
// suppressions of third-party leaks, cmake/lsan.supp), for the programs
// it starts: empty in a build without them.
std::vector<std::string> SanitizerEnv();

// The exit code with which a sanitized program reports the leaks it found
// at its end (LeakSanitizer's own).
inline constexpr int kLeakExitCode = 23;

// The environment a program under test starts with: its HOME and nothing of
// the machine's own but a plain PATH and TMPDIR (and the sanitizers'
// settings of the run).
std::vector<std::string> BaseEnv(const std::string& home);

// The variables most tests start the runner with: WORKSPACES_DIR set to
// `workspaces`, the self-swap and the work-in-progress guard off, then
// `more` and `extra` in order (a later variable wins).
std::vector<std::string> RunnerEnv(const std::string& workspaces, std::vector<std::string> more = {},
                                   std::vector<std::string> extra = {});

// The variables that point each agent program the runner looks for (Claude
// Code, Codex, Gemini, Antigravity, Grok) at a file of `home` that is not
// there, so that none of the machine's own is found; a test that installs
// a stand-in names it after these (a later variable wins).
std::vector<std::string> NoAgentBins(const testutil::TempDir& home);

// Waits until /healthz on the loopback port answers 200 (without a token),
// for about thirty seconds: a start under the sanitizers on a loaded
// machine can take several.
bool WaitHealthy(int port);

// All a child writes to its standard error (started with
// proc::Stdio::kPipe) until it closes it.
std::string DrainStderr(proc::Child& child);
// All a child writes to its standard output (started with
// proc::Stdio::kPipe) until it closes it.
std::string DrainStdout(proc::Child& child);
// Ends a child started with its standard error piped with SIGTERM and waits
// for it (the test fails unless it exits with 0); all it wrote to standard
// error, as DrainStderr.
std::string StopChild(proc::Child& child);

// Whether an Ollama program sits in one of the machine's own places the
// local-model runtime searches (a test's HOME and PATH hold none).
inline bool MachineHasOllama() {
  for (const char* p : {"/opt/homebrew/bin/ollama", "/usr/local/bin/ollama",
                        "/Applications/Ollama.app/Contents/Resources/ollama", "/usr/bin/ollama", "/bin/ollama"}) {
    if (::access(p, X_OK) == 0) return true;
  }
  return false;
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
// stopped with SIGTERM and waited for when the object goes (a runner that
// leaked fails the test), and killed by the kernel when the test program
// dies first.
class RunnerProcess {
 public:
  explicit RunnerProcess(RunnerOptions o);
  ~RunnerProcess();
  RunnerProcess(const RunnerProcess&) = delete;
  RunnerProcess& operator=(const RunnerProcess&) = delete;

  // Waits for /healthz to answer 200 from this runner. At the first start
  // on a port picked here, another test's program can take the port
  // between the pick and the runner's bind: then this runner exits (or
  // another one answers), and it starts again on a new port, so port()
  // and Base() name the one it listens on.
  bool WaitHealthy() const;
  // "http://127.0.0.1:<port>", without a trailing "/".
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  proc::Child& child() { return *child_; }
  // All the runner writes to standard error until it closes it (it was
  // started with pipe_stderr).
  std::string DrainStderr() { return e2e::DrainStderr(*child_); }
  // Ends the runner with SIGTERM and waits for it (the test fails unless it
  // exits with 0); all it wrote to standard error, as DrainStderr.
  std::string Stop();

 private:
  enum class Answer { kOurs, kExited, kTimeout };

  void start() const;
  // Waits about thirty seconds for /healthz on the port to answer 200 with
  // this runner's pid, or for the runner to exit. A runner of another pid
  // holding the port first gets a few seconds for this one to give up;
  // one that keeps answering is taken as this runner's own (a runner may
  // hand its port to a process of its own).
  Answer waitOwn() const;
  // How the ended runner ended ("exit status 1", "signal: killed"), with
  // the last of what it wrote on its standard error.
  std::string endedText() const;

  mutable int port_;
  bool auto_port_;
  std::vector<std::string> env_;
  proc::Command cmd_;
  proc::StartOptions opts_;
  mutable bool confirmed_ = false;
  mutable std::optional<proc::Child> child_;
  // The runner's standard error when the test does not read it: kept in
  // memory, so that a runner that ends before it answers can say why.
  mutable base::Fd stderr_kept_;
};

// The built runner of `home` with `token` and the variables `env` (see
// RunnerOptions), started in `home` and waited for until it answers (the
// test fails when it does not), for a test that starts one after another.
std::unique_ptr<RunnerProcess> StartRunnerIn(const testutil::TempDir& home, std::string_view token,
                                             std::vector<std::string> env);

// A runner of `home` with `token`, its workspaces in home/ws and none of the
// machine's own agent programs (NoAgentBins), then `more` (a later variable
// wins).
inline RunnerOptions WithoutMachineAgents(const testutil::TempDir& home, std::string_view token,
                                          std::vector<std::string> more = {}) {
  return RunnerOptions{.home = home.path(),
                       .token = std::string(token),
                       .env = RunnerEnv(home.sub("ws"), NoAgentBins(home), std::move(more))};
}

// A runner of `home`, its workspaces in home/ws and its token "t", that
// asks the control plane at `plane_url` as the service ("m2m-e2e").
inline RunnerOptions OnControlPlane(const testutil::TempDir& home, const std::string& plane_url) {
  return {.home = home.path(),
          .token = "t",
          .env = {"WORKSPACES_DIR=" + home.sub("ws"), "QUORVEL_CONTROL_URL=" + plane_url, "QUORVEL_M2M_TOKEN=m2m-e2e"}};
}

// One request to `r` with the runner's token, `body` as given; an empty
// response when the request could not be made (the test fails then).
net::ClientResponse Call(const RunnerProcess& r, std::string_view token, std::string method, std::string path,
                         std::string body = "", std::chrono::seconds timeout = std::chrono::seconds(30));
// The same with more header fields, set after the token's (a field named
// again replaces it).
net::ClientResponse Call(const RunnerProcess& r, std::string_view token, std::string method, std::string path,
                         std::string body, std::chrono::seconds timeout, const net::Header& more);
// Header fields as a test writes them, each a key and its value.
using Fields = std::vector<std::pair<std::string, std::string>>;
// The same with `more` fields set in order (a key named again replaces it).
net::ClientResponse Call(const RunnerProcess& r, std::string_view token, std::string method, std::string path,
                         std::string body, std::chrono::seconds timeout, const Fields& more);
// The header that says a body is JSON, or none for an empty body.
net::Header JsonBodyHeader(std::string_view body);
// One request to `r` with the runner's token and then `more` fields, a body
// marked as JSON when there is one: the answer, or the error when none came
// (for the tests that look at a failed request themselves).
Result<net::ClientResponse> Send(const RunnerProcess& r, std::string_view token, std::string method, std::string path,
                                 std::string body = "", const Fields& more = {},
                                 std::chrono::seconds timeout = std::chrono::seconds(10));

// The event stream at `path` of `r`, asked for with the runner's token and
// then `more` fields and read on a thread of its own until the object goes:
// the text so far and the events it held.
class EventStream {
 public:
  EventStream(const RunnerProcess& r, std::string_view token, std::string_view path, const Fields& more = {});
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  ~EventStream();

  // The text read so far.
  std::string Raw() const;
  // The events read so far, in order.
  std::vector<net::SSEEvent> Events() const;

 private:
  std::function<void()> cancel_;
  mutable std::mutex mu_;
  std::string raw_;
  net::SSEParser parser_;
  std::vector<net::SSEEvent> events_;
  std::jthread reader_;
};

// A temporary HOME whose workspaces folder "ws" holds the repository
// "proj", for a fixture to build on.
struct ProjectHome {
  explicit ProjectHome(std::string_view prefix) : home(prefix) {}
  testutil::TempDir home;
  std::string ws = home.sub("ws");
  std::string repo = base::Join(ws, "proj");

  // Makes the repository, empty, on branch main.
  void MakeRepo() const;
  // Makes the repository with one commit "first" of a README.
  void MakeRepoWithReadme() const;
};

// A temporary HOME whose workspaces folder is home/ws, and the built runner
// over it once Start is called, for a fixture to build on.
struct WorkspacesRunner {
  explicit WorkspacesRunner(std::string_view prefix, std::string runner_token = "t")
      : home(prefix), token(std::move(runner_token)) {}
  testutil::TempDir home;
  std::string ws = home.sub("ws");
  // The runner's TERMINAL_TOKEN, which Call sends.
  std::string token;
  std::unique_ptr<RunnerProcess> runner;

  // Makes the workspaces folder and starts the runner with WORKSPACES_DIR
  // and then `env`, stopping one started before; the test fails when it
  // does not answer. True when it answered.
  bool Start(std::vector<std::string> env = {}, bool pipe_stderr = false);
  // One request to the runner with its token (see e2e::Call).
  net::ClientResponse Call(std::string method, std::string path, std::string body = "",
                           std::chrono::seconds timeout = std::chrono::seconds(30),
                           const net::Header& more = {}) const;
  net::ClientResponse Call(std::string method, std::string path, std::string body, std::chrono::seconds timeout,
                           const Fields& more) const;
};

// A test with a temporary HOME (its folder named by `prefix`) and, once
// StartRunner is called, the built runner over it with `token` as its
// TERMINAL_TOKEN.
class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest(std::string_view prefix, std::string_view runner_token) : home(prefix), token(runner_token) {}

  // Starts the runner with the variables `env` (see RunnerOptions) in the
  // working folder `dir` (the test's when empty) and waits until it
  // answers; the test fails when it does not.
  void StartRunner(std::vector<std::string> env, std::string dir = "");
  // One request to the runner with its token (see e2e::Call).
  net::ClientResponse Call(std::string method, std::string path, std::string body = "",
                           std::chrono::seconds timeout = std::chrono::seconds(30)) const;

  testutil::TempDir home;
  std::string token;
  std::unique_ptr<RunnerProcess> runner;
};

// The body of `r` as JSON; null when it is not JSON, for a test whose
// later checks on the value say what was wrong.
base::Json BodyJson(const net::ClientResponse& r);
// The body of `r` as JSON; the test fails, naming the status and the body,
// when it is not JSON (and the value is null).
base::Json ParseJson(const net::ClientResponse& r);
// `text` as JSON; the test fails, naming the text, when it is not JSON
// (and the value is null).
base::Json ParseJson(std::string_view text);

// A figure of /proc/<pid>/status ("Threads"; "VmRSS" and "VmHWM" in KiB);
// -1 when it cannot be read.
int64_t ProcStatus(int pid, std::string_view key);

// The descriptors of `pid` above its standard three that are not
// close-on-exec, each as "<fd> -> <what it is>": what an image it execs
// would get.
std::vector<std::string> PassedOnExec(int pid);

// Reads the run `id` of `r` (GET /companion/runs/<id>, each read given
// `timeout`) until its status is `want`; the run as last read. The test
// fails, naming that run, when `limit` passes first.
base::Json WaitRunStatus(const RunnerProcess& r, std::string_view token, const std::string& id, std::string_view want,
                         std::chrono::milliseconds limit = std::chrono::seconds(60),
                         std::chrono::seconds timeout = std::chrono::seconds(60));

// An answer's status, its body as JSON (null when it is not JSON) and the
// body as it came.
using JsonReply = testutil::JsonAnswer;
JsonReply ReplyOf(const net::ClientResponse& r);

// A line of a Claude Code conversation file: the person's `text` in `cwd`
// in session `session` (on git branch `branch` when one is given).
std::string ClaudeUserLine(const std::string& session, const std::string& cwd, const std::string& text,
                           const std::string& branch = "");
// A line of a Claude Code conversation file: the model's answer of one text.
std::string ClaudeAnswerLine(const std::string& text);

// The one event of the savers ledger in the product home under `home`
// (.quorvel/savers.jsonl); none, and the test failed showing the ledger,
// when the ledger is not one JSON line.
std::optional<base::Json> OneSaverEvent(const std::string& home);

// The environment that gives git no system configuration and a fixed
// identity, for git and for programs that run it.
std::vector<std::string> GitIdentityEnv();

// Runs git in `dir` with a fixed identity (GitIdentityEnv) and no user or
// system configuration; its trimmed output (the test fails on an error).
std::string Git(const std::string& dir, std::vector<std::string> args);

// Makes `dir` (with its parents) a repository on branch main whose one
// commit "first" holds `files`: each a path inside `dir` and its text. The
// test fails on a step that fails.
void CommitFirst(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files);

// A Chromium of the person's own, started headless on `url` with its
// profile in `data_dir` and its DevTools on a loopback port it picks.
// Stopped (at the latest as it goes) by a kill, after which what a killed
// browser leaves in the temporary folder is cleared.
struct OwnChromium {
  std::optional<proc::Child> child;
  // The DevTools port and "http://127.0.0.1:<port>"; both empty (and the
  // test failed) when it did not start or never said its port.
  std::string port;
  std::string cdp;
  std::string data_dir;

  OwnChromium() = default;
  OwnChromium(OwnChromium&& o) noexcept;
  OwnChromium& operator=(OwnChromium&&) = delete;
  ~OwnChromium() { Stop(); }
  // Kills the browser with its process group, reaps it and clears its
  // singleton; nothing once it is stopped.
  void Stop();
};
OwnChromium StartOwnChromium(const std::string& data_dir, const std::string& url);

// A tmux server of its own (named by `socket`), ended when the object goes.
class Tmux {
 public:
  explicit Tmux(std::string socket) : socket_(std::move(socket)) {}
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;
  proc::Output Do(std::vector<std::string> args);
  std::string Screen();
  // Waits until the screen shows `text`, for about thirty seconds; the
  // screen either way.
  std::string WaitFor(std::string_view text);

 private:
  std::string socket_;
};

// A test of the coding agent's screen in tmux, skipped where tmux is not
// installed, with the project "proj" and the home folder "home" it opens
// the agent in, in a temporary folder.
class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Makes the project and the home. With `trunk` the project is a
  // repository on branch trunk without commits (its .git/HEAD alone); with
  // `seen` the home holds .quorvel/seen.
  void MakeProject(bool trunk, bool seen) const;

  testutil::TempDir dir;
  std::string repo = dir.sub("proj");
  std::string home = dir.sub("home");
};

// What a stand-in server was sent, one item a request, kept under a lock
// for the test to read while the server still runs.
template <class T>
class Recorded {
 public:
  void Add(T item) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
  }
  [[nodiscard]] std::vector<T> All() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    items_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<T> items_;
};

// A handler that answers every request with `status` and the HTML `body`.
inline net::Handler HtmlPage(std::string body, int status = 200) {
  return [body = std::move(body), status](net::ResponseWriter& w, net::Request&) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(status);
    (void)w.Write(body);
  };
}

// A handler that answers every request with `status` and the JSON `body`,
// as another server's API answers ("application/json", the body as given).
inline net::Handler JsonPage(std::string body, int status = 200) {
  return [body = std::move(body), status](net::ResponseWriter& w, net::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(body);
  };
}

// An HTTP server on a free loopback port, serving its router on its own
// thread from Start until it is destroyed.
class LoopbackHost {
 public:
  LoopbackHost() = default;
  LoopbackHost(const LoopbackHost&) = delete;
  LoopbackHost& operator=(const LoopbackHost&) = delete;
  ~LoopbackHost();

  // The router; add the routes before Start.
  net::Mux& mux() { return mux_; }

  void Start();

  // "http://127.0.0.1:<port>", without a trailing "/".
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  net::Mux mux_;
  std::unique_ptr<net::Server> server_;
  std::jthread thread_;
  std::function<void()> cancel_;
  int port_ = 0;
};

// Fixed HTML pages by path on a loopback server of their own.
class HtmlSite {
 public:
  explicit HtmlSite(const std::vector<std::pair<std::string, std::string>>& pages) {
    for (const auto& [path, body] : pages) EXPECT_TRUE(host_.mux().Handle(path, HtmlPage(body)));
    host_.Start();
  }
  // "http://127.0.0.1:<port>" and `path`.
  std::string URL(std::string_view path) const { return host_.url() + std::string(path); }

 private:
  LoopbackHost host_;
};

}  // namespace qvl::e2e
