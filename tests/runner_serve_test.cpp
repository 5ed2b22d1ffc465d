// Starts the built qvl-runner in its modes with a temporary HOME: the
// version words, the modes that are not in this build, serving the local
// runner with its pid file and summary, and the lane worker against an
// orchestrator played by a loopback server.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/client.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/server.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/fixture.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

const std::string kRunner = e2e::BuiltRunner();

using e2e::DrainStderr;
using e2e::FreePort;
using e2e::WaitHealthy;

// A temporary HOME and the environment that goes with it.
struct TempHome {
  testutil::TempDir dir{"runner-serve"};
  const std::string& path() const { return dir.path(); }
  std::vector<std::string> Env() const { return e2e::BaseEnv(dir.path()); }
  // Env, with the runner on `port` and `token` as its TERMINAL_TOKEN, then
  // `more` in order.
  std::vector<std::string> ServeEnv(int port, const std::vector<std::string>& more = {},
                                    const std::string& token = "t") const {
    auto env = Env();
    env.push_back("TERMINAL_ADDR=127.0.0.1:" + std::to_string(port));
    env.push_back("TERMINAL_TOKEN=" + token);
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }
};

proc::Output RunRunner(std::vector<std::string> args, std::vector<std::string> env) {
  args.insert(args.begin(), kRunner);
  auto out = proc::Run(Context::Background(), proc::Command{.argv = args, .env = env, .timeout = 30s});
  EXPECT_TRUE(out) << (out ? "" : out.error().Message());
  return out ? *out : proc::Output{};
}

// With `same_session` it stays in this program's session, as the leader of
// a process group only.
std::optional<proc::Child> StartRunner(std::vector<std::string> env, bool same_session = false) {
  proc::StartOptions opts;
  opts.stderr_mode = proc::Stdio::kPipe;
  opts.die_with_parent = true;  // gone with a test program that crashes
  auto child = proc::Start(Context::Background(),
                           proc::Command{.argv = {kRunner}, .env = env, .same_session = same_session}, opts);
  EXPECT_TRUE(child) << (child ? "" : child.error().Message());
  if (!child) return std::nullopt;
  return std::move(*child);
}

// ---- version words and modes ----

TEST(RunnerModes, VersionWordsWinOverEverything) {
  TempHome home;
  auto env = home.Env();
  env.push_back("TERMINAL_ADDR=127.0.0.1:" + std::to_string(FreePort()));
  env.push_back("QUORVEL_ASKPASS=1");
  for (const char* word : {"-v", "version", "-version", "--version"}) {
    auto out = RunRunner({word}, env);
    EXPECT_EQ(out.exit_code, 0) << word;
    EXPECT_EQ(out.out, "0.6.1\n") << word;
    EXPECT_EQ(out.err, "") << word;
  }
}

TEST(RunnerModes, ImportIsChosenEvenWithATerminalAddress) {
  TempHome home;
  auto env = home.Env();
  env.push_back("TERMINAL_ADDR=127.0.0.1:" + std::to_string(FreePort()));
  auto out = RunRunner({"import"}, env);
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_EQ(out.err, "usage: qvl-runner import <path>\n");
  EXPECT_EQ(out.err.find("terminal mode;"), std::string::npos);
}

// The self-test prints its five lines and leaves, even when TERMINAL_ADDR
// is set.
TEST(RunnerModes, SelftestPrintsItsFiveLines) {
  TempHome home;
  const std::string addr = "TERMINAL_ADDR=127.0.0.1:" + std::to_string(FreePort());
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{addr}}) {
    auto env = home.Env();
    env.insert(env.end(), extra.begin(), extra.end());
    env.push_back("QUORVEL_DOCKER_SOCKET=/no/such/engine.sock");
    auto out = RunRunner({"selftest"}, env);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    const std::vector<std::string> lines = base::Split(out.out, "\n");
    ASSERT_EQ(lines.size(), 6u) << out.out;
    EXPECT_EQ(lines[5], "");
    EXPECT_TRUE(base::HasPrefix(lines[0], "cores:      ")) << out.out;
    EXPECT_GT(std::stoi(lines[0].substr(12)), 0) << out.out;
    EXPECT_TRUE(base::HasPrefix(lines[1], "memory:     ")) << out.out;
    EXPECT_TRUE(base::HasSuffix(lines[1], " GB")) << out.out;
    // The install folder is the built program's own.
    const std::string dir = base::EvalSymlinks(base::Dir(kRunner)).value_or(base::Dir(kRunner));
    EXPECT_TRUE(base::HasSuffix(lines[2], " (" + dir + ")")) << out.out;
    // The engine setting names a socket, whether or not it is there.
    EXPECT_EQ(lines[3], "docker:     yes");
    EXPECT_TRUE(base::HasSuffix(lines[4], " ms for 20000000 rounds of fnv")) << out.out;
  }
}

TEST(RunnerModes, SelftestThatCannotBeWrittenFails) {
  TempHome home;
  for (const char* redirect : {">/dev/full", ">&-"}) {
    auto out = proc::Run(Context::Background(),
                         proc::Command{.argv = {"/bin/sh", "-c", std::string("\"$0\" selftest ") + redirect, kRunner},
                                       .env = home.Env(),
                                       .timeout = 60s});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, 1) << redirect << ": " << out->err;
    EXPECT_EQ(out->err, "qvl-runner selftest: standard output could not be written\n") << redirect;
  }
}

TEST(RunnerLanes, PrintsTheLaneTableOrRefusesABadConfiguration) {
  TempHome home;
  auto env = home.Env();
  env.push_back("LOCAL_LLM_MODEL=qwen2.5");
  auto out = RunRunner({"lanes"}, env);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  auto table = base::Unmarshal(out.out);
  ASSERT_TRUE(table) << out.out;
  EXPECT_EQ((*table)["prefer"], "local");
  EXPECT_EQ((*table)["lanes"][0]["id"], "on-device-model");
  auto bad_env = home.Env();
  bad_env.push_back("LANES_FILE=" + home.path() + "/missing.json");
  auto bad = RunRunner({"lanes"}, bad_env);
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("lane config: "), std::string::npos) << bad.err;
  EXPECT_EQ(bad.out, "");
}

// A port that no socket can have is refused, not wrapped into another one
// (99999 would be 34463, 65536 would be any free port): clients look for
// the runner on the port they were given.
TEST(RunnerServe, RefusesAPortThatDoesNotExist) {
  TempHome home;
  for (const std::string port : {"65536", "99999", "99999999999999999999", "-1"}) {
    SCOPED_TRACE(port);
    auto env = home.Env();
    env.push_back("TERMINAL_ADDR=127.0.0.1:" + port);
    auto out = RunRunner({}, env);
    EXPECT_EQ(out.exit_code, 1) << out.err;
    EXPECT_NE(out.err.find("listen tcp 127.0.0.1:" + port + ": address " + port + ": invalid port"),
              std::string::npos)
        << out.err;
  }
}

// A relative HOME names a different folder in every place the runner is
// started from: the runner refuses it as no home folder, with one line,
// before its token, workspaces or state land in the folder it was started
// in.
TEST(RunnerServe, RefusesARelativeHomeAndWritesNothingWhereItStarted) {
  TempHome home;
  const std::string work = home.path() + "/work";
  ASSERT_TRUE(base::MkdirAll(work, 0700));
  for (const std::string relative : {"~", "home"}) {
    SCOPED_TRACE(relative);
    std::vector<std::string> env;
    for (const std::string& kv : home.Env()) {
      if (!base::HasPrefix(kv, "HOME=")) env.push_back(kv);
    }
    env.push_back("HOME=" + relative);
    env.push_back("TERMINAL_ADDR=127.0.0.1:" + std::to_string(FreePort()));
    auto out =
        proc::Run(Context::Background(), proc::Command{.argv = {kRunner}, .dir = work, .env = env, .timeout = 60s});
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->exit_code, 1) << out->err;
    // The log line quotes the error, so its own quotes come escaped.
    EXPECT_NE(out->err.find("err=\"WORKSPACES_DIR unset and no home directory: $HOME is not an absolute path: \\\"" +
                            relative + "\\\"\""),
              std::string::npos)
        << out->err;
    auto left = base::ReadDir(work);
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty()) << "left " << left->front().name << " in the folder it started in";
  }
}

// A runner started with its standard streams closed (a script that puts
// it in the background with <&- >&- 2>&-) serves as one started with them
// open: the pipes and sockets it opens never take their numbers, where a
// log line written into one of its own pipes ended it with SIGPIPE.
TEST(RunnerServe, ServesWhenStartedWithItsStandardStreamsClosed) {
  TempHome home;
  const int port = FreePort();
  proc::StartOptions opts;
  opts.die_with_parent = true;
  auto child = proc::Start(Context::Background(),
                           proc::Command{.argv = {"/bin/sh", "-c", "exec \"$0\" <&- >&- 2>&-", kRunner},
                                         .env = home.ServeEnv(port)},
                           opts);
  ASSERT_TRUE(child) << child.error().Message();
  const bool healthy = WaitHealthy(port);
  auto running = child->TryWait();
  ASSERT_TRUE(running);
  ASSERT_FALSE(running->has_value()) << "the runner ended with status " << (*running)->exit_code << ", signal "
                                     << (*running)->term_signal;
  ASSERT_TRUE(healthy);
  ASSERT_TRUE(child->Signal(SIGTERM));
  auto status = child->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0) << "signal " << status->term_signal;
}

TEST(RunnerNode, RefusesAnAddressThatIsNotLoopback) {
  TempHome home;
  auto out = RunRunner({"node", "--listen", "0.0.0.0:7681"}, home.Env());
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_NE(out.err.find("--listen must use a loopback address; remote access goes through the outbound relay"),
            std::string::npos)
      << out.err;
  EXPECT_EQ(out.err.find("terminal mode;"), std::string::npos);
}

TEST(RunnerNode, SettlesTheTokenServesAndReusesItOnTheNextStart) {
  TempHome home;
  const int port = FreePort();
  // A paired node (an unpaired one exits); its hub is a port nobody
  // answers, so the relay keeps redialling while the runner serves.
  ASSERT_TRUE(base::MkdirAll(home.path() + "/.quorvel", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(home.path() + "/.quorvel/node.json",
                                    R"({"controlUrl":"http://127.0.0.1:)" + std::to_string(FreePort()) +
                                        R"(","hubId":"h","deviceId":"d","deviceToken":"t"})",
                                    0600));
  const std::string token_path = home.path() + "/Library/Application Support/com.quorvel.desktop/runner-token";
  std::string first_token;
  for (int start = 0; start < 2; ++start) {
    proc::StartOptions opts;
    opts.stderr_mode = proc::Stdio::kPipe;
    opts.die_with_parent = true;
    auto child = proc::Start(
        Context::Background(),
        proc::Command{.argv = {kRunner, "node", "--listen", "127.0.0.1:" + std::to_string(port)}, .env = home.Env()},
        opts);
    ASSERT_TRUE(child) << child.error().Message();
    ASSERT_TRUE(WaitHealthy(port)) << "start " << start;

    auto token = base::ReadFile(token_path);
    ASSERT_TRUE(token) << token.error().Message();
    EXPECT_EQ(token->size(), 64u);
    auto info = base::Stat(token_path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mode & 0777, 0600u);
    if (start == 0) first_token = *token;
    EXPECT_EQ(*token, first_token) << "the second start reuses the token";

    net::ClientRequest closed;
    closed.url = "http://127.0.0.1:" + std::to_string(port) + "/stop";
    closed.timeout = 5s;
    auto refused = net::Client().Do(Context::Background(), closed);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    closed.header.Set("Authorization", "Bearer " + *token);
    auto allowed = net::Client().Do(Context::Background(), closed);
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->status, 200) << allowed->body;

    ASSERT_TRUE(child->Signal(SIGTERM));
    (void)DrainStderr(*child);
    auto status = child->Wait();
    ASSERT_TRUE(status);
  }
}

TEST(RunnerModes, UnsupportedDriverAndNearMissWords) {
  TempHome home;
  // "Version", "-V" and QUORVEL_ASKPASS values other than "1" fall through to
  // the lane worker, which refuses the driver before it polls anything.
  struct Case {
    std::vector<std::string> args;
    std::string askpass;
  };
  for (const auto& c : std::vector<Case>{{{"Version"}, ""}, {{"-V"}, ""}, {{}, "true"}, {{}, "01"}}) {
    auto env = home.Env();
    env.push_back("AGENT_DRIVER=codex");
    env.push_back("ORCHESTRATOR_URL=http://127.0.0.1:1");
    if (!c.askpass.empty()) env.push_back("QUORVEL_ASKPASS=" + c.askpass);
    auto out = RunRunner(c.args, env);
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_NE(out.err.find("level=ERROR msg=fatal service=runner err=\"unsupported AGENT_DRIVER \\\"codex\\\" "
                           "(want claude-cli, claude-p, or codex-cli)\""),
              std::string::npos)
        << out.err;
    EXPECT_EQ(out.err.find("lane mode;"), std::string::npos) << out.err;
  }
}

// Not a duration, a negative one, or none at all (a worker polling with
// no wait between rounds spins against its orchestrator).
TEST(RunnerModes, BadPollIntervalEndsTheWorker) {
  for (const std::string value : {"soon", "0", "-2s"}) {
    TempHome home;
    auto env = home.Env();
    env.push_back("POLL_INTERVAL=" + value);
    auto out = RunRunner({}, env);
    EXPECT_EQ(out.exit_code, 1) << value;
    EXPECT_NE(out.err.find("msg=\"bad duration env\" service=runner key=POLL_INTERVAL value=" + value),
              std::string::npos)
        << out.err;
  }
}

// ---- serving ----

TEST(RunnerServe, PidFileSummaryAndOrderlyShutdown) {
  TempHome home;
  const int port = FreePort();
  const std::string pid_file = home.path() + "/run/sub/runner.pid";
  for (auto [slots, want] : std::vector<std::pair<std::string, std::string>>{{"0", "3"}, {"5", "5"}}) {
    auto env = home.ServeEnv(port,
                             {"RUNNER_PID_FILE=" + pid_file, "WORKSPACE_DIR=/work \"dir\"", "FLEET_SLOTS=" + slots,
                              "CLAUDE_BIN=/opt/claude", "CODEX_BIN=/opt/codex", "ANTIGRAVITY_BIN=/opt/agy",
                              "GEMINI_BIN=/opt/gemini", "GROK_BIN=/opt/grok"},
                             "serve-token-42");
    auto child = StartRunner(env);
    ASSERT_TRUE(child);
    ASSERT_TRUE(WaitHealthy(port));

    auto pid = base::ReadFile(pid_file);
    ASSERT_TRUE(pid) << pid.error().Message();
    EXPECT_EQ(*pid, std::to_string(child->Pid()) + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(pid_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    const std::string log = e2e::StopChild(*child);
    EXPECT_FALSE(base::Exists(pid_file)) << "the pid file outlived its runner";

    const std::string summary =
        "msg=\"terminal mode; agents=(claude:/opt/claude codex:/opt/codex google:/opt/agy gemini:/opt/gemini "
        "grok:/opt/grok) + workspaces + fleet(" +
        want + " slots) at http://127.0.0.1:" + std::to_string(port) +
        " (auth=true, workdir=\\\"/work \\\\\\\"dir\\\\\\\"\\\", workspaces=\\\"" + home.path() +
        "/.qvl/workspaces\\\")\" service=runner";
    const size_t at_summary = log.find(summary);
    const size_t at_listening = log.find("msg=listening service=runner addr=127.0.0.1:" + std::to_string(port));
    const size_t at_shutdown = log.find("msg=\"shutting down\" service=runner");
    ASSERT_NE(at_summary, std::string::npos) << log;
    ASSERT_NE(at_listening, std::string::npos) << log;
    ASSERT_NE(at_shutdown, std::string::npos) << log;
    EXPECT_LT(at_summary, at_listening);
    EXPECT_LT(at_listening, at_shutdown);
    // Every service of the start-up is built: none is named as missing.
    EXPECT_EQ(log.find("not in this build yet"), std::string::npos) << log;
    EXPECT_NE(log.find("night shift: off (QUORVEL_REDIS_URL is not set)"), std::string::npos) << log;
    EXPECT_NE(log.find("terminal: transcripts in " + home.path() + "/.quorvel/terminal (owner-only)"),
              std::string::npos)
        << log;
    // The guard's last pass over no copies ends well within its wait.
    EXPECT_EQ(log.find("wipguard: the last snapshot did not finish in time"), std::string::npos) << log;
    EXPECT_EQ(log.find("serve-token-42"), std::string::npos) << "the token reached the log";
  }
}

// The desktop app keeps a workspace's event stream open for as long as it
// shows the workspace: a stop ends the stream instead of waiting for it
// until the graceful stop runs out of time (which it logs).
TEST(RunnerServe, AStopEndsAnOpenEventStream) {
  e2e::WorkspacesRunner w("runner-serve");
  ASSERT_TRUE(base::MkdirAll(w.ws + "/w1", 0755));
  e2e::Git(w.ws + "/w1", {"init", "-q", "-b", "main"});
  ASSERT_TRUE(w.Start({}, true));
  e2e::EventStream stream(*w.runner, w.token, "/workspaces/w1/git/events");
  ASSERT_TRUE(testutil::Eventually([&] { return base::Contains(stream.Raw(), ": ready\n\n"); }, 10s)) << stream.Raw();
  const std::string log = w.runner->Stop();
  EXPECT_NE(log.find("msg=\"shutting down\" service=runner"), std::string::npos) << log;
  EXPECT_EQ(log.find("msg=\"http shutdown\""), std::string::npos) << log;
}

TEST(RunnerServe, PidFileOfAnotherRunnerIsLeftAlone) {
  TempHome home;
  const int port = FreePort();
  const std::string pid_file = home.path() + "/runner.pid";
  auto env = home.ServeEnv(port, {"RUNNER_PID_FILE=" + pid_file, "QVL_WIPGUARD=0", "RUNNER_SELF_SWAP=off"});
  auto child = StartRunner(env);
  ASSERT_TRUE(child);
  ASSERT_TRUE(WaitHealthy(port));
  ASSERT_TRUE(base::WriteFileAtomic(pid_file, "999999\n"));  // a newer runner took the file over
  ASSERT_TRUE(child->Signal(SIGINT));
  auto status = child->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0);
  auto pid = base::ReadFile(pid_file);
  ASSERT_TRUE(pid);
  EXPECT_EQ(*pid, "999999\n");
  const std::string log = DrainStderr(*child);
  EXPECT_NE(log.find("wipguard: off (QVL_WIPGUARD=0): unpushed work on this machine is not saved to wip/ branches"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("self-swap: off by RUNNER_SELF_SWAP"), std::string::npos) << log;
}

TEST(RunnerServe, TheJournalOpensAndMirrorsWithAServiceToken) {
  TempHome home;
  const int port = FreePort();
  auto env = home.ServeEnv(port, {"QVL_WIPGUARD=0", "RUNNER_SELF_SWAP=off", "QUORVEL_CONTROL_URL=http://127.0.0.1:9/",
                                  "QUORVEL_M2M_TOKEN=m2m-secret"});
  auto child = StartRunner(env);
  ASSERT_TRUE(child);
  ASSERT_TRUE(WaitHealthy(port));
  const std::string log = e2e::StopChild(*child);
  EXPECT_NE(log.find("journal mirrors into shared memory at http://127.0.0.1:9"), std::string::npos) << log;
  EXPECT_EQ(log.find("journal disabled"), std::string::npos) << log;
  EXPECT_EQ(log.find("m2m-secret"), std::string::npos) << "the service token reached the log";
  struct stat st {};
  ASSERT_EQ(::stat((home.path() + "/.quorvel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A control-plane address with a login in it (a proxy in front of the
// plane): the start line names the plane, never the password.
TEST(RunnerServe, TheJournalLineHidesTheControlPlanesPassword) {
  TempHome home;
  const int port = FreePort();
  auto env = home.ServeEnv(port, {"QVL_WIPGUARD=0", "RUNNER_SELF_SWAP=off",
                                  "QUORVEL_CONTROL_URL=http://mirror:pw-ctl-77@127.0.0.1:9/",
                                  "QUORVEL_M2M_TOKEN=m2m-secret"});
  auto child = StartRunner(env);
  ASSERT_TRUE(child);
  ASSERT_TRUE(WaitHealthy(port));
  const std::string log = e2e::StopChild(*child);
  EXPECT_NE(log.find("journal mirrors into shared memory at http://mirror:\xC2\xABhidden\xC2\xBB@127.0.0.1:9"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("pw-ctl-77"), std::string::npos) << log;
}

// An event posted to the runner's journal route lands in the journal file
// and, the runner mirroring, as a note in the control plane's memory.
TEST(RunnerServe, AJournalEventPostedToTheRunnerReachesTheFileAndTheMirror) {
  std::mutex mu;
  std::vector<std::string> notes;
  e2e::LoopbackHost plane;
  (void)plane.mux().Handle("GET /api/ctx/tree", [](net::ResponseWriter& w, net::Request&) {
    w.WriteHeader(200);
    (void)w.Write(R"({"contexts":[]})");
  });
  for (const auto& [path, answer] : std::vector<std::pair<std::string, std::string>>{
           {"POST /api/ctx/contexts", R"({"context":{"id":"c1"}})"},
           {"POST /api/ctx/groups", R"({"group":{"id":"g1"}})"},
           {"POST /api/ctx/topics", R"({"topic":{"id":"t1"}})"},
           {"POST /api/ctx/topics/t1/sessions", R"({"session":{"id":"s1"}})"}}) {
    (void)plane.mux().Handle(path, [answer](net::ResponseWriter& w, net::Request& r) {
      (void)r.ReadBody(1 << 20);
      w.WriteHeader(200);
      (void)w.Write(answer);
    });
  }
  (void)plane.mux().Handle("POST /api/ctx/sessions/s1/note", [&](net::ResponseWriter& w, net::Request& r) {
    auto body = r.ReadBody(1 << 20);
    std::lock_guard lock(mu);
    notes.push_back(base::Unmarshal(body.value_or("")).value_or(base::Json())["text"].as_string());
    w.WriteHeader(200);
    (void)w.Write("{}");
  });
  plane.Start();
  TempHome home;
  e2e::RunnerProcess runner(e2e::RunnerOptions{
      .home = home.path(),
      .token = "t",
      .env = {"QVL_WIPGUARD=0", "RUNNER_SELF_SWAP=off", "QUORVEL_CONTROL_URL=" + plane.url(),
              "QUORVEL_M2M_TOKEN=m2m", "QUORVEL_NODE_NAME=box"}});
  ASSERT_TRUE(runner.WaitHealthy());
  auto posted = e2e::Call(runner, "t", "POST", "/journal/events",
                          R"({"id":"e2e-1","at":"2026-12-18T01:00:00Z","source":"qvl","kind":"note","project":"shop","title":"ship it"})");
  ASSERT_EQ(posted.status, 201) << posted.body;
  auto listed = e2e::Call(runner, "t", "GET", "/journal/events?project=shop");
  ASSERT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find("\"e2e-1\""), std::string::npos) << listed.body;
  auto file = base::ReadFile(home.path() + "/.quorvel/journal.jsonl");
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("\"ship it\""), std::string::npos);
  bool got = false;
  for (int i = 0; i < 500 && !got; ++i) {
    {
      std::lock_guard lock(mu);
      got = !notes.empty();
    }
    if (!got) std::this_thread::sleep_for(20ms);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(notes, std::vector<std::string>{"заметка · qvl · shop: ship it"});
}

TEST(RunnerServe, FeaturesAreMountedBehindTheGuard) {
  TempHome home;
  // Started where another test's program cannot have taken its port
  // between the pick and the bind (its requests would reach that one).
  e2e::RunnerProcess runner(e2e::RunnerOptions{.home = home.path(), .token = "t", .pipe_stderr = true});
  ASSERT_TRUE(runner.WaitHealthy());
  struct Case {
    std::string path;
    bool token;
    int status;
    std::string code;
  };
  // One route of every feature in the runner's table: a feature the
  // program failed to link in would answer 404 here.
  const std::vector<Case> cases = {
      {"/board/card", true, 409, "device_not_linked"},
      {"/focus", true, 200, ""},
      {"/focus", false, 401, "unauthorized"},
      {"/tv", true, 200, ""},
      {"/tv", false, 401, "unauthorized"},
      {"/qa/events", true, 200, ""},
      {"/connect/projects", true, 409, "device_not_linked"},
      {"/contracts", true, 200, ""},
      {"/runs/account-bound", true, 405, ""},
      {"/chats", true, 200, ""},
      {"/qor/asks", true, 200, ""},
      {"/qor/asks", false, 401, "unauthorized"},
      {"/workspaces/w1/standup", true, 404, "not_found"},
      {"/brains", true, 503, "brains_unavailable"},
      {"/body", true, 200, ""},
      {"/browser/sessions", true, 200, ""},
      {"/browser/sessions", false, 401, "unauthorized"},
      {"/screen/agents", true, 200, ""},
      {"/voice/status", true, 200, ""},
      {"/unpushed", true, 200, ""},
      {"/companion/status", true, 200, ""},
      {"/companion/usage", true, 200, ""},
      {"/companion/usage", false, 401, "unauthorized"},
      {"/workspaces/w1/term", true, 404, "not_found"},
      {"/docker/status", true, 200, ""},
      {"/tune", true, 200, ""},
      {"/workspaces/w1/atlas", true, 404, "not_found"},
      {"/workspaces/w1/debug/sessions", true, 404, "not_found"},
      {"/experiments", true, 200, ""},
      {"/image-gen", true, 200, ""},
      {"/image-gen", false, 401, "unauthorized"},
      {"/claude/slices", true, 200, ""},
      {"/models", true, 200, ""},
      {"/models", false, 401, "unauthorized"},
  };
  for (const auto& c : cases) {
    net::ClientRequest req;
    req.url = runner.Base() + c.path;
    req.timeout = 5s;
    if (c.token) req.header.Set("Authorization", "Bearer t");
    auto r = net::Client().Do(Context::Background(), req);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << ": " << r->body;
    if (!c.code.empty()) {
      auto body = base::Unmarshal(r->body);
      ASSERT_TRUE(body) << r->body;
      EXPECT_EQ((*body)["error"], c.code) << c.path;
    }
  }
  ASSERT_TRUE(runner.child().Signal(SIGTERM));
  (void)DrainStderr(runner.child());
  ASSERT_TRUE(runner.child().Wait());
}

TEST(RunnerServe, ResidentLogTakesTheOutputAndAFailedDetachIsQuiet) {
  TempHome home;
  const int port = FreePort();
  const std::string log_file = home.path() + "/logs/runner.log";
  auto env = home.ServeEnv(port, {"RUNNER_LOG_FILE=" + log_file, "QVL_DETACH=1"});
  auto child = StartRunner(env, true);
  ASSERT_TRUE(child);
  ASSERT_TRUE(WaitHealthy(port));
  // The runner was started as the leader of its own process group, so it
  // cannot start a session: it says nothing about it and serves on.
  EXPECT_NE(::getsid(child->Pid()), child->Pid());
  ASSERT_TRUE(child->Signal(SIGTERM));
  ASSERT_TRUE(child->Wait());
  const std::string err = DrainStderr(*child);
  EXPECT_EQ(err.find("msg=listening"), std::string::npos) << err;
  auto log = base::ReadFile(log_file);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->find("runner: moved to its own session"), std::string::npos) << *log;
  EXPECT_NE(log->find("msg=listening service=runner"), std::string::npos) << *log;
  EXPECT_NE(log->find("msg=\"shutting down\" service=runner"), std::string::npos) << *log;
}

TEST(RunnerServe, DetachStartsItsOwnSession) {
  TempHome home;
  const int port = FreePort();
  const std::string pid_file = home.path() + "/runner.pid";
  const std::string log_file = home.path() + "/runner.log";
  auto env = home.ServeEnv(port, {"RUNNER_PID_FILE=" + pid_file, "RUNNER_LOG_FILE=" + log_file, "QVL_DETACH=1"});
  // Started in the background of a shell, the runner is not the leader of
  // its process group, as when the desktop app starts it.
  auto shell = proc::Start(Context::Background(),
                           proc::Command{.argv = {"/bin/sh", "-c", "\"$0\" & wait", kRunner}, .env = env});
  ASSERT_TRUE(shell);
  ASSERT_TRUE(WaitHealthy(port));
  const int64_t pid = std::stoll(*base::ReadFile(pid_file));
  EXPECT_EQ(::getsid(static_cast<pid_t>(pid)), pid);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
  ASSERT_TRUE(shell->Wait());
  auto log = base::ReadFile(log_file);
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("msg=\"runner: moved to its own session — closing the app window no longer kills the shells\""),
            std::string::npos)
      << *log;
}

TEST(RunnerServe, BrokenFleetHistoryIsLoggedAndServingGoesOn) {
  TempHome home;
  const int port = FreePort();
  const std::string ws = home.path() + "/ws";
  ASSERT_TRUE(base::MkdirAll(ws + "/.fleet-runs", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(ws + "/.fleet-runs/run-X1.json", R"({"id":"run-OTHER","isolation":"worktree"})"));
  auto env = home.ServeEnv(port, {"WORKSPACES_DIR=" + ws});
  auto child = StartRunner(env);
  ASSERT_TRUE(child);
  ASSERT_TRUE(WaitHealthy(port));
  ASSERT_TRUE(child->Signal(SIGTERM));
  ASSERT_TRUE(child->Wait());
  const std::string log = DrainStderr(*child);
  EXPECT_NE(log.find("fleet history: fleet history run-X1.json: invalid history checkpoint; archived work is blocked "
                     "until the history is repaired"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("workspaces=\\\"" + ws + "\\\""), std::string::npos) << log;
}

TEST(RunnerServe, TakenAddressEndsWithTheListenerError) {
  TempHome home;
  auto held = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(held);
  auto env = home.Env();
  env.push_back("TERMINAL_ADDR=127.0.0.1:" + std::to_string(held->Port()));
  env.push_back("TERMINAL_TOKEN=t");
  auto out = RunRunner({}, env);
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_NE(out.err.find("level=ERROR msg=fatal service=runner err="), std::string::npos) << out.err;
  EXPECT_EQ(out.err.find("terminal mode;"), std::string::npos) << out.err;
}

// A runner a test starts that cannot take its address says, in the test,
// how it ended and what it wrote, so that a failure at start-up is never
// a bare "not healthy".
TEST(RunnerServe, ARunnerThatEndsBeforeItAnswersSaysWhyInTheTest) {
  TempHome home;
  auto held = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(held);
  e2e::RunnerProcess runner({.home = home.path(), .token = "t", .port = held->Port()});
  EXPECT_NONFATAL_FAILURE((void)runner.WaitHealthy(), "bind: address already in use");
}

// ---- the lane worker ----

// The orchestrator: hands out queued replies to /tasks/next and records
// every posted result with its headers.
class FakeOrchestrator {
 public:
  struct Posted {
    std::string path;
    std::string auth;
    std::string org;
    std::string type;
    base::Json body;
  };

  FakeOrchestrator() {
    (void)host_.mux().Handle("GET /tasks/next", [this](net::ResponseWriter& w, net::Request& r) {
      std::lock_guard lock(mu_);
      next_auth_ = r.Header().Get("Authorization");
      if (replies_.empty()) {
        w.WriteHeader(204);
        return;
      }
      auto [status, body] = replies_.front();
      replies_.pop_front();
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      (void)w.Write(body);
    });
    (void)host_.mux().Handle("POST /tasks/{id}/result", [this](net::ResponseWriter& w, net::Request& r) {
      auto body = r.ReadBody(1 << 20);
      Posted p{r.Path(), r.Header().Get("Authorization"), r.Header().Get("X-QX-Org-Id"),
               r.Header().Get("Content-Type"), base::Json()};
      if (body) {
        if (auto j = base::Unmarshal(*body)) p.body = *j;
      }
      posted_.Add(std::move(p));
      w.WriteHeader(200);
    });
    host_.Start();
  }

  void Queue(int status, std::string body) {
    std::lock_guard lock(mu_);
    replies_.emplace_back(status, std::move(body));
  }
  std::vector<Posted> posted() const { return posted_.All(); }
  std::string nextAuth() {
    std::lock_guard lock(mu_);
    return next_auth_;
  }
  std::string url() const { return host_.url() + "//"; }

 private:
  std::mutex mu_;
  std::deque<std::pair<int, std::string>> replies_;
  e2e::Recorded<Posted> posted_;
  std::string next_auth_;
  // Last: it stops serving before the state its handlers use goes away.
  e2e::LoopbackHost host_;
};

// Writes an executable shell script.
std::string Script(const std::string& dir, const std::string& name, const std::string& body) {
  return testutil::WriteScript(dir + "/" + name, body);
}

std::vector<std::string> WorkerEnv(const TempHome& home, const FakeOrchestrator& orch) {
  auto env = home.Env();
  env.push_back("ORCHESTRATOR_URL=" + orch.url());
  env.push_back("ORCHESTRATOR_TOKEN=orch-secret");
  env.push_back("QX_ORG_ID=org-1");
  env.push_back("TERMINAL_TOKEN=runner-secret");
  env.push_back("QUORVEL_M2M_TOKEN=m2m-secret");
  env.push_back("WORKSPACE_DIR=" + home.path());
  return env;
}

TEST(RunnerLane, RunOncePostsTheClaudeResultWithoutLeakingCredentials) {
  TempHome home;
  FakeOrchestrator orch;
  orch.Queue(200, R"({"id":"t-1","blockId":"b-1","side":"left","payload":{"instruction":"Add two numbers.",)"
                  R"("inputs":{"a":1},"expectedOutputs":["sum"],"requiresApproval":true}})");
  const std::string claude = Script(home.path(), "claude",
                                    "env > \"$PWD/child.env\"\n"
                                    "for a in \"$@\"; do printf '%s\\n--\\n' \"$a\"; done > \"$PWD/child.args\"\n"
                                    "cat > \"$PWD/child.stdin\"\n"
                                    "printf '```json\\n{\"sum\": 3}\\n```\\n'\n");
  auto env = WorkerEnv(home, orch);
  env.push_back("CLAUDE_BIN=" + claude);
  env.push_back("RUN_ONCE=0");  // any non-empty value is a single pass
  auto out = RunRunner({}, env);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_NE(out.err.find("lane mode; orchestrator=http://127.0.0.1:"), std::string::npos) << out.err;
  EXPECT_NE(out.err.find("org=\\\"org-1\\\" driver=claude-cli workdir=\\\"" + home.path() + "\\\""),
            std::string::npos)
      << out.err;
  EXPECT_NE(out.err.find("msg=\"task t-1 (left) picked up\""), std::string::npos) << out.err;
  EXPECT_NE(out.err.find("msg=\"task t-1 result posted\""), std::string::npos) << out.err;
  EXPECT_EQ(orch.nextAuth(), "Bearer orch-secret");

  auto posted = orch.posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].path, "/tasks/t-1/result");
  EXPECT_EQ(posted[0].auth, "Bearer orch-secret");
  EXPECT_EQ(posted[0].org, "org-1");
  EXPECT_EQ(posted[0].type, "application/json");
  EXPECT_EQ(posted[0].body["status"], "succeeded");
  EXPECT_EQ(posted[0].body["runner"], "claude-code");
  EXPECT_EQ(posted[0].body["outputs"], base::Json({{"sum", 3}}));

  // The prompt goes on standard input, never where it could read as an
  // option.
  auto args = base::ReadFile(home.path() + "/child.args");
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, "-p\n--\n");
  auto prompt = base::ReadFile(home.path() + "/child.stdin");
  ASSERT_TRUE(prompt);
  EXPECT_TRUE(prompt->starts_with("You are a Quorvel runner executing ONE block task.\n\nAdd two numbers.\n\n"
                                  "Inputs (JSON):\n{\n  \"a\": 1\n}\n\nExpected output keys:\n[\n  \"sum\"\n]\n\n"
                                  "This is an EFFECT block"))
      << *prompt;
  auto child_env = base::ReadFile(home.path() + "/child.env");
  ASSERT_TRUE(child_env);
  for (const char* secret : {"orch-secret", "runner-secret", "m2m-secret"}) {
    EXPECT_EQ(child_env->find(secret), std::string::npos) << secret << " reached the agent";
  }
  EXPECT_NE(child_env->find("QX_ORG_ID=org-1"), std::string::npos);
}

TEST(RunnerLane, RunOnceIdleAndFailures) {
  TempHome home;
  struct Case {
    int status;
    std::string body;
    int exit_code;
    std::string want;
  };
  const std::vector<Case> cases = {
      {204, "", 0, "msg=\"run-once: queue idle, nothing to do\""},
      {500, "  boom  ", 1, "err=\"run-once: next: unexpected status 500: boom\""},
  };
  for (const auto& c : cases) {
    FakeOrchestrator orch;
    if (c.status != 204) orch.Queue(c.status, c.body);
    auto env = WorkerEnv(home, orch);
    env.push_back("RUN_ONCE=1");
    auto out = RunRunner({}, env);
    EXPECT_EQ(out.exit_code, c.exit_code) << c.status;
    EXPECT_NE(out.err.find(c.want), std::string::npos) << out.err;
    EXPECT_TRUE(orch.posted().empty());
  }
}

TEST(RunnerLane, LoopPostsCodexResultsAndFailuresThenStopsOnSignal) {
  TempHome home;
  FakeOrchestrator orch;
  orch.Queue(200, R"({"id":"c-1","side":"right","payload":{"instruction":"ok"}})");
  orch.Queue(200, R"({"id":"c-2","side":"right","payload":{"instruction":"fail"}})");
  const std::string codex =
      Script(home.path(), "codex",
             "case \"$*\" in\n"
             "  *fail*) echo '{\"type\":\"turn.failed\",\"error\":{\"message\":\"quota gone\"}}'; exit 1;;\n"
             "esac\n"
             "echo '{\"type\":\"thread.started\",\"thread_id\":\"th-9\"}'\n"
             "echo '{\"type\":\"item.completed\",\"item\":{\"id\":\"i1\",\"type\":\"agent_message\",\"text\":\"done "
             "it\"}}'\n");
  auto env = WorkerEnv(home, orch);
  env.push_back("AGENT_DRIVER=codex-cli");
  env.push_back("CODEX_BIN=" + codex);
  env.push_back("POLL_INTERVAL=20ms");
  auto child = StartRunner(env);
  ASSERT_TRUE(child);
  for (int i = 0; i < 400 && orch.posted().size() < 2; ++i) std::this_thread::sleep_for(25ms);
  auto posted = orch.posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].path, "/tasks/c-1/result");
  EXPECT_EQ(posted[0].body["status"], "succeeded");
  EXPECT_EQ(posted[0].body["runner"], "openai-codex");
  EXPECT_EQ(posted[0].body["threadId"], "th-9");
  EXPECT_EQ(posted[0].body["output"], "done it");
  EXPECT_EQ(posted[1].path, "/tasks/c-2/result");
  EXPECT_EQ(posted[1].body["status"], "failed");
  EXPECT_EQ(posted[1].body["error"], "quota gone");

  const std::string log = e2e::StopChild(*child);
  EXPECT_NE(log.find("driver=codex-cli"), std::string::npos) << log;
  EXPECT_EQ(log.find("stopped:"), std::string::npos) << log;
}

TEST(RunnerLane, ProgramThatCannotStartIsReportedAsFailed) {
  TempHome home;
  FakeOrchestrator orch;
  orch.Queue(200, R"({"id":"m-1","side":"left","payload":{}})");
  auto env = WorkerEnv(home, orch);
  env.push_back("CLAUDE_BIN=" + home.path() + "/no-such-claude");
  env.push_back("RUN_ONCE=1");
  auto out = RunRunner({}, env);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  auto posted = orch.posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].body["status"], "failed");
  EXPECT_EQ(posted[0].body["runner"], "claude-code");
  ASSERT_TRUE(posted[0].body["error"].is_string());
  EXPECT_NE(posted[0].body["error"].as_string().find("no-such-claude"), std::string::npos)
      << base::Marshal(posted[0].body);
}

}  // namespace
}  // namespace qvl
