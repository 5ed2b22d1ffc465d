// What the built runner's children inherit: the secrets the runner reads
// for its own use (started with every one of them set) reach neither the
// shell holder, nor the shell it holds, nor a run's agent program, while a
// provider key that the person's own programs read stays; and a runner
// started on a terminal lends that terminal to none of them.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <mutex>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/proc/proc.hpp"
#include "platform/proc/pty.hpp"
#include "runner/internal/workspaces/fakeagent/fakeagent.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kToken = "child-env-token";

// NAME -> value of an environment listing, one entry per `sep`.
std::map<std::string, std::string> entries(std::string_view text, std::string_view sep) {
  std::map<std::string, std::string> out;
  for (const auto& e : base::Split(text, sep)) {
    const size_t eq = e.find('=');
    if (eq != std::string::npos && eq > 0) out.emplace(e.substr(0, eq), e.substr(eq + 1));
  }
  return out;
}

TEST(ChildEnv, TheRunnersOwnSecretsReachNoShellHolderShellOrAgent) {
  testutil::TempDir home("child-env-e2e");
  const std::string ws = home.sub("ws");
  const std::string repo = base::Join(ws, "proj");
  ASSERT_NO_FATAL_FAILURE(e2e::CommitFirst(repo, {{"README", "hi\n"}}));
  const std::string claude = fakeagent::Install(home.sub("bin"), "claude");
  const std::string replay = home.sub("replay");
  ASSERT_TRUE(base::WriteFileAtomic(replay, "{\"type\":\"result\",\"result\":\"done\"}\n", 0644));

  std::vector<std::string> env = {"WORKSPACES_DIR=" + ws,        "CLAUDE_BIN=" + claude, "FAKE_AGENT_LOG=" + home.sub("calls"),
                                  "FAKE_AGENT_REPLAY=" + replay, "RUNNER_SELF_SWAP=off", "QVL_WIPGUARD=0",
                                  "QVL_PTYD=1",                  "SHELL=/bin/sh",
                                  // The control plane the machine token would talk to: nobody here.
                                  "QUORVEL_CONTROL_URL=http://127.0.0.1:1",
                                  // Read by the person's own programs under their own name: it stays.
                                  "ANTHROPIC_API_KEY=sk-ant-kept-for-the-persons-programs"};
  // Every secret the runner reads for its own use, each with a value to
  // look for. The runner's token is the test's own (the runner needs it to
  // answer).
  const std::vector<std::string> own = {"QUORVEL_M2M_TOKEN",  "LINEAR_API_KEY",     "ORCHESTRATOR_TOKEN",
                                        "FORGEJO_API_TOKEN",  "JIRA_API_KEY",       "QUORVEL_REDIS_URL",
                                        "FIRECRAWL_API_KEY",  "RECALL_CLOUD_TOKEN", "RECALL_EMBED_TOKEN",
                                        "ZERRIN_HOST_PG_PASSWORD"};
  std::vector<std::string> secrets;
  for (const std::string& name : own) {
    // An address the runner would dial stays a placeholder nobody answers.
    const std::string value = name.ends_with("_URL") ? "redis://127.0.0.1:1/own" : "own-secret-" + name;
    env.push_back(name + "=" + value);
    secrets.push_back(name);
  }
  secrets.emplace_back("TERMINAL_TOKEN");

  e2e::RunnerProcess runner(e2e::RunnerOptions{
      .exe = "", .home = home.path(), .token = std::string(kToken), .env = env, .port = 0, .pipe_stderr = false,
      .dir = home.path()});
  ASSERT_TRUE(runner.WaitHealthy());
  auto call = [&](std::string method, std::string path, std::string body = "") {
    return e2e::Call(runner, kToken, std::move(method), std::move(path), std::move(body), 30s);
  };

  // A shell, held by the shell holder, writes what it inherited.
  auto opened = call("POST", "/workspaces/proj/terms", R"({"cmd":"shell"})");
  ASSERT_EQ(opened.status, 201) << opened.body;
  const std::string sid = (*base::Unmarshal(opened.body))["sid"].as_string();
  const std::string dump = home.sub("shell-env.txt");
  auto typed = call("POST", "/workspaces/proj/terms/" + sid + "/input",
                    base::Marshal(base::Json::object({{"input", "env > '" + dump + ".part' && mv '" + dump + ".part' '" +
                                                                     dump + "'\r"}})));
  ASSERT_EQ(typed.status, 200) << typed.body;
  ASSERT_TRUE(testutil::Eventually([&] { return base::Exists(dump); })) << "the shell wrote nothing";
  auto shell_env = base::ReadFile(dump);
  ASSERT_TRUE(shell_env);
  const auto shell = entries(*shell_env, "\n");

  auto lock = base::ReadFile(home.sub(".quorvel/ptyd.lock"));
  ASSERT_TRUE(lock && base::HasPrefix(*lock, "pid=")) << "no shell holder";
  const int holder_pid = std::stoi(lock->substr(4));
  auto holder_env = base::ReadFile("/proc/" + std::to_string(holder_pid) + "/environ");
  ASSERT_TRUE(holder_env);
  const auto holder = entries(*holder_env, std::string_view("\0", 1));

  // A run's agent program records its environment.
  auto created = call("POST", "/runs", R"({"repoId":"proj","scope":{"instruction":"look"}})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = (*base::Unmarshal(created.body))["id"].as_string();
  auto stream = call("GET", "/runs/" + id + "/stream");
  EXPECT_NE(stream.body.find("event: done"), std::string::npos) << stream.body;
  std::vector<fakeagent::Call> starts;
  for (const auto& c : fakeagent::Calls(home.sub("calls"))) {
    if (c.args.empty() || (c.args[0] != "--version" && c.args[0] != "auth")) starts.push_back(c);
  }
  ASSERT_FALSE(starts.empty()) << "the run started no agent";
  const auto agent = entries(base::Join(starts.back().env, "\n"), "\n");

  const std::map<std::string, const std::map<std::string, std::string>*> children = {
      {"shell holder", &holder}, {"shell", &shell}, {"run's agent", &agent}};
  for (const auto& [who, seen] : children) {
    ASSERT_TRUE(seen->contains("PATH")) << who << " recorded no environment";
    for (const auto& name : secrets) EXPECT_FALSE(seen->contains(name)) << name << " reached the " << who;
    EXPECT_EQ(seen->count("ANTHROPIC_API_KEY"), 1u) << "the " << who << " lost the person's own provider key";
  }
  (void)call("DELETE", "/workspaces/proj/terms/" + sid);
  if (holder_pid > 1) ::kill(holder_pid, SIGKILL);
}

// A runner started by hand in a terminal leads no session there, but the
// terminal is its controlling one. What it starts for work (a command run,
// a script run) has nothing of it: a prompt written to /dev/tty would land
// in the person's terminal, and a read from it would stop the child for
// good, in the background of that terminal.
TEST(ChildTerminal, ARunnerOnATerminalLendsItToNoneOfItsChildren) {
  testutil::TempDir home("child-tty-e2e");
  const std::string ws = home.sub("ws");
  ASSERT_TRUE(base::MkdirAll(base::Join(ws, "proj"), 0755));
  const int port = e2e::FreePort();
  std::vector<std::string> env = e2e::BaseEnv(home.path());
  for (auto& e : e2e::RunnerEnv(ws, e2e::NoAgentBins(home),
                                {"TERMINAL_ADDR=127.0.0.1:" + std::to_string(port), "TERMINAL_TOKEN=" + std::string(kToken),
                                 "SHELL=/bin/sh", "QVL_PTYD=0"})) {
    env.push_back(std::move(e));
  }
  auto pty = proc::StartPty(proc::PtyCommand{.argv = {e2e::BuiltRunner()}, .dir = home.path(), .env = env});
  ASSERT_TRUE(pty) << pty.error().Message();
  proc::Pty& term = **pty;
  // What the runner writes to its terminal, read so that it never blocks.
  std::mutex mu;
  std::string shown;
  std::jthread reader([&] {
    char buf[4096];
    while (auto n = term.Read(buf, sizeof buf)) {
      std::lock_guard lock(mu);
      shown.append(buf, *n);
    }
  });
  struct Ending {
    proc::Pty& term;
    ~Ending() {
      (void)::kill(term.Pid(), SIGTERM);
      (void)testutil::Eventually([&] { return !proc::Running(term.Pid()); }, 30s);
      (void)term.Close();
    }
  } ending{term};
  ASSERT_TRUE(e2e::WaitHealthy(port)) << [&] {
    std::lock_guard lock(mu);
    return shown;
  }();
  auto call = [&](std::string method, std::string path, std::string body = "") {
    net::ClientRequest req;
    req.method = std::move(method);
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.body = std::move(body);
    req.timeout = 30s;
    req.header.Set("Authorization", "Bearer " + std::string(kToken));
    if (!req.body.empty()) req.header.Set("Content-Type", "application/json");
    auto got = net::Client().Do(Context::Background(), req);
    EXPECT_TRUE(got) << got.error().Message();
    return got ? *got : net::ClientResponse{};
  };
  // Opening /dev/tty needs a controlling terminal and stops nobody.
  const std::string probe = "if (: < /dev/tty) 2>/dev/null; then echo tty-$$; else echo none-$$; fi";
  base::Json body = base::Json::object();
  body["cmd"] = probe;
  auto ran = call("POST", "/workspaces/proj/exec", base::Marshal(body));
  ASSERT_EQ(ran.status, 200) << ran.body;
  EXPECT_TRUE(base::Contains(ran.body, "none-")) << "a command run: " << ran.body;

  auto created = call("POST", "/workspaces/proj/script-runs", base::Marshal(body));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = (*base::Unmarshal(created.body))["id"].as_string();
  auto stream = call("GET", "/workspaces/proj/script-runs/" + id + "/stream");
  EXPECT_TRUE(base::Contains(stream.body, "data: \"none-")) << "a script run: " << stream.body;
}

}  // namespace
}  // namespace qvl
