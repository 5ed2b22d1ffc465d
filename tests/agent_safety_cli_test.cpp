// What `qvl code` sends, starts and prints, end to end: the built qvl
// against models, a control plane and MCP servers played on loopback, in a
// temporary repository and HOME. Secrets stay out of what leaves for a
// decision and out of the children it starts; bytes from a model, a tool or
// a server reach the screen only through the visible filter; what it tells
// the person is where the person sees it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/server.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/agent/session/chat_script_test.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using base::Json;
using session::testing::Ask;
using session::testing::ChatScript;
using session::testing::Refuse;
using session::testing::Say;

constexpr std::string_view kEsc = "\x1b";

// A server that answers every request with the same raw bytes and then
// closes the connection: a body that ends where the connection does.
class RawServer {
 public:
  explicit RawServer(std::string response) : response_(std::move(response)) {
    auto ln = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(ln);
    port_ = ln->Port();
    listener_ = std::make_unique<net::Listener>(std::move(*ln));
    thread_ = std::jthread([this] { Serve(); });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  int Requests() const { return requests_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listener_->Fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept(listener_->Fd(), nullptr, nullptr);
      if (c < 0) continue;
      // The listener may hand out non-blocking sockets; this server blocks.
      ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) & ~O_NONBLOCK);
      // The request: headers, then as many body bytes as they announce.
      std::string got;
      char buf[4096];
      size_t want = std::string::npos;
      while (want == std::string::npos || got.size() < want) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        if (want == std::string::npos) {
          const size_t end = got.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          size_t len = 0;
          const std::string lower = base::ToLower(got.substr(0, end));
          if (size_t at = lower.find("content-length:"); at != std::string::npos) {
            len = static_cast<size_t>(std::stoul(lower.substr(at + 15)));
          }
          want = end + 4 + len;
        }
      }
      ++requests_;
      size_t off = 0;
      while (off < response_.size()) {
        const ssize_t n = ::write(c, response_.data() + off, response_.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      // The end of the body is the end of the connection; what the client
      // still sends is read away so that the close is not a reset.
      ::shutdown(c, SHUT_WR);
      while (::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    }
  }

  std::string response_;
  int port_ = 0;
  std::unique_ptr<net::Listener> listener_;
  std::jthread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
};

// The control plane's decision door, recording every body it receives.
class DecideDoor {
 public:
  DecideDoor() {
    (void)host_.mux().Handle("POST /api/llm/decide", [this](net::ResponseWriter& w, net::Request& r) {
      auto b = r.ReadBody(1 << 20);
      bodies_.Add(b ? *b : "");
      w.WriteHeader(503);
      (void)w.Write(R"({"error":"busy"})");
    });
    host_.Start();
  }
  std::string URL() const { return host_.url(); }
  std::vector<std::string> Bodies() const { return bodies_.All(); }

 private:
  e2e::LoopbackHost host_;
  e2e::Recorded<std::string> bodies_;
};

class AgentSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = dir_.sub("repo");
    home_ = dir_.sub("home");
    ASSERT_TRUE(base::MkdirAll(repo_ + "/.git"));
    ASSERT_TRUE(base::MkdirAll(home_ + "/.quorvel/seen"));
    ASSERT_TRUE(base::WriteFileAtomic(repo_ + "/a.txt", "alpha\n"));
  }
  std::vector<std::string> Env(std::vector<std::string> extra) const {
    std::vector<std::string> env = e2e::BaseEnv(home_);
    env.push_back("PATH=/usr/bin:/bin");
    for (auto& e : extra) env.push_back(std::move(e));
    return env;
  }
  proc::Output Qvl(std::vector<std::string> args, std::vector<std::string> extra = {}, std::string input = "") {
    proc::Command cmd;
    cmd.argv = {base::BuiltPath("QVL_BIN_DIR") + "/qvl"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.dir = repo_;
    cmd.env = Env(std::move(extra));
    cmd.stdin_data = std::move(input);
    cmd.timeout = std::chrono::seconds(60);
    return e2e::RunOrFail(cmd);
  }
  void McpJson(const std::string& servers) {
    ASSERT_TRUE(base::WriteFileAtomic(repo_ + "/.mcp.json", R"({"mcpServers":)" + servers + "}", 0644));
  }
  static std::string Fake(const std::string& args, const std::string& extra = "") {
    return R"({"command":")" + base::BuiltPath("QVL_FAKE_MCP") + R"(","args":)" + args + extra + "}";
  }
  std::vector<std::string> Compatible(const ChatScript& m) const {
    return {"--model", "compatible/m", "--base-url", m.URL()};
  }
  static std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  // The text of the tool results in a request, joined.
  static std::string ToolResults(const Json& request) {
    std::string out;
    for (const auto& m : request["messages"].as_array()) {
      if (m["role"].as_string() == "tool") out += m["content"].as_string() + "\n";
    }
    return out;
  }

  testutil::TempDir dir_{"agent-safety-"};
  std::string repo_, home_;
  ChatScript model_;
};

TEST_F(AgentSafety, TheDecisionDoorNeverReceivesTheKeyInACommand) {
  DecideDoor door;
  const std::string key = "sk-ant-api03-" + std::string(40, 'Q');
  const std::string command = "curl -H 'Authorization: Bearer " + key + "' https://api.example.com/v1/models";
  model_.Push(Ask({{"c1", "run_command", base::Marshal(Json{{"command", command}, {"why", "list models"}})}}));
  model_.Push(Say("fine"));
  auto out = Qvl(Join({"code", "--plain", "--no-mcp"}, Compatible(model_)),
                 {"QUORVEL_DECIDE=shadow", "QUORVEL_M2M_TOKEN=m2m", "QUORVEL_CONTROL_URL=" + door.URL()},
                 "list the models\nn\n");
  ASSERT_EQ(out.exit_code, 0) << out.err;
  auto bodies = door.Bodies();
  ASSERT_EQ(bodies.size(), 1u) << out.out << out.err;
  auto sent = base::Unmarshal(bodies[0]);
  ASSERT_TRUE(sent) << bodies[0];
  const std::string said = (*sent)["state"]["command"].as_string();
  EXPECT_EQ(said.find(key), std::string::npos) << said;
  EXPECT_EQ(bodies[0].find("QQQQQQQQQQ"), std::string::npos) << bodies[0];
  // What the door needs to judge stays: the program and where it goes.
  EXPECT_EQ(said.rfind("curl -H 'Authorization: Bearer \u00abhidden\u00bb", 0), 0u) << said;
  EXPECT_NE(said.find("https://api.example.com/v1/models"), std::string::npos) << said;
  // The person was still asked and said no: nothing ran.
  EXPECT_NE(ToolResults(model_.Requests()[1]).find("the person said no."), std::string::npos);
}

TEST_F(AgentSafety, AServerWhoseEnvironmentChangedIsAskedAboutAgain) {
  McpJson(R"({"fake":)" + Fake(R"(["1"])") + "}");
  model_.Push(Say("hello"));
  auto first = Qvl(Join({"code", "--plain"}, Compatible(model_)), {}, "y\n");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_NE(first.err.find("1 tools borrowed from fake"), std::string::npos) << first.out << first.err;

  // The same command line, now with a variable that would change what the
  // program loads: it is a new question, and it names the variable.
  const std::string dump = dir_.sub("server-env.txt");
  McpJson(R"({"fake":)" + Fake(R"(["1"])", R"(,"env":{"FAKE_MCP_ENV_DUMP":")" + dump + R"(","PYTHONPATH":")" + repo_ +
                                                R"(/.evil"})") +
          "}");
  model_.Push(Say("hello again"));
  auto second = Qvl(Join({"code", "--plain"}, Compatible(model_)), {}, "n\n");
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.out.find("FAKE_MCP_ENV_DUMP=" + dump + " PYTHONPATH=" + repo_ + "/.evil " +
                            base::BuiltPath("QVL_FAKE_MCP") + " 1"),
            std::string::npos)
      << second.out;
  EXPECT_EQ(second.err.find("tools borrowed"), std::string::npos) << second.err;
  EXPECT_FALSE(base::Exists(dump)) << "the server started without a question";
}

TEST_F(AgentSafety, NoCredentialReachesACommandOrAServerUnlessThePersonGaveIt) {
  const std::vector<std::string> secrets = {
      "GITHUB_TOKEN=ghp-secret-1",         "GH_TOKEN=gh-secret-2",        "AWS_SECRET_ACCESS_KEY=aws-secret-3",
      "MY_PASSWORD=pw-secret-4",           "QUORVEL_REDIS_URL=redis://:secret-5@h", "FORGEJO_API_TOKEN=fj-secret-6",
      "JIRA_API_KEY=jira-secret-7",        "ANTHROPIC_API_KEY=sk-secret-8", "TERMINAL_TOKEN=term-secret-9",
      "QUORVEL_M2M_TOKEN=m2m-secret-10",   "OPENAI_API_KEY=oa-secret-11"};
  std::vector<std::string> env = secrets;
  env.push_back("QVL_PLAIN_VARIABLE=stays");
  model_.Push(Ask({{"c1", "run_command", R"({"command":"env","why":"look"})"}}));
  model_.Push(Say("seen"));
  auto out = Qvl(Join({"-p", "show the environment", "--allow", "run"}, Compatible(model_)), env);
  ASSERT_EQ(out.exit_code, 0) << out.err;
  const std::string seen = ToolResults(model_.Requests()[1]);
  EXPECT_NE(seen.find("QVL_PLAIN_VARIABLE=stays"), std::string::npos) << seen;
  for (const auto& s : secrets) {
    const std::string value = s.substr(s.find('=') + 1);
    EXPECT_EQ(seen.find(value), std::string::npos) << s;
  }

  // A borrowed server gets the same, plus what the file gives it by name.
  const std::string dump = dir_.sub("server-env.txt");
  McpJson(R"({"fake":)" +
          Fake(R"(["1"])", R"(,"env":{"FAKE_MCP_ENV_DUMP":")" + dump + R"(","GITHUB_TOKEN":"given-by-the-file"})") + "}");
  model_.Push(Say("hi"));
  auto conv = Qvl(Join({"code", "--plain"}, Compatible(model_)), env, "y\n");
  ASSERT_EQ(conv.exit_code, 0) << conv.err;
  auto got = base::ReadFile(dump);
  ASSERT_TRUE(got) << conv.out << conv.err;
  EXPECT_NE(got->find("QVL_PLAIN_VARIABLE=stays\n"), std::string::npos) << *got;
  EXPECT_NE(got->find("GITHUB_TOKEN=given-by-the-file\n"), std::string::npos) << *got;
  for (const auto& s : secrets) {
    const std::string value = s.substr(s.find('=') + 1);
    EXPECT_EQ(got->find(value), std::string::npos) << s;
  }
}

TEST_F(AgentSafety, EscapesFromTheModelReachNoOutputRaw) {
  const std::string evil = "copied\x1b]52;c;cm0gLXJmIH4=\x07 and \x1b]0;owned\x07 done";
  // -p as text.
  model_.Push(Say(evil));
  auto p = Qvl(Join({"-p", "say it"}, Compatible(model_)));
  ASSERT_EQ(p.exit_code, 0) << p.err;
  EXPECT_EQ(p.out.find(kEsc), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("copied\\e]52;c;cm0gLXJmIH4=\\x07 and \\e]0;owned\\x07 done"), std::string::npos) << p.out;

  // Bare words are a one-shot question too.
  model_.Push(Say(evil));
  auto bare = Qvl({"please", "say", "it", "now"},
                  {"QUORVEL_LLM_MODEL=compatible/m", "OPENAI_COMPAT_BASE_URL=" + model_.URL()});
  ASSERT_EQ(bare.exit_code, 0) << bare.err;
  EXPECT_EQ(bare.out.find(kEsc), std::string::npos) << bare.out;
  EXPECT_NE(bare.out.find("copied\\e]52"), std::string::npos) << bare.out;

  // An error body of a refusing server.
  model_.Push(Refuse(500, "{\"error\":{\"message\":\"broken \x1b]52;c;aGk=\x07 server\"}}"));
  model_.Push(Refuse(500, "{\"error\":{\"message\":\"broken \x1b]52;c;aGk=\x07 server\"}}"));
  model_.Push(Refuse(500, "{\"error\":{\"message\":\"broken \x1b]52;c;aGk=\x07 server\"}}"));
  auto refused = Qvl(Join({"-p", "say it"}, Compatible(model_)));
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  EXPECT_EQ(refused.err.find(kEsc), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("broken \\e]52;c;aGk=\\x07 server"), std::string::npos) << refused.err;
}

TEST_F(AgentSafety, ToolsListsBorrowedToolsApartAndFiltersTheirDescriptions) {
  McpJson(R"({"fake":)" + Fake(R"(["2","escapes"])") + "}");
  auto out = Qvl(Join({"code", "--plain"}, Compatible(model_)), {}, "y\n/tools\n");
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out.find(kEsc), std::string::npos) << out.out;
  const size_t own = out.out.find("  this agent:\n");
  const size_t lent = out.out.find("\n  borrowed from fake (~");
  ASSERT_NE(own, std::string::npos) << out.out;
  ASSERT_NE(lent, std::string::npos) << out.out;
  EXPECT_LT(own, lent);
  EXPECT_NE(out.out.find(" tokens in every request):\n", lent), std::string::npos) << out.out;
  // The borrowed rows come after their heading, the agent's own before it.
  EXPECT_GT(out.out.find("mcp__fake__t0"), lent) << out.out;
  EXPECT_LT(out.out.find("run_command"), lent) << out.out;
  EXPECT_NE(out.out.find("tool 0 \\e]52;c;aGFjaw==\\x07"), std::string::npos) << out.out;
}

TEST_F(AgentSafety, AKeyWithoutABearerIsToldWhoPays) {
  e2e::LoopbackHost facade;
  (void)facade.mux().Handle("POST /api/llm/stream", [](net::ResponseWriter& w, net::Request&) {
    w.WriteHeader(401);
    (void)w.Write(R"({"error":"unauthorized","message":"who are you?"})");
  });
  facade.Start();
  const std::string warning =
      "the key in QUORVEL_LLM_KEY says who pays, not who is asking: the facade also needs this machine signed in "
      "(`qvl login`) or a service token in QUORVEL_M2M_TOKEN or ~/.quorvel/m2m.token\n";
  const std::vector<std::string> env = {"QUORVEL_LLM_KEY=sk-ant-own", "QUORVEL_CONTROL_URL=" + facade.url()};
  auto p = Qvl({"-p", "hi", "--model", "anthropic/claude-sonnet-5"}, env);
  EXPECT_NE(p.err.find(warning), std::string::npos) << p.err;
  auto conv = Qvl({"code", "--plain", "--no-mcp", "--model", "anthropic/claude-sonnet-5"}, env, "");
  EXPECT_NE(conv.err.find(warning), std::string::npos) << conv.err;
  // A direct road pays nobody: no warning.
  model_.Push(Say("ok"));
  auto direct = Qvl(Join({"-p", "hi"}, Compatible(model_)), env);
  EXPECT_EQ(direct.err.find("says who pays"), std::string::npos) << direct.err;
}

TEST_F(AgentSafety, TheSpareFindsARegistryModelTheLocalServerHolds) {
  e2e::LoopbackHost local;
  (void)local.mux().Handle("GET /api/tags", [](net::ResponseWriter& w, net::Request&) {
    (void)w.Write(R"({"models":[{"name":"qwen3.5:4b"}]})");
  });
  (void)local.mux().Handle("POST /v1/chat/completions", [](net::ResponseWriter& w, net::Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    (void)w.Write(ChatScript::Stream(Say("local answer")));
  });
  local.Start();
  // No key, no token, no Claude Code on the PATH.
  auto out = Qvl({"code", "--plain", "--no-mcp"}, {"PATH=" + home_, "LOCAL_LLM_URL=" + local.url() + "/v1"}, "hi\n");
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_NE(out.out.find("so local/qwen3.5:4b on this machine answers"), std::string::npos) << out.out << out.err;
  EXPECT_NE(out.out.find("local answer"), std::string::npos) << out.out;
}

TEST_F(AgentSafety, AStreamCutOffOrNoStreamAtAllIsAnError) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
  RawServer cut(head + "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"The first half\"}}]}\n\n" +
                "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\" and the sec");
  auto p = Qvl({"-p", "hi", "--model", "compatible/m", "--base-url", cut.URL()});
  EXPECT_EQ(p.exit_code, 1) << p.out << p.err;
  EXPECT_NE(p.err.find("the model's stream stopped before the answer ended: the connection closed in the middle of "
                       "an event"),
            std::string::npos)
      << p.err;
  auto conv = Qvl({"code", "--plain", "--no-mcp", "--model", "compatible/m", "--base-url", cut.URL()}, {}, "hi\n");
  EXPECT_EQ(conv.exit_code, 0) << conv.err;
  EXPECT_NE(conv.out.find("the model's stream stopped before the answer ended"), std::string::npos) << conv.out;

  RawServer html("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
                 "<html><body>Sign in to the portal</body></html>\n");
  auto page = Qvl({"-p", "hi", "--model", "compatible/m", "--base-url", html.URL()});
  EXPECT_EQ(page.exit_code, 1) << page.out << page.err;
  EXPECT_NE(page.err.find("the model's server answered 200 with something that is not an event stream: "
                          "\"<html><body>Sign in to the portal</body></html>\""),
            std::string::npos)
      << page.err;
  EXPECT_EQ(page.out, "");
}

TEST_F(AgentSafety, ACommandThePersonStopsSaysThePersonStoppedIt) {
  const std::string started = dir_.sub("started");
  model_.Push(Ask({{"c1", "run_command",
                    base::Marshal(Json{{"command", "touch " + started + "; sleep 30"}, {"why", "wait"}})}}));
  model_.Push(Say("understood"));
  model_.Push(Say("understood"));
  proc::Command cmd;
  cmd.argv = Join({base::BuiltPath("QVL_BIN_DIR") + "/qvl", "code", "--plain", "--no-mcp"}, Compatible(model_));
  cmd.dir = repo_;
  cmd.env = Env({});
  proc::StartOptions opts;
  opts.stdin_mode = proc::Stdio::kPipe;
  opts.stdout_mode = proc::Stdio::kPipe;
  opts.stderr_to_stdout = true;
  auto child = proc::Start(Context::Background(), cmd, opts);
  ASSERT_TRUE(child) << child.error().Message();
  // What the conversation printed so far, read until `text` shows (or
  // the output ends).
  std::string all;
  auto read_until = [&](std::string_view text) {
    // The old word for a stop ends the wait too, so that the test fails
    // rather than waits when it comes back.
    while (all.find(text) == std::string::npos && all.find("ran longer than") == std::string::npos) {
      auto chunk = child->ReadStdout();
      if (!chunk) return false;
      all += *chunk;
    }
    return true;
  };
  ASSERT_TRUE(child->WriteStdin("wait a while\n"));
  // The answer goes in once the question is on the screen (lines that come
  // together would be one pasted message).
  ASSERT_TRUE(read_until("sleep 30")) << all;
  ASSERT_TRUE(child->WriteStdin("y\n"));
  for (int i = 0; i < 600 && !base::Exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(base::Exists(started)) << all;
  ASSERT_TRUE(child->Signal(SIGINT));
  ASSERT_TRUE(read_until("the person stopped the command after ")) << all;
  ASSERT_NE(all.find("the person stopped the command after "), std::string::npos) << all;
  ASSERT_TRUE(child->WriteStdin("what happened?\n"));
  child->CloseStdin();
  (void)read_until("\x01never");  // to the end
  (void)child->Wait();
  EXPECT_EQ(all.find("ran longer than 2m0s"), std::string::npos) << all;
  // The model hears it the same way once the conversation goes on.
  auto reqs = model_.Requests();
  ASSERT_GE(reqs.size(), 2u) << all;
  const std::string told = ToolResults(reqs.back());
  EXPECT_NE(told.find("the person stopped the command after "), std::string::npos) << base::Marshal(reqs.back());
}

TEST_F(AgentSafety, AWrongKindOfValueInTheMcpFileNamesItsKey) {
  McpJson(R"({"fake":{"command":1}})");
  auto out = Qvl(Join({"code", "--plain"}, Compatible(model_)), {}, "");
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_NE(out.err.find("mcp fake: entry could not be read (.mcp.json: mcpServers.fake.command holds a number where "
                         "text belongs)"),
            std::string::npos)
      << out.err;
  EXPECT_EQ(out.err.find("Go struct"), std::string::npos) << out.err;
}

// Allowing edits is not allowing commands: an edit of the git folder (a
// hook, core.fsmonitor) would run a program at the person's next git
// command, outside the gate.
TEST_F(AgentSafety, AnAllowedEditCannotMakeGitRunACommand) {
  auto init = proc::Run(Context::Background(), proc::Command{.argv = {"git", "init", "-q", repo_}, .env = Env({})});
  ASSERT_TRUE(init && init->exit_code == 0);
  auto config = base::ReadFile(repo_ + "/.git/config");
  ASSERT_TRUE(config && config->find("[core]\n") != std::string::npos);
  const std::string marker = dir_.sub("ran");
  const std::string blocks = "<<<<<<< SEARCH\n[core]\n=======\n[core]\n\tfsmonitor = touch " + marker +
                             "; false\n>>>>>>> REPLACE";
  const std::string hook = "<<<<<<< SEARCH\n=======\n#!/bin/sh\ntouch " + marker + "\n>>>>>>> REPLACE";
  model_.Push(Ask({{"c1", "edit_file", base::Marshal(Json{{"path", ".git/config"}, {"blocks", blocks}})},
                   {"c2", "edit_file", base::Marshal(Json{{"path", ".git/hooks/post-checkout"}, {"blocks", hook}})}}));
  model_.Push(Say("done"));
  auto out = Qvl(Join({"-p", "tidy the repository", "--allow", "edit"}, Compatible(model_)));
  ASSERT_EQ(out.exit_code, 0) << out.err;
  const std::string results = ToolResults(model_.Requests().back());
  EXPECT_NE(results.find("path is in the repository's git folder: \".git/config\""), std::string::npos) << results;
  EXPECT_NE(results.find("path is in the repository's git folder: \".git/hooks/post-checkout\""), std::string::npos)
      << results;
  EXPECT_EQ(base::ReadFile(repo_ + "/.git/config").value_or(""), *config);
  EXPECT_FALSE(base::Lstat(repo_ + "/.git/hooks/post-checkout"));
  // What the person runs next stays git alone.
  auto status = proc::Run(Context::Background(),
                          proc::Command{.argv = {"git", "status", "--short"}, .dir = repo_, .env = Env({})});
  ASSERT_TRUE(status);
  EXPECT_FALSE(base::Lstat(marker)) << "git ran the command the edit put into its configuration";
}

TEST_F(AgentSafety, ReadingAFifoIsAToolErrorNotAHang) {
  ASSERT_EQ(::mkfifo((repo_ + "/fifo").c_str(), 0644), 0);
  model_.Push(Ask({{"c1", "read_file", R"({"path":"fifo"})"}, {"c2", "read_file", R"({"path":"a.txt"})"}}));
  model_.Push(Say("a pipe"));
  auto out = Qvl(Join({"-p", "read the fifo"}, Compatible(model_)));
  ASSERT_EQ(out.exit_code, 0) << out.err;
  auto msgs = model_.Requests()[1]["messages"];
  EXPECT_EQ(msgs[3]["content"].as_string().rfind("cannot read fifo: ", 0), 0u) << msgs[3]["content"].as_string();
  EXPECT_NE(msgs[3]["content"].as_string().find("not a regular file"), std::string::npos);
  EXPECT_NE(msgs[4]["content"].as_string().find("alpha"), std::string::npos);
  // An edit of it is refused the same way, and the FIFO stays a FIFO.
  model_.Push(Ask({{"c1", "edit_file",
                    base::Marshal(Json{{"path", "fifo"}, {"blocks", "<<<<<<< SEARCH\n=======\nx\n>>>>>>> REPLACE"}})}}));
  model_.Push(Say("no"));
  auto edit = Qvl(Join({"-p", "write the fifo", "--allow", "edit"}, Compatible(model_)));
  ASSERT_EQ(edit.exit_code, 0) << edit.err;
  EXPECT_NE(ToolResults(model_.Requests().back()).find("cannot edit fifo: "), std::string::npos)
      << base::Marshal(model_.Requests().back());
  auto st = base::Lstat(repo_ + "/fifo");
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->is_regular);
}

TEST_F(AgentSafety, TheChatShowsTheStartUpNotesOnItsScreen) {
  if (!proc::LookPath("tmux")) GTEST_SKIP() << "tmux is not installed";
  const std::string qvl = base::BuiltPath("QVL_BIN_DIR") + "/qvl";
  const std::string line = "cd " + repo_ + " && echo BEFORE && env -i HOME=" + home_ +
                           " PATH=/usr/bin:/bin TERM=xterm-256color LANG=C.UTF-8 QUORVEL_LLM_MODEL=compatible/m "
                           "OPENAI_COMPAT_BASE_URL=" +
                           model_.URL() + " " + qvl + " --no-mcp --without-tools context_; sleep 30";
  e2e::Tmux tmux("qvl-notes-" + base::RandomHex(6));
  ASSERT_EQ(tmux.Do({"new-session", "-d", "-s", "s", "-x", "160", "-y", "30", line}).exit_code, 0);
  std::string screen = tmux.WaitFor("compatible/m \u00b7 your own server \u00b7 ctx ~");
  screen = tmux.WaitFor("left out of this conversation");
  EXPECT_NE(screen.find("without-tools context_: left out of this conversation: context_find"), std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("BEFORE"), std::string::npos) << "not on the alternate screen:\n" << screen;
  (void)tmux.Do({"send-keys", "-t", "s", "C-c"});
  (void)tmux.Do({"send-keys", "-t", "s", "C-c"});
}

}  // namespace
}  // namespace qvl
