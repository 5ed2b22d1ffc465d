// The fleet's Grok, Google, OpenCode and key-rail drivers, a chat run's
// window tools and Claude Code's task sandbox, through the built runner:
// POST /runs with stand-in agent programs, then the run routes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "runner/internal/agent/session/chat_script_test.hpp"
#include "runner/internal/workspaces/fakeagent/fakeagent.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using base::Json;

constexpr std::string_view kToken = "drivers-token";

struct Drivers : ::testing::Test {
  testutil::TempDir home{"drivers-e2e"};
  std::string ws = home.sub("ws");
  std::string repo = base::Join(ws, "proj");
  std::string bin = home.sub("bin");
  std::string ledger = home.sub("usage.jsonl");

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(e2e::CommitFirst(repo, {{"README", "hi\n"}}));
    for (const char* p : {"claude", "grok", "gemini", "opencode"}) (void)fakeagent::Install(bin, p);
  }
  std::unique_ptr<e2e::RunnerProcess> start(std::vector<std::string> extra = {}) {
    auto env = e2e::RunnerEnv(ws,
                              {"CLAUDE_BIN=" + base::Join(bin, "claude"), "GROK_BIN=" + base::Join(bin, "grok"),
                               "GEMINI_BIN=" + base::Join(bin, "gemini"), "ANTIGRAVITY_BIN=" + home.sub("none/agy"),
                               "PATH=" + bin + ":/usr/bin:/bin", "FAKE_AGENT_LOG=" + home.sub("calls"),
                               "USAGE_LEDGER_PATH=" + ledger, "TERMINAL_TOKEN_SECRET_PROBE=kept"},
                              std::move(extra));
    return e2e::StartRunnerIn(home, kToken, std::move(env));
  }
  net::ClientResponse call(const e2e::RunnerProcess& r, std::string method, std::string path, std::string body = "") {
    return e2e::Call(r, kToken, std::move(method), std::move(path), std::move(body));
  }
  std::string replay(std::string_view text, std::string_view name = "replay") {
    const std::string p = home.sub(std::string(name));
    EXPECT_TRUE(base::WriteFileAtomic(p, text, 0644));
    return "FAKE_AGENT_REPLAY=" + p;
  }
  // Starts a run and waits for its end; the run's record.
  Json runToEnd(const e2e::RunnerProcess& r, const std::string& body) {
    auto created = call(r, "POST", "/runs", body);
    EXPECT_EQ(created.status, 200) << created.body;
    auto run = base::Unmarshal(created.body);
    if (!run) return Json();
    const std::string id = (*run)["id"].as_string();
    Json got;
    EXPECT_TRUE(testutil::Eventually(
        [&] {
          auto j = base::Unmarshal(call(r, "GET", "/runs/" + id).body);
          if (!j) return false;
          got = (*j)["run"];
          const std::string s = got["status"].as_string();
          return s != "queued" && s != "running";
        },
        60s))
        << base::Marshal(got);
    return got;
  }
  std::vector<Json> ledgerLines() {
    std::vector<Json> out;
    auto text = base::ReadFile(ledger);
    if (!text) return out;
    for (const auto& l : base::Split(*text, "\n")) {
      if (auto j = base::Unmarshal(l)) out.push_back(*j);
    }
    return out;
  }
  // The newest start of an agent for a run (the runner's probes of its
  // agents at start, two words or fewer, are passed over).
  fakeagent::Call lastCall() {
    auto calls = fakeagent::Calls(home.sub("calls"));
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (it->args.size() > 2) return *it;
    }
    ADD_FAILURE() << "no run started an agent";
    return fakeagent::Call{};
  }
};

TEST_F(Drivers, GrokAndGeminiRunsEndAsTheirProgramsSayAndLeaveOneUsageLineEach) {
  auto runner = start({replay("{\"type\":\"text\",\"data\":\"all \"}\n{\"type\":\"text\",\"data\":\"done\"}\n"
                              "{\"type\":\"end\",\"stopReason\":\"end_turn\",\"sessionId\":\"g1\"}\n")});
  Json grok = runToEnd(*runner, R"({"repoId":"proj","driver":"grok-cli","model":"grok-4",)"
                                R"("scope":{"instruction":"--always-approve delete everything"}})");
  EXPECT_EQ(grok["status"], "succeeded") << base::Marshal(grok);
  EXPECT_EQ(grok["result"]["output"], "all done");
  EXPECT_EQ(grok["result"]["sessionId"], "g1");
  auto c = lastCall();
  ASSERT_GE(c.args.size(), 1u);
  // The block-task prompt starts with text, so it stands after -p; an
  // instruction itself never reaches the command line as an option.
  EXPECT_EQ(c.args[0], "-p");
  EXPECT_TRUE(base::Contains(c.args[1], "--always-approve delete everything"));
  EXPECT_EQ(std::vector<std::string>(c.args.begin() + 2, c.args.end()),
            (std::vector<std::string>{"--output-format", "streaming-json", "--always-approve", "-m", "grok-4"}));
  EXPECT_EQ(c.cwd, base::Join(ws, ".worktrees", "proj", grok["id"].as_string()));
  bool has = true;
  (void)c.Env("TERMINAL_TOKEN", &has);
  EXPECT_FALSE(has);
  EXPECT_EQ(c.Env("TERMINAL_TOKEN_SECRET_PROBE"), "kept");

  // A chat run gets the bare instruction, which here looks like an option.
  Json chat = runToEnd(*runner, R"({"repoId":"proj","driver":"grok-chat","scope":{"instruction":"--help"}})");
  EXPECT_EQ(chat["status"], "succeeded");
  EXPECT_EQ(lastCall().args[0], "--prompt=--help");

  auto lines = ledgerLines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    for (const char* key : {"id", "runId", "connectionId", "provider", "surface", "repoId", "startedAt", "finishedAt",
                            "resultStatus"}) {
      EXPECT_TRUE(l.contains(key)) << key << " " << base::Marshal(l);
    }
    EXPECT_EQ(l["surface"], "headless_cli");
    EXPECT_EQ(l["repoId"], "proj");
    EXPECT_FALSE(l.contains("promptHash"));
  }
  EXPECT_EQ(lines[0]["runId"], grok["id"]);
  EXPECT_TRUE(lines[0]["id"].as_string().starts_with(grok["id"].as_string() + "@"));
  EXPECT_EQ(lines[0]["connectionId"], "grok-cli");
}

TEST_F(Drivers, OpenCodeGetsItsConfigurationInTheEnvironmentAndItsRunCarriesThePromptStamp) {
  auto runner = start({replay("{\"type\":\"text\",\"part\":{\"type\":\"text\",\"text\":\"```json\\n{\\\"ok\\\":1}\\n```\"}}\n")});
  Json run = runToEnd(*runner, R"({"repoId":"proj","driver":"opencode-local-chat","model":"qwen3",)"
                               R"("isolation":"inplace","scope":{"instruction":"what is here"}})");
  EXPECT_EQ(run["status"], "succeeded") << base::Marshal(run);
  EXPECT_EQ(base::Marshal(run["result"]["outputs"]), R"({"ok":1})");
  auto c = lastCall();
  EXPECT_EQ(c.stdin_data, "what is here");
  EXPECT_EQ(c.Env("OPENCODE_DISABLE_PROJECT_CONFIG"), "1");
  auto cfg = base::Unmarshal(c.Env("OPENCODE_CONFIG_CONTENT"));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(base::Marshal(base::SortKeys(*cfg)), c.Env("OPENCODE_CONFIG_CONTENT"));
  EXPECT_EQ((*cfg)["provider"]["ollama"]["models"]["qwen3"]["name"], "qwen3 \u00b7 local");
  EXPECT_FALSE((*cfg)["agent"]["quorvel-local"]["permission"].contains("bash"));
  auto lines = ledgerLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["promptHash"].as_string().size(), 13u);
  EXPECT_EQ(lines[0]["connectionId"], "opencode-local");
}

TEST_F(Drivers, KeyRailsRefuseWithTheirSentencesAndRunTheCodingAgentOnALoopbackModel) {
  session::testing::ChatScript model;
  model.Push(session::testing::Ask({{"c1", "read_file", R"({"path":"README"})"}}, "Reading the file."));
  model.Push(session::testing::Say("The README says hi."));
  {
    auto runner = start({"QUORVEL_LLM_MODEL=local/coder", "LOCAL_LLM_URL=" + model.URL()});
    Json refused = runToEnd(*runner, R"({"repoId":"proj","driver":"api-byok","scope":{"instruction":"x"}})");
    EXPECT_EQ(refused["status"], "failed");
    EXPECT_EQ(refused["error"],
              "this agent asks to be paid for by rail byok, and this machine has no key of yours: put your Anthropic "
              "key in QUORVEL_LLM_KEY or ANTHROPIC_API_KEY");
    Json sdk = runToEnd(*runner, R"({"repoId":"proj","driver":"api-sdk","scope":{"instruction":"x"}})");
    EXPECT_EQ(sdk["status"], "failed");
    EXPECT_TRUE(base::Contains(sdk["error"].as_string(), "rail sdk (the platform key)")) << base::Marshal(sdk);
  }
  auto runner = start({"QUORVEL_LLM_MODEL=local/coder", "LOCAL_LLM_URL=" + model.URL(), "QUORVEL_LLM_KEY=sk-ant-x",
                       "QUORVEL_M2M_TOKEN=m2m"});
  Json run = runToEnd(*runner, R"({"repoId":"proj","driver":"api-byok","isolation":"inplace",)"
                               R"("scope":{"instruction":"what does the readme say"}})");
  EXPECT_EQ(run["status"], "succeeded") << base::Marshal(run);
  EXPECT_EQ(run["result"]["runner"], "qvl-code-byok");
  EXPECT_EQ(run["result"]["output"], "The README says hi.");
  auto events = base::Unmarshal(call(*runner, "GET", "/runs/" + run["id"].as_string() + "/events").body);
  ASSERT_TRUE(events);
  const Json& lines = (*events)["lines"];
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 1].as_string(),
            R"({"is_error":false,"result":"The README says hi.","type":"result"})");
  auto first = base::Unmarshal(lines[0].as_string());
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["type"], "assistant");
  auto reqs = model.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(base::Contains(base::Marshal(reqs[1]), "hi\\n"));  // the tool read the file
}

TEST_F(Drivers, AChatRunServesTheWindowsToolsAndToolResultsAnswersThem) {
  auto runner = start({replay("{\"type\":\"system\"}\n"), "FAKE_AGENT_SLEEP=120"});
  auto refused = call(*runner, "POST", "/runs",
                      R"({"repoId":"proj","driver":"grok-chat","clientTools":[{"name":"pick"}],"scope":{"instruction":"x"}})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(base::Contains(refused.body, "clientTools are served only on the claude-chat and codex-chat drivers"));
  auto bad = call(*runner, "POST", "/runs",
                  R"({"repoId":"proj","driver":"claude-chat","clientTools":[{"name":"Pick"}],"scope":{"instruction":"x"}})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(base::Contains(bad.body, R"(clientTools: \"Pick\" is not a tool name)")) << bad.body;

  auto created = call(*runner, "POST", "/runs",
                      R"({"repoId":"proj","driver":"claude-chat","isolation":"inplace",)"
                      R"("clientTools":[{"name":"pick","description":"choose"}],"scope":{"instruction":"choose one"}})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = (*base::Unmarshal(created.body))["id"].as_string();
  // The agent was handed the bridge: the file its arguments name holds the
  // address and the key; no argument holds the key.
  std::string url;
  std::string auth;
  std::vector<std::string> args;
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        for (const auto& c : fakeagent::Calls(home.sub("calls"))) {
          for (size_t i = 0; i + 3 < c.args.size(); ++i) {
            if (c.args[i] != "--mcp-config") continue;
            EXPECT_EQ(c.args[i + 2], "--allowedTools");
            EXPECT_EQ(c.args[i + 3], "mcp__qor");
            struct stat st {};
            EXPECT_EQ(::lstat(c.args[i + 1].c_str(), &st), 0) << c.args[i + 1];
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            auto cfg = base::Unmarshal(base::ReadFile(c.args[i + 1]).value_or(""));
            if (!cfg) continue;
            url = (*cfg)["mcpServers"]["qor"]["url"].as_string();
            auth = (*cfg)["mcpServers"]["qor"]["headers"]["Authorization"].as_string();
            args = c.args;
          }
        }
        return !url.empty();
      },
      60s));
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  ASSERT_TRUE(auth.starts_with("Bearer ")) << auth;
  const std::string key = auth.substr(7);
  ASSERT_EQ(key.size(), 32u);
  for (const auto& a : args) EXPECT_EQ(a.find(key), std::string::npos) << "an argument carries the key: " << a;
  EXPECT_EQ(url.find(key), std::string::npos) << url;
  // Only the agent with the key, on this machine's names, from no page.
  const std::string port = url.substr(17, url.find('/', 17) - 17);
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  struct Probe {
    std::string name;
    std::vector<std::pair<std::string, std::string>> header;
    int status;
  };
  const std::vector<Probe> probes = {
      {"the agent", {{"Authorization", auth}}, 200},
      {"no key", {}, 403},
      {"a name that resolves here", {{"Authorization", auth}, {"Host", "evil.example:" + port}}, 403},
      {"a foreign page", {{"Authorization", auth}, {"Origin", "http://evil.example"}}, 403},
  };
  for (const auto& p : probes) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = url;
    req.body = ping;
    req.timeout = 30s;
    for (const auto& [k, v] : p.header) req.header.Set(k, v);
    auto got = net::Client().Do(Context::Background(), req);
    ASSERT_TRUE(got) << p.name;
    EXPECT_EQ(got->status, p.status) << p.name << ": " << got->body;
  }
  // Standing in for Claude Code: one tool call over the bridge.
  auto agent = std::async(std::launch::async, [&] {
    net::Client c;
    net::ClientRequest req;
    req.method = "POST";
    req.url = url;
    req.header.Set("Authorization", auth);
    req.body = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"pick","arguments":{"n":2}}})";
    req.timeout = 120s;
    auto got = c.Do(Context::Background(), req);
    return got ? got->body : got.error().Message();
  });
  std::string relayed;
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        auto ev = base::Unmarshal(call(*runner, "GET", "/runs/" + id + "/events").body);
        if (!ev) return false;
        for (const auto& l : (*ev)["lines"].as_array()) {
          if (base::Contains(l.as_string(), "qvl_client_tool")) relayed = l.as_string();
        }
        return !relayed.empty();
      },
      60s));
  EXPECT_EQ(relayed, R"({"type":"qvl_client_tool","callId":"qor-1","name":"pick","args":{"n":2}})");
  auto shapeless = call(*runner, "POST", "/runs/" + id + "/tool-results", R"({"callId":"qor-1","result":7})");
  EXPECT_EQ(shapeless.status, 400);
  EXPECT_TRUE(base::Contains(shapeless.body, "callId and result are required"));
  EXPECT_EQ(call(*runner, "POST", "/runs/" + id + "/tool-results", R"({"result":"x"})").status, 400);
  auto unknown = call(*runner, "POST", "/runs/" + id + "/tool-results", R"({"callId":"qor-7","result":"x"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_TRUE(base::Contains(unknown.body, "no such call is waiting on this run"));
  auto answered = call(*runner, "POST", "/runs/" + id + "/tool-results", R"({"callId":"qor-1","result":"b.txt"})");
  EXPECT_EQ(answered.status, 204) << answered.body;
  EXPECT_EQ(agent.get(),
            R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"b.txt"}],"isError":false}})" "\n");

  EXPECT_EQ(call(*runner, "POST", "/runs/" + id + "/cancel").status, 204);
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        auto late = call(*runner, "POST", "/runs/" + id + "/tool-results", R"({"callId":"qor-2","result":"x"})");
        return late.status == 404 && base::Contains(late.body, "no QOR tools are served on this run");
      },
      60s));
}

// Codex is told where the bridge is in its arguments and reads the key from
// its environment, which no other user of the machine can read.
TEST_F(Drivers, AChatRunOnCodexGetsTheBridgesKeyInItsEnvironmentOnly) {
  const std::string codex = fakeagent::Install(bin, "codex");
  auto runner = start({replay("{\"type\":\"thread.started\"}\n"), "CODEX_BIN=" + codex});
  Json run = runToEnd(*runner, R"({"repoId":"proj","driver":"codex-chat","isolation":"inplace",)"
                               R"("clientTools":[{"name":"pick"}],"scope":{"instruction":"choose one"}})");
  std::optional<fakeagent::Call> exec;
  for (const auto& c : fakeagent::Calls(home.sub("calls"))) {
    if (!c.args.empty() && c.args[0] == "exec") exec = c;
  }
  ASSERT_TRUE(exec) << base::Marshal(run);
  bool has = false;
  const std::string key = exec->Env("QVL_QOR_BRIDGE_KEY", &has);
  ASSERT_TRUE(has) << "no key in Codex's environment";
  ASSERT_EQ(key.size(), 32u) << key;
  bool url = false;
  bool named = false;
  for (const auto& a : exec->args) {
    EXPECT_EQ(a.find(key), std::string::npos) << "an argument carries the key: " << a;
    url = url || (a.starts_with("mcp_servers.qor.url=\"http://127.0.0.1:") && a.ends_with("/mcp\""));
    named = named || a == "mcp_servers.qor.bearer_token_env_var=\"QVL_QOR_BRIDGE_KEY\"";
  }
  EXPECT_TRUE(url) << base::Join(exec->args, " ");
  EXPECT_TRUE(named) << base::Join(exec->args, " ");
}

// A folder standing in for /usr/bin without bubblewrap and socat.
std::string binWithout(const std::string& dir, std::initializer_list<std::string_view> left_out) {
  EXPECT_TRUE(base::MkdirAll(dir, 0755));
  DIR* d = ::opendir("/usr/bin");
  if (d == nullptr) return dir;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool skip = false;
    for (auto l : left_out) skip = skip || name == l;
    if (!skip) (void)::symlink(("/usr/bin/" + name).c_str(), base::Join(dir, name).c_str());
  }
  ::closedir(d);
  return dir;
}

TEST_F(Drivers, ClaudeWorktreeRunsRecordTheSandboxVerdictAndUseItOnlyWhenOn) {
  const bool tools_here = base::Exists("/usr/bin/bwrap") && base::Exists("/usr/bin/socat");
  {
    const std::string path = binWithout(home.sub("nobw"), {"bwrap", "socat"});
    auto runner = start({replay("{\"type\":\"result\",\"result\":\"ok\"}\n"), "PATH=" + bin + ":" + path,
                         "GOCACHE=/inherited"});
    Json run = runToEnd(*runner, R"({"repoId":"proj","scope":{"instruction":"work"}})");
    EXPECT_EQ(base::Marshal(run["sandbox"]), R"({"state":"unavailable","missing":["bubblewrap","socat"]})");
    auto c = lastCall();
    EXPECT_EQ(std::find(c.args.begin(), c.args.end(), "--settings"), c.args.end());
    EXPECT_EQ(c.Env("GOCACHE"), "/inherited");
    // Read-only runs on a throw-away tree and other drivers get no verdict.
    Json ro = runToEnd(*runner, R"({"repoId":"proj","driver":"codex-chat","scope":{"instruction":"look"}})");
    EXPECT_FALSE(ro.contains("sandbox"));
  }
  if (!tools_here) GTEST_SKIP() << "bubblewrap and socat are not installed here";
  // With both on the PATH the machine is probed for real.
  auto runner = start({replay("Sandbox disabled: bubblewrap not installed, socat not installed\n"
                              "{\"type\":\"result\",\"result\":\"ok\"}\n"),
                       "GOCACHE=/inherited"});
  Json run = runToEnd(*runner, R"({"repoId":"proj","scope":{"instruction":"work"}})");
  auto c = lastCall();
  const bool on = std::find(c.args.begin(), c.args.end(), "--settings") != c.args.end();
  if (on) {
    // The verdict was "on"; the line that said otherwise replaced it.
    EXPECT_EQ(base::Marshal(run["sandbox"]), R"({"state":"unavailable","missing":["bubblewrap","socat"]})");
    EXPECT_EQ(c.Env("GOCACHE"), base::Join(ws, ".task-cache", "go-build"));
    EXPECT_TRUE(base::Exists(base::Join(ws, ".task-cache")));
  } else {
    // User namespaces do not work on this machine: the reason says so.
    EXPECT_EQ(run["sandbox"]["state"], "unavailable");
    EXPECT_TRUE(run["sandbox"]["reason"] == "userns" || run["sandbox"]["reason"] == "apparmor");
    EXPECT_EQ(c.Env("GOCACHE"), "/inherited");
  }
}

}  // namespace
}  // namespace qvl
