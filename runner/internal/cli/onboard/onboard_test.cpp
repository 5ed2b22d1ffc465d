#include "runner/internal/cli/onboard/onboard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <sstream>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/cli/onboard/node.hpp"

namespace qvl::onboard {
namespace {

using namespace std::chrono_literals;

// The runner played on loopback: /healthz and /workspaces/open-local, which
// takes only `accept` as its token.
struct FakeRunner {
  std::mutex mu;
  std::vector<std::string> auths;
  std::vector<std::string> bodies;
  std::string accept = "good";
  int status = 200;
  std::string agents = R"({"claude":{"installed":true,"authenticated":true,"version":"2.1.0"}})";
  int64_t pid = 4242;
  bool alive = true;
  std::string build = "0.9.58";  // as JSON string content
  std::string registered = R"({"id":"ws-1","path":"/p","branch":"main","fresh":true})";
  std::string refusal = " nope ";
  net::testing::TestServer server{[this](net::ResponseWriter& w, net::Request& r) {
    auto body = r.ReadBody(1 << 20);
    std::lock_guard lock(mu);
    if (r.Path() == "/healthz") {
      w.WriteHeader(alive ? 200 : 503);
      (void)w.Write(
          fmt::format(R"({{"ok":true,"build":"{}","pid":{},"liveShells":2,"agents":{}}})", build, pid, agents));
      return;
    }
    auths.push_back(r.Header().Get("Authorization"));
    bodies.push_back(body.value_or(""));
    if (r.Header().Get("Authorization") != "Bearer " + accept && !accept.empty()) {
      w.WriteHeader(401);
      return;
    }
    w.WriteHeader(status);
    (void)w.Write(status == 200 ? registered : refusal);
  }};
  std::string Base() { return server.URL(""); }
};

struct Rig {
  FakeRunner runner;
  testutil::TempDir dir{"onboard-"};
  Options o;
  std::vector<std::vector<std::string>> mcp_calls;
  std::vector<std::string> opened;
  std::ostringstream out, err;
  Rig() {
    o.Base = runner.Base();
    o.Dir = dir.path();
    o.Tokens = {{"bad", false}, {"good", false}};
    o.Wait = 2s;
    o.WriteMCP = [this](const std::vector<std::string>& words, std::ostream&) {
      mcp_calls.push_back(words);
      return 0;
    };
    o.Open = [this](const std::string& url) -> Result<> {
      opened.push_back(url);
      return {};
    };
    o.TokenFile = "~/.qx/runner-token";
  }
  int Go() { return RunSteps(o, out, err); }
};

TEST(Onboard, AliveRunnerRegistersReportsAndOpensWithoutTheToken) {
  Rig rig;
  ASSERT_EQ(rig.Go(), 0) << rig.err.str();
  const std::string base = rig.runner.Base();
  EXPECT_EQ(rig.out.str(),
            "engine     alive at " + base + " (build 0.9.58, pid 4242, 2 live shells)\n"
            "workspace  " + rig.dir.path() + " registered as ws-1 (branch main)\n"
            "claude     2.1.0, signed in: sessions here run on your subscription\n"
            "mcp        wrote .mcp.json: agents in this clone get the quorvel-local door\n"
            "surface    opened " + base + " (its token is in ~/.qx/runner-token)\n"
            "\nDone. Same command, any project, any time — it only reports after the first run.\n");
  EXPECT_EQ(rig.opened, std::vector<std::string>{base + "/"});
  EXPECT_EQ(rig.out.str().find("good"), std::string::npos) << "the token is never shown";
  EXPECT_EQ(rig.mcp_calls, (std::vector<std::vector<std::string>>{{"install", "--local", "--dir", rig.dir.path()}}));
  std::lock_guard lock(rig.runner.mu);
  EXPECT_EQ(rig.runner.auths, (std::vector<std::string>{"Bearer bad", "Bearer good"}));
  EXPECT_EQ(rig.runner.bodies[0], R"({"path":")" + rig.dir.path() + R"(","initGit":false})");
}

TEST(Onboard, RefusalsOfTheWorkspace) {
  struct Case {
    std::string name;
    std::function<void(FakeRunner&)> set;
    // What onboard writes on its error stream, given the workspace's path.
    std::function<std::string(const std::string&)> err;
  };
  const std::vector<Case> cases = {
      {"every token rejected", [](FakeRunner& f) { f.accept = "other"; },
       [](const std::string&) -> std::string {
         return "workspace  the engine rejected every token this machine keeps\n"
                "           (tried ~/.qx/runner-token and the desktop app's) — was the engine\n"
                "           started by hand with its own TERMINAL_TOKEN? Restart it, or point onboard at that "
                "engine.\n";
       }},
      {"no git repository", [](FakeRunner& f) { f.status = 409; },
       [](const std::string& dir) {
         return "workspace  " + dir +
                " is not a git repository\n"
                "           make it one first, or run `qvl onboard --init-git` to start fresh here\n";
       }},
      {"engine failure", [](FakeRunner& f) { f.status = 500; },
       [](const std::string&) -> std::string { return "workspace  500 from the engine: nope\n"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.set(rig.runner);
    EXPECT_EQ(rig.Go(), 1);
    EXPECT_EQ(rig.err.str(), c.err(rig.dir.path()));
  }
}

// Whatever answers on the engine's port is not trusted with the terminal:
// the control bytes of its answers are shown, on either stream.
TEST(Onboard, ControlBytesOfTheEnginesAnswersAreShown) {
  struct Case {
    std::function<void(FakeRunner&)> set;
    int code;
    bool onErr;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {[](FakeRunner& r) { r.build = "0.9\\u001b[2J"; }, 0, false, "(build 0.9\\e[2J, pid 4242"},
      {[](FakeRunner& r) {
         r.registered = R"({"id":"ws\u001b[2J","branch":"\u001b]52;c;aGk=\u0007main","fresh":true})";
       },
       0, false, " as ws\\e[2J (branch \\e]52;c;aGk=\\x07main)\n"},
      {[](FakeRunner& r) {
         r.agents = R"({"claude":{"installed":true,"authenticated":false,"version":"2.1\u001b[2J"}})";
       },
       0, false, "claude     2.1\\e[2J, not signed in"},
      {[](FakeRunner& r) {
         r.status = 500;
         r.refusal = "\x1b[2Jnope";
       },
       1, true, "workspace  500 from the engine: \\e[2Jnope\n"},
  };
  for (const Case& c : cases) {
    Rig rig;
    c.set(rig.runner);
    EXPECT_EQ(rig.Go(), c.code) << rig.err.str();
    const std::string said = c.onErr ? rig.err.str() : rig.out.str();
    EXPECT_NE(said.find(c.shown), std::string::npos) << said;
    EXPECT_EQ((rig.out.str() + rig.err.str()).find_first_of("\x1b\a"), std::string::npos)
        << rig.out.str() << rig.err.str();
  }
}

TEST(Onboard, NoTokensOneRequestWithoutAuthorization) {
  Rig rig;
  rig.runner.accept = "";
  rig.o.Tokens.clear();
  rig.o.NoMCP = rig.o.NoOpen = true;
  rig.o.InitGit = true;
  ASSERT_EQ(rig.Go(), 0) << rig.err.str();
  std::lock_guard lock(rig.runner.mu);
  EXPECT_EQ(rig.runner.auths, std::vector<std::string>{""});
  EXPECT_NE(rig.runner.bodies[0].find(R"("initGit":true)"), std::string::npos);
  EXPECT_EQ(rig.out.str().find("mcp "), std::string::npos);
  EXPECT_EQ(rig.out.str().find("surface"), std::string::npos);
}

// Writes the played runner's pid into `pid_file`: onboarding then offers
// the desktop token, and the runner takes it.
void ExpectDeskTokenOnceNamedIn(Rig& rig, const std::string& pid_file) {
  ASSERT_TRUE(base::WriteFileAtomic(pid_file, "4242\n", 0600));
  rig.out.str("");
  EXPECT_EQ(rig.Go(), 0) << rig.err.str();
  std::lock_guard lock(rig.runner.mu);
  EXPECT_EQ(rig.runner.auths.back(), "Bearer desk");
}

// The desktop app's token goes only to a runner known to be this
// machine's own: the one its pid file names.
TEST(Onboard, DesktopTokenOnlyForTheRunnerOfThePidFile) {
  Rig rig;
  rig.runner.accept = "desk";
  rig.o.Tokens = {{"desk", true}, {"qx", false}};
  rig.o.NoMCP = rig.o.NoOpen = true;
  EXPECT_EQ(rig.Go(), 1);
  {
    std::lock_guard lock(rig.runner.mu);
    EXPECT_EQ(rig.runner.auths, std::vector<std::string>{"Bearer qx"});
  }
  rig.o.PidFile = rig.dir.path() + "/runner.pid";
  ExpectDeskTokenOnceNamedIn(rig, rig.o.PidFile);
}

// The runner of scripts/serve.sh names itself in the pid file beside the
// desktop app's token; it is this machine's own too.
TEST(Onboard, DesktopTokenForTheRunnerOfTheDesktopPidFile) {
  Rig rig;
  rig.runner.accept = "desk";
  rig.o.Tokens = {{"desk", true}};
  rig.o.NoMCP = rig.o.NoOpen = true;
  rig.o.DesktopPidFile = rig.dir.path() + "/desktop-runner.pid";
  ASSERT_TRUE(base::WriteFileAtomic(rig.o.DesktopPidFile, "999\n", 0600));
  EXPECT_EQ(rig.Go(), 1) << "another pid is not this runner";
  ExpectDeskTokenOnceNamedIn(rig, rig.o.DesktopPidFile);
}

TEST(Onboard, ClaudeLinesAndServedMCP) {
  struct Case {
    std::string agents;
    std::string line;
  };
  const Case cases[] = {
      {"{}", "claude     the engine has not probed for it yet — the desktop window will show it\n"},
      {R"({"claude":{"installed":true}})", "claude     installed, not signed in — run `claude` once to sign in\n"},
      {R"({"claude":{"installed":false}})",
       "claude     not found on this machine — sessions will use the shell; install it to drive agents\n"},
      {R"({"claude":"odd"})",
       "claude     not found on this machine — sessions will use the shell; install it to drive agents\n"},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.runner.agents = c.agents;
    rig.o.NoOpen = true;
    ASSERT_TRUE(base::WriteFileAtomic(rig.dir.path() + "/.mcp.json", R"({"mcpServers":{"quorvel-local":{}}})", 0644));
    ASSERT_EQ(rig.Go(), 0);
    EXPECT_NE(rig.out.str().find(c.line), std::string::npos) << rig.out.str();
    EXPECT_NE(rig.out.str().find("mcp        .mcp.json already serves this clone\n"), std::string::npos);
    EXPECT_TRUE(rig.mcp_calls.empty());
  }
  Rig failing;
  failing.o.NoOpen = true;
  failing.o.WriteMCP = [](const std::vector<std::string>&, std::ostream& err) {
    err << "qvl mcp: not in this build yet\n";
    return 1;
  };
  ASSERT_EQ(failing.Go(), 0);
  EXPECT_NE(failing.out.str().find("mcp        skipped (could not write .mcp.json — see above)\n"), std::string::npos);
  EXPECT_EQ(failing.err.str(), "qvl mcp: not in this build yet\n");
}

TEST(Onboard, EngineNotRunning) {
  Rig rig;
  rig.o.Base = "http://127.0.0.1:9";
  EXPECT_EQ(rig.Go(), 1);
  EXPECT_EQ(rig.err.str(),
            "engine     not running, and nothing here can start it\n"
            "\nInstall first (one command):\n  curl -fsSL https://quorvel.com/install.sh | sh\n");
  rig.err.str("");
  rig.o.Launch = []() -> Result<std::string> { return Fail(Error("exec: permission denied")); };
  EXPECT_EQ(rig.Go(), 1);
  EXPECT_EQ(rig.err.str(), "engine     failed to start: exec: permission denied\n");
  rig.err.str("");
  rig.o.Launch = []() -> Result<std::string> { return std::string("a test"); };
  rig.o.Wait = 500ms;
  EXPECT_EQ(rig.Go(), 1);
  EXPECT_EQ(rig.out.str(), "engine     starting via a test…\n");
  EXPECT_EQ(rig.err.str(), "engine     did not answer on http://127.0.0.1:9 within 500ms — check ~/.qx/runner.log\n");
}

TEST(Onboard, TokensAreReadOnceTheStartedRunnerAnswers) {
  // Nothing answers at first; the launcher brings the runner up, which is
  // when its token first exists. The tokens read before the start (none)
  // must not be the ones offered.
  Rig rig;
  rig.runner.alive = false;
  rig.o.Tokens.clear();
  std::string on_disk;
  rig.o.Launch = [&]() -> Result<std::string> {
    std::lock_guard lock(rig.runner.mu);
    rig.runner.alive = true;
    on_disk = "good";
    return std::string("a test");
  };
  int reads = 0;
  rig.o.ReadTokens = [&] {
    ++reads;
    return std::vector<Candidate>{{on_disk, false}};
  };
  ASSERT_EQ(rig.Go(), 0) << rig.err.str();
  EXPECT_EQ(reads, 1);
  std::lock_guard lock(rig.runner.mu);
  EXPECT_EQ(rig.runner.auths, std::vector<std::string>{"Bearer good"});
  EXPECT_NE(rig.out.str().find("workspace  " + rig.dir.path() + " registered as ws-1"), std::string::npos)
      << rig.out.str();
}

TEST(Onboard, TheCommand) {
  FakeRunner runner;
  runner.accept = "";
  testutil::TempHome home("onboard-cmd-");
  testutil::TempDir project("onboard-proj-");
  const std::string port = runner.Base().substr(runner.Base().rfind(':') + 1);
  std::ostringstream out, err;
  const McpWriter none = [](const std::vector<std::string>&, std::ostream&) { return 1; };
  ASSERT_EQ(onboard::Run({"--no-open", "--no-mcp", "--port", port, "--dir", project.path()}, out, err, none), 0) << err.str();
  EXPECT_TRUE(out.str().starts_with("engine     alive at http://127.0.0.1:" + port)) << out.str();
  EXPECT_NE(out.str().find("workspace  " + project.path() + " registered as ws-1 (branch main)\n"), std::string::npos);
  EXPECT_TRUE(out.str().ends_with("\nDone. Same command, any project, any time — it only reports after the first run.\n"));

  struct Case {
    std::vector<std::string> args;
    std::string env_port;
    std::string err_starts;
  };
  const Case cases[] = {
      {{"stray"}, "", "onboard: unexpected argument \"stray\"\n\nqvl onboard — from this terminal"},
      {{"--port", "0"}, "", "onboard: --port must be a port number from 1 to 65535, not \"0\"\n"},
      {{"--port", "65536"}, "", "onboard: --port must be a port number from 1 to 65535, not \"65536\"\n"},
      {{"--port", "80@evil"}, "", "onboard: --port must be a port number from 1 to 65535, not \"80@evil\"\n"},
      {{}, " 7681", "onboard: QUORVEL_PORT must be a port number from 1 to 65535, not \" 7681\"\n"},
      {{"--bogus"}, "", "flag provided but not defined: -bogus\n"},
  };
  for (const Case& c : cases) {
    testutil::ScopedEnv env("QUORVEL_PORT", c.env_port.empty() ? std::nullopt : std::optional<std::string>(c.env_port));
    std::ostringstream o, e;
    EXPECT_EQ(onboard::Run(c.args, o, e, none), 2) << e.str();
    EXPECT_TRUE(e.str().starts_with(c.err_starts)) << e.str();
  }
  EXPECT_EQ(ParsePort("7681"), 7681);
  EXPECT_FALSE(ParsePort("+1"));
  EXPECT_FALSE(ParsePort(""));
}

TEST(Tokens, CandidatesAndEnsure) {
  testutil::TempDir home("onboard-tokens-");
  const std::string h = home.path();
  ASSERT_TRUE(base::MkdirAll(h + "/Library/Application Support/com.quorvel.desktop", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(h + "/Library/Application Support/com.quorvel.desktop/runner-token", " d \n", 0600));
  ASSERT_TRUE(base::MkdirAll(h + "/.qx", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(h + "/.qx/runner-token", "q\n", 0600));
  auto c = CandidateTokens(h);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].Token, "d");
  EXPECT_TRUE(c[0].Desktop);
  EXPECT_EQ(c[1].Token, "q");
  EXPECT_TRUE(CandidateTokens("").empty());

  auto t = EnsureToken(h + "/.qvl/runner-token");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 64u);
  EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((h + "/.qvl/runner-token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*EnsureToken(h + "/.qvl/runner-token"), *t);
}

}  // namespace
}  // namespace qvl::onboard
