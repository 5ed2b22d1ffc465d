// `qvl mcp serve` as an agent starts it: the built qvl inside a git
// repository, its standard input the agent's requests, its standard output
// the replies, with the built runner started beside it.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

std::string BuiltQvl() { return base::BuiltPath("QVL_BIN_DIR") + "/qvl"; }

struct Session {
  int code = -1;
  std::vector<base::Json> replies;
  std::vector<std::string> lines;
  std::string err;
};

Session Serve(const std::string& dir, const std::string& home, const std::vector<std::string>& extra_env,
              const std::string& input) {
  proc::Command cmd;
  cmd.argv = {BuiltQvl(), "mcp", "serve"};
  cmd.dir = dir;
  std::vector<std::string> env = e2e::BaseEnv(home);
  for (const auto& e : extra_env) env.push_back(e);
  cmd.env = env;
  cmd.stdin_data = input;
  cmd.timeout = std::chrono::seconds(60);
  auto out = proc::Run(Context::Background(), cmd);
  Session s;
  EXPECT_TRUE(out) << (out ? "" : out.error().Message());
  if (!out) return s;
  s.code = out->exit_code;
  s.err = out->err;
  for (const std::string& line : base::Split(out->out, "\n")) {
    if (line.empty()) continue;
    s.lines.push_back(line);
    auto j = base::Unmarshal(line);
    EXPECT_TRUE(j) << line;
    if (j) s.replies.push_back(*j);
  }
  return s;
}

std::string Call(int id, std::string_view tool, std::string_view args) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"tools/call\",\"params\":{\"name\":\"" +
         std::string(tool) + "\",\"arguments\":" + std::string(args) + "}}\n";
}

class McpServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proc::Command git{.argv = {"git", "init", "-q", repo_}};
    auto r = proc::Run(Context::Background(), git);
    ASSERT_TRUE(r && r->exit_code == 0);
  }
  testutil::TempDir home_{"mcp-e2e-home"};
  testutil::TempDir dir_{"mcp-e2e"};
  std::string repo_ = dir_.path() + "/shop";
};

TEST_F(McpServeTest, AProtocolSessionOverPipes) {
  const std::string big(size_t{2} << 20 | 1, 'x');
  Session s = Serve(repo_, home_.path(), {"QUORVEL_RUNNER_URL=http://127.0.0.1:" + std::to_string(e2e::FreePort())},
                    "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-03-26\"}}\n"
                    "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
                    "{\"jsonrpc\":\"2.0\",\"id\":18446744073709551616,\"method\":\"ping\"}\n" +
                        big + "\n" + "[1]\n" + Call(3, "notes_write", R"({"task":"qvl-9","name":"plan","content":"a"})") +
                        Call(4, "notes_read", R"({"task":"QVL-9","name":"plan.md"})") +
                        Call(5, "terminals_list", "{}") + "{\"id\":\"last\",\"method\":\"ping\"}");
  EXPECT_EQ(s.code, 0) << s.err;
  ASSERT_EQ(s.replies.size(), 8u);
  // The loop answers as it reads; a tool call answers when it ends, so the
  // replies of calls are found by their ids.
  EXPECT_EQ(s.replies[0]["result"]["protocolVersion"].as_string(), "2025-03-26");
  // An id past every integer type comes back as it was written.
  EXPECT_EQ(s.lines[1], R"({"id":18446744073709551616,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(s.replies[2]["error"]["code"].as_int(), -32600);
  EXPECT_EQ(s.replies[3]["error"]["code"].as_int(), -32700);
  auto by_id = [&](const base::Json& id) -> base::Json {
    for (const auto& r : s.replies)
      if (base::Marshal(r["id"]) == base::Marshal(id)) return r;
    ADD_FAILURE() << "no reply with id " << base::Marshal(id);
    return base::Json();
  };
  EXPECT_EQ(by_id(3)["result"]["content"][0]["text"].as_string(), "wrote note QVL-9/plan.md (1 B), outside git.");
  EXPECT_EQ(by_id(4)["result"]["content"][0]["text"].as_string(), "a");
  // The runner is down: a tool answer with the sentence, never a protocol error.
  EXPECT_TRUE(by_id(5)["result"]["isError"].as_bool());
  EXPECT_TRUE(base::HasPrefix(by_id(5)["result"]["content"][0]["text"].as_string(),
                              "the Quorvel runner is not answering at http://127.0.0.1:"));
  EXPECT_EQ(by_id("last")["result"].is_object(), true);
}

// The words of a text that have the shape of a tool name.
std::vector<std::string> ToolWords(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    while (!cur.empty() && cur.back() == '_') cur.pop_back();
    if (cur.find('_') != std::string::npos && cur.front() != '_') out.push_back(cur);
    cur.clear();
  };
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || c == '_') {
      cur += c;
    } else {
      flush();
    }
  }
  flush();
  return out;
}

TEST_F(McpServeTest, TheDoorsTextsNameOnlyToolsItServes) {
  const std::string port = "QUORVEL_RUNNER_URL=http://127.0.0.1:" + std::to_string(e2e::FreePort());
  const std::string asks = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n"
                           "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n";
  Session full = Serve(repo_, home_.path(), {port, "QVL_MCP_FULL=1"}, asks);
  Session medium = Serve(repo_, home_.path(), {port}, asks);
  ASSERT_EQ(full.replies.size(), 2u) << full.err;
  ASSERT_EQ(medium.replies.size(), 2u) << medium.err;
  std::set<std::string> served = {"find_tools", "call_tool"};
  for (const auto& t : full.replies[1]["result"]["tools"].as_array()) served.insert(t["name"].as_string());
  ASSERT_GT(served.size(), 10u);
  std::string texts = medium.replies[0]["result"]["instructions"].as_string() + "\n" +
                      full.replies[0]["result"]["instructions"].as_string();
  std::set<std::string> missing;
  for (const auto& t : medium.replies[1]["result"]["tools"].as_array()) {
    if (t["name"].as_string() != "find_tools" && t["name"].as_string() != "call_tool") continue;
    std::string desc = t["description"].as_string();
    // The names block lists each family once: "family: member, member".
    if (const size_t at = desc.find("Names:\n"); at != std::string::npos) {
      for (const std::string& line : base::Split(desc.substr(at + 7), "\n")) {
        const size_t colon = line.find(": ");
        if (colon == std::string::npos) {
          if (!line.empty() && !served.count(line)) missing.insert(line);
          continue;
        }
        for (const std::string& m : base::Split(line.substr(colon + 2), ", "))
          if (!served.count(line.substr(0, colon) + "_" + m)) missing.insert(line.substr(0, colon) + "_" + m);
      }
      desc = desc.substr(0, at);
    }
    texts += "\n" + desc + "\n" + base::Marshal(t["inputSchema"]);
  }
  for (const std::string& w : ToolWords(texts))
    if (!served.count(w)) missing.insert(w);
  EXPECT_TRUE(missing.empty()) << "named but not served: " << base::Join(std::vector<std::string>(missing.begin(), missing.end()), ", ");
}

TEST_F(McpServeTest, RunnerToolsReachTheRealRunner) {
  e2e::RunnerProcess runner({.home = home_.path(), .token = "e2e-token"});
  ASSERT_TRUE(runner.WaitHealthy());
  Session s = Serve(repo_, home_.path(), {"QUORVEL_RUNNER_URL=" + runner.Base(), "TERMINAL_TOKEN=e2e-token"},
                    Call(1, "terminals_list", "{}") + Call(2, "capacity_read", "{}"));
  EXPECT_EQ(s.code, 0) << s.err;
  ASSERT_EQ(s.replies.size(), 2u);
  for (const auto& r : s.replies) {
    ASSERT_TRUE(r.contains("result")) << base::Marshal(r);
    const std::string text = r["result"]["content"][0]["text"].as_string();
    EXPECT_FALSE(text.empty());
    // The token got through the guard: whatever the runner says, it is not a refusal of the token.
    EXPECT_FALSE(base::Contains(base::ToLower(text), "unauthorized")) << text;
    EXPECT_FALSE(base::Contains(text, "not answering")) << text;
  }
  // Both calls leave the process and run at once: the list is found by its id.
  const base::Json& list = s.replies[0]["id"].as_int() == 1 ? s.replies[0]["result"] : s.replies[1]["result"];
  if (list["isError"].as_bool()) {
    // A runner whose terminal listing is not built says so in its own words.
    EXPECT_TRUE(base::Contains(list["content"][0]["text"].as_string(), "not built into this runner"))
        << list["content"][0]["text"].as_string();
  } else {
    const std::string text = list["content"][0]["text"].as_string();
    EXPECT_TRUE(text == "no terminal sessions on this machine" ||
                base::HasSuffix(text, "\n\nterminals_tail with a sid says what is on the screen there."))
        << text;
  }

  // A wrong token is the runner's refusal, as a tool answer.
  Session bad = Serve(repo_, home_.path(), {"QUORVEL_RUNNER_URL=" + runner.Base(), "TERMINAL_TOKEN=wrong"},
                      Call(1, "terminals_list", "{}"));
  ASSERT_EQ(bad.replies.size(), 1u);
  EXPECT_TRUE(bad.replies[0]["result"]["isError"].as_bool());
}

TEST_F(McpServeTest, WorkOrdersAndParksLandInTheRepositoryAndTheJournal) {
  const std::string port = "QUORVEL_RUNNER_URL=http://127.0.0.1:" + std::to_string(e2e::FreePort());
  Session s = Serve(repo_, home_.path(), {port},
                    Call(1, "order_write", R"({"name":"links-shelf","items":[{"id":"door","ask":"write it","agent":"dev"},)"
                                           R"({"id":"check","ask":"test it","run":"make test"}]})") +
                        Call(2, "order_write", R"({"name":"../x","items":[{"id":"a","ask":"x","run":"true"}]})") +
                        Call(3, "session_park", R"({"next":"finish the door","file":true})") +
                        Call(4, "session_parked", "{}"));
  EXPECT_EQ(s.code, 0) << s.err;
  auto text = [&](int id) {
    for (const auto& r : s.replies) {
      if (r["id"].as_int() == id) return r["result"]["content"][0]["text"].as_string();
    }
    ADD_FAILURE() << "no reply " << id;
    return std::string();
  };
  EXPECT_TRUE(base::HasPrefix(text(1), "order \"links-shelf\" written to .quorvel/flows (2 items)\n")) << text(1);
  EXPECT_TRUE(base::Exists(repo_ + "/.quorvel/flows/links-shelf.flow.yaml"));
  EXPECT_TRUE(base::Exists(repo_ + "/.quorvel/flows/links-shelf.run.yaml"));
  EXPECT_TRUE(base::HasPrefix(text(2), "order name \"../x\"")) << text(2);
  auto snap = base::Unmarshal(text(3));
  ASSERT_TRUE(snap) << text(3);
  EXPECT_EQ((*snap)["file"].as_string(), ".quorvel/handoff/detached.md") << text(3);  // no commit yet: no branch
  EXPECT_TRUE(base::Exists(repo_ + "/.quorvel/handoff/detached.md"));
  auto parked = base::Unmarshal(text(4));
  ASSERT_TRUE(parked && parked->is_array()) << text(4);
  ASSERT_EQ(parked->size(), 1u);
  EXPECT_EQ((*parked)[0]["id"], (*snap)["id"]);
  EXPECT_EQ((*parked)[0]["here"].as_bool(), true);
  EXPECT_EQ((*parked)[0]["next"].as_string(), "finish the door");
}

TEST_F(McpServeTest, TerminalToolsReadARealShellTab) {
  const std::string workspaces = home_.path() + "/ws";
  ASSERT_TRUE(base::MkdirAll(workspaces + "/w1", 0755));
  e2e::RunnerProcess runner({.home = home_.path(),
                             .token = "e2e-token",
                             .env = {"WORKSPACES_DIR=" + workspaces, "SHELL=/bin/sh", "QVL_WIPGUARD=0",
                                     "RUNNER_SELF_SWAP=off"}});
  ASSERT_TRUE(runner.WaitHealthy());
  auto post = [&](const std::string& path, const std::string& body) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = runner.Base() + path;
    req.timeout = std::chrono::seconds(10);
    req.header.Set("Authorization", "Bearer e2e-token");
    req.header.Set("Content-Type", "application/json");
    req.body = body;
    auto resp = net::Client().Do(Context::Background(), req);
    EXPECT_TRUE(resp);
    return resp ? *resp : net::ClientResponse{};
  };
  // A real shell tab, and something typed into it.
  net::ClientResponse opened = post("/workspaces/w1/terms", R"({"cmd":"shell"})");
  ASSERT_EQ(opened.status, 201) << opened.body;
  const std::string sid = base::Unmarshal(opened.body).value_or(base::Json())["sid"].as_string();
  ASSERT_FALSE(sid.empty());
  ASSERT_EQ(post("/workspaces/w1/terms/" + sid + "/input", R"({"input":"echo mcp$((40+2))\r"})").status, 200);

  const std::vector<std::string> env = {"QUORVEL_RUNNER_URL=" + runner.Base(), "TERMINAL_TOKEN=e2e-token"};
  std::string text;
  bool is_error = false;
  for (int attempt = 0; attempt < 40; ++attempt) {
    Session s = Serve(repo_, home_.path(), env, Call(1, "terminals_tail", R"({"sid":")" + sid.substr(0, 8) + R"("})"));
    ASSERT_EQ(s.replies.size(), 1u) << s.err;
    text = s.replies[0]["result"]["content"][0]["text"].as_string();
    is_error = s.replies[0]["result"]["isError"].as_bool();
    if (is_error || base::Contains(text, "mcp42")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (is_error) {
    // A runner whose screen tail is not built yet answers in its own words,
    // as a tool answer rather than a protocol error.
    EXPECT_EQ(text, "GET /terms/{sid}/tail is not built into this runner yet");
  } else {
    EXPECT_TRUE(base::Contains(text, "mcp42")) << text;
    // A token typed into the tab reaches the agent neither through the
    // list's doing column nor through the screen's tail.
    ASSERT_EQ(post("/workspaces/w1/terms/" + sid + "/input",
                   R"({"input":"export GH_TOKEN=ghp_0123456789abcdefABCDEF0123456789abcd; echo tok$((1+1))\r"})")
                  .status,
              200);
    std::string seen;
    for (int attempt = 0; attempt < 40; ++attempt) {
      Session s = Serve(repo_, home_.path(), env,
                        Call(1, "terminals_tail", R"({"sid":")" + sid.substr(0, 8) + R"("})") +
                            Call(2, "terminals_list", "{}"));
      ASSERT_EQ(s.replies.size(), 2u) << s.err;
      seen = s.replies[0]["result"]["content"][0]["text"].as_string() + "\n" +
             s.replies[1]["result"]["content"][0]["text"].as_string();
      if (base::Contains(seen, "tok2")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_TRUE(base::Contains(seen, "tok2")) << seen;
    EXPECT_FALSE(base::Contains(seen, "0123456789abcdef")) << seen;
    EXPECT_FALSE(base::Contains(seen, "\x1b")) << seen;
  }
}

}  // namespace
}  // namespace qvl
