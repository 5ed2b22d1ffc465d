// The runner step of scripts/run.sh (scripts/serve.sh) started as a
// newcomer starts it, with a temporary HOME: it serves the local runner
// without any pairing, says where the token file is, and that file's token
// opens the guarded routes; "node" is one word away; a missing build is
// named.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <signal.h>

#include <chrono>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

const std::string kServe = base::BuiltPath("QVL_SERVE_SCRIPT");
const std::string kBin = base::BuiltPath("QVL_BIN_DIR");

std::vector<std::string> Env(const std::string& home, std::vector<std::string> more) {
  std::vector<std::string> env = e2e::BaseEnv(home);
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

net::ClientResponse Get(int port, const std::string& path, const std::string& token) {
  net::ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.timeout = 10s;
  if (!token.empty()) req.header.Set("Authorization", "Bearer " + token);
  auto r = net::Client().Do(Context::Background(), req);
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  return r ? *r : net::ClientResponse{};
}

// The script's standard output up to and including the line that starts
// with `prefix` (everything it printed when it ends first).
std::string ReadUntilLine(proc::Child& child, std::string_view prefix) {
  std::string all;
  while (true) {
    for (const std::string& line : base::Split(all, "\n")) {
      if (base::HasPrefix(line, prefix) && all.find(line + "\n") != std::string::npos) return all;
    }
    auto chunk = child.ReadStdout();
    if (!chunk || chunk->empty()) return all;
    all += *chunk;
  }
}

std::string AfterPrefix(const std::string& text, std::string_view prefix) {
  for (const std::string& line : base::Split(text, "\n")) {
    if (base::HasPrefix(line, prefix)) return line.substr(prefix.size());
  }
  return "";
}

// One start of the runner step on a free port: the child, its port and what
// it printed first. A port that another program took between the pick and
// the bind makes the runner exit; then it is started again on another.
struct Served {
  std::optional<proc::Child> child;
  int port = 0;
  std::string said;
};

Served Serve(const std::string& home) {
  Served s;
  for (int attempt = 0; attempt < 5; ++attempt) {
    s.port = e2e::FreePort();
    proc::StartOptions opts;
    opts.stdout_mode = proc::Stdio::kPipe;
    opts.die_with_parent = true;
    auto child = proc::Start(
        Context::Background(),
        proc::Command{.argv = {"/bin/bash", kServe},
                      .env = Env(home, {"QVL_BIN_DIR=" + kBin, "TERMINAL_ADDR=127.0.0.1:" + std::to_string(s.port)})},
        opts);
    EXPECT_TRUE(child) << (child ? "" : child.error().Message());
    if (!child) return s;
    s.said = ReadUntilLine(*child, "token file: ");
    // Healthy, and this runner's own answer: the script execs the runner,
    // so the pid /healthz names is the script's.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto ended = child->TryWait(); !ended || ended->has_value()) break;
      net::ClientRequest req;
      req.url = "http://127.0.0.1:" + std::to_string(s.port) + "/healthz";
      req.timeout = 2s;
      if (auto r = net::Client().Do(Context::Background(), req); r && r->status == 200) {
        auto body = base::Unmarshal(r->body);
        const base::Json* pid = body && body->is_object() ? body->find("pid") : nullptr;
        if (pid != nullptr && pid->is_number() && pid->as_int() == child->Pid()) {
          s.child.emplace(std::move(*child));
          return s;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    (void)child->Signal(SIGTERM);
    (void)child->Wait();
  }
  return s;
}

TEST(RunScript, ServesTheLocalRunnerWithoutPairingAndNamesItsTokenFile) {
  testutil::TempDir home("run-script");
  Served s = Serve(home.path());
  ASSERT_TRUE(s.child) << "the runner step did not serve /healthz; it printed:\n" << s.said;

  const std::string addr = "127.0.0.1:" + std::to_string(s.port);
  EXPECT_NE(s.said.find("serving the local runner at http://" + addr + " until Ctrl-C\n"), std::string::npos)
      << s.said;
  const std::string token_file = AfterPrefix(s.said, "token file: ");
  EXPECT_EQ(token_file, home.path() + "/Library/Application Support/com.quorvel.desktop/runner-token");

  // The file the step named holds the token the runner minted, for this
  // user only.
  struct stat st {};
  ASSERT_EQ(::stat(token_file.c_str(), &st), 0) << token_file;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto data = base::ReadFile(token_file);
  ASSERT_TRUE(data);
  const std::string token = base::TrimSpace(*data);
  ASSERT_EQ(token.size(), 64u) << token;

  // A guarded route: refused without the token and with a wrong one,
  // answered with the token from the file.
  EXPECT_EQ(Get(s.port, "/workspaces", "").status, 401);
  EXPECT_EQ(Get(s.port, "/workspaces", std::string(64, 'a')).status, 401);
  const auto listed = Get(s.port, "/workspaces", token);
  EXPECT_EQ(listed.status, 200) << listed.body;
  auto doc = base::Unmarshal(listed.body);
  ASSERT_TRUE(doc) << listed.body;
  EXPECT_TRUE(doc->is_array()) << listed.body;

  // Beside the token, the pid file names this runner: `qvl onboard` offers
  // the token only to the runner it names.
  auto pid = base::ReadFile(base::Dir(token_file) + "/runner.pid");
  ASSERT_TRUE(pid);
  EXPECT_EQ(base::TrimSpace(*pid), std::to_string(s.child->Pid()));

  // Ctrl-C ends it, and the pid file goes with it.
  ASSERT_TRUE(s.child->Signal(SIGINT));
  auto ended = s.child->Wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_code, 0);
  EXPECT_FALSE(base::Exists(base::Dir(token_file) + "/runner.pid"));
}

TEST(RunScript, OnboardRegistersAProjectWithTheRunnerItServes) {
  testutil::TempDir home("run-script-onboard");
  testutil::TempDir project("run-script-project");
  e2e::Git(project.path(), {"init", "-q"});
  ASSERT_TRUE(base::WriteFileAtomic(project.sub("hello.py"), "print('hi')\n", 0644));
  e2e::Git(project.path(), {"add", "hello.py"});
  e2e::Git(project.path(), {"commit", "-q", "-m", "first"});
  Served s = Serve(home.path());
  ASSERT_TRUE(s.child) << s.said;
  auto out = proc::Run(Context::Background(),
                       proc::Command{.argv = {kBin + "/qvl", "onboard", "--no-open", "--no-mcp", "--port",
                                              std::to_string(s.port)},
                                     .dir = project.path(),
                                     .env = Env(home.path(), {}),
                                     .timeout = 60s});
  ASSERT_TRUE(out) << (out ? "" : out.error().Message());
  EXPECT_EQ(out->exit_code, 0) << out->out << out->err;
  EXPECT_NE(out->out.find("workspace  " + project.path() + " registered as "), std::string::npos) << out->out;
  (void)s.child->Signal(SIGTERM);
  (void)s.child->Wait();
}

TEST(RunScript, TheSameTokenFileServesASecondStart) {
  testutil::TempDir home("run-script-again");
  std::string first;
  {
    Served s = Serve(home.path());
    ASSERT_TRUE(s.child) << s.said;
    auto data = base::ReadFile(AfterPrefix(s.said, "token file: "));
    ASSERT_TRUE(data);
    first = base::TrimSpace(*data);
    (void)s.child->Signal(SIGTERM);
    (void)s.child->Wait();
  }
  Served again = Serve(home.path());
  ASSERT_TRUE(again.child) << again.said;
  EXPECT_EQ(Get(again.port, "/workspaces", first).status, 200);
  (void)again.child->Signal(SIGTERM);
  (void)again.child->Wait();
}

TEST(RunScript, NodeModeIsOneWordAwayAndAskedForItsPairing) {
  testutil::TempDir home("run-script-node");
  // Node mode's local runner listens where --listen or QUORVEL_NODE_LISTEN
  // says, not at TERMINAL_ADDR: a free port of its own keeps the test clear
  // of a runner already serving at the default address.
  const std::string addr = "127.0.0.1:" + std::to_string(e2e::FreePort());
  auto out = proc::Run(Context::Background(),
                       proc::Command{.argv = {"/bin/bash", kServe, "node"},
                                     .env = Env(home.path(), {"QVL_BIN_DIR=" + kBin, "TERMINAL_ADDR=" + addr,
                                                              "QUORVEL_NODE_LISTEN=" + addr}),
                                     .timeout = 60s});
  ASSERT_TRUE(out) << (out ? "" : out.error().Message());
  EXPECT_NE(out->exit_code, 0);
  EXPECT_NE(out->err.find("node is not paired: pass --pair once or restore the node state file"),
            std::string::npos)
      << out->err;
}

TEST(RunScript, RefusesWhatItDoesNotKnowAndAMissingBuild) {
  testutil::TempDir home("run-script-refuse");
  struct Case {
    std::vector<std::string> args;
    std::string bin;
    int code;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"serve"}, kBin, 2, "usage: bash scripts/serve.sh"},
      {{}, home.path(), 1, "serve: no qvl-runner in " + home.path()},
      {{"node", "--pair", "x"}, home.path(), 1, "serve: no qvl-runner in " + home.path()},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"/bin/bash", kServe};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto out = proc::Run(Context::Background(),
                         proc::Command{.argv = argv, .env = Env(home.path(), {"QVL_BIN_DIR=" + c.bin}), .timeout = 30s});
    ASSERT_TRUE(out) << (out ? "" : out.error().Message());
    EXPECT_EQ(out->exit_code, c.code) << base::Join(c.args, " ");
    EXPECT_NE(out->err.find(c.says), std::string::npos) << out->err;
  }
}

}  // namespace
}  // namespace qvl
