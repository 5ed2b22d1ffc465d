/*
 * Starts real bridges on loopback and talks to them over HTTP as an agent program does, while the
 * test's own thread plays the window. The fixture's callback gathers the event lines under a
 * mutex, and waitLine blocks until a given one has come. A relayed tool call does not return until
 * it is resolved, times out or the bridge closes, so calls that need an answer run in std::async
 * and the test resolves them from outside. The name and count rules and the agents' arguments are
 * checked without the fixture.
 */
#include "runner/internal/workspaces/clichat/clichat.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/client.hpp"

namespace qvl::clichat {
namespace {

using base::Json;
using namespace std::chrono_literals;

// Sets names alone, so each tool has an empty description and a null schema.
std::vector<ToolDef> defs(std::initializer_list<const char*> names) {
  std::vector<ToolDef> out;
  for (const char* n : names) out.push_back(ToolDef{.Name = n});
  return out;
}

TEST(Validate, RefusesWithTheSentences) {
  std::vector<ToolDef> many;
  // The names t0 to t64 are valid and distinct, so only the count, 65, can be what is refused.
  for (int i = 0; i < 65; ++i) many.push_back(ToolDef{.Name = "t" + std::to_string(i)});
  struct Case {
    std::vector<ToolDef> defs;
    std::string want;
  } cases[] = {
      {many, "clientTools: at most 64 tools per turn"},
      {defs({"Pick"}), R"(clientTools: "Pick" is not a tool name (lowercase letters, digits and _))"},
      {defs({"9lives"}), R"(clientTools: "9lives" is not a tool name (lowercase letters, digits and _))"},
      {defs({""}), R"(clientTools: "" is not a tool name (lowercase letters, digits and _))"},
      {{ToolDef{.Name = "a" + std::string(64, 'b')}},
       "clientTools: \"a" + std::string(64, 'b') + "\" is not a tool name (lowercase letters, digits and _)"},
      {defs({"pick", "open_file", "pick"}), R"(clientTools: "pick" offered twice)"},
  };
  // The long name among the cases is "a" and 64 letters b, 65 characters, one more than the
  // pattern's 1 + 63. ASSERT_FALSE stops the test before error() is read from a result that holds
  // none.
  for (const auto& c : cases) {
    auto r = Validate(c.defs);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_TRUE(Validate(defs({"pick", "a", "x_9"})));
  // Without the last one 64 tools remain, the largest list accepted.
  many.pop_back();
  EXPECT_TRUE(Validate(many));
}

// Holds one bridge and the lines it emitted. The bridge appends to lines while the test thread
// reads them, so both sides take mu.
struct BridgeTest : ::testing::Test {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::shared_ptr<Bridge> bridge;

  // A failed start leaves bridge null, which TearDown allows for.
  void start(std::vector<ToolDef> tools) {
    auto b = Start(std::move(tools), [this](std::string line) {
      std::lock_guard l(mu);
      lines.push_back(std::move(line));
      cv.notify_all();
    });
    ASSERT_TRUE(b) << b.error().Message();
    bridge = *b;
  }
  // Closes the bridge even when a failed assertion ended the test early, as the callback points
  // into this fixture. After a test that closed it already, this is a second Close, which the
  // bridge must bear.
  void TearDown() override {
    if (bridge) bridge->Close();
  }
  // A request as the agent program sends it, with the bridge's key; the
  // fields in `header` replace its own (an empty value removes one).
  net::ClientResponse post(std::string body, std::string url = "", std::string method = "POST",
                           std::vector<std::pair<std::string, std::string>> header = {}) {
    net::Client c;
    net::ClientRequest req;
    req.method = method;
    req.url = url.empty() ? bridge->URL() : url;
    req.body = std::move(body);
    // The key goes in first so that the loop below can replace or remove it: {"Authorization", ""}
    // sends a request with no key at all.
    req.header.Set("Authorization", "Bearer " + bridge->Key());
    for (const auto& [k, v] : header) {
      if (v.empty()) {
        req.header.Del(k);
      } else {
        req.header.Set(k, v);
      }
    }
    // Shorter than the bridge's default wait of 10 minutes, so a call that nobody answers fails
    // the test after a minute.
    req.timeout = 60s;
    auto got = c.Do(Context::Background(), req);
    // An EXPECT, since ASSERT works only in functions that return void; the line below then gives
    // an empty response.
    EXPECT_TRUE(got) << (got ? "" : got.error().Message());
    return got ? *got : net::ClientResponse{};
  }
  // For requests that carry an id. JSON-RPC errors and failed tools come with status 200 too, so
  // callers look for them in the object returned.
  Json rpc(std::string body) {
    auto got = post(std::move(body));
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.header.Get("content-type"), "application/json");
    auto j = base::Unmarshal(got.body);
    EXPECT_TRUE(j) << got.body;
    return j ? *j : Json();
  }
  // Counts from 1 over the whole test, not from the last wait. The condition is checked before
  // sleeping, so a line that came earlier is not missed.
  std::string waitLine(size_t n) {
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, 30s, [&] { return lines.size() >= n; }));
    return lines.size() >= n ? lines[n - 1] : "";
  }
};

TEST_F(BridgeTest, AnswersOnlyItsOwnCallerOnLoopback) {
  start(defs({"pick"}));
  const std::string url = bridge->URL();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  ASSERT_TRUE(url.ends_with("/mcp"));
  EXPECT_EQ(bridge->Key().size(), 32u);
  EXPECT_EQ(bridge->Key().find_first_not_of("0123456789abcdef"), std::string::npos) << bridge->Key();
  EXPECT_EQ(url.find(bridge->Key()), std::string::npos) << "the key is in the address";
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string port = url.substr(17, url.find('/', 17) - 17);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> header;
    int status;
  };
  // Each case changes one header of a request that is otherwise accepted, so the status tells what
  // that header alone does.
  const std::vector<Case> cases = {
      {"its own caller", {}, 200},
      {"a caller with localhost as host", {{"Host", "localhost:" + port}}, 200},
      {"no key", {{"Authorization", ""}}, 403},
      {"another key", {{"Authorization", "Bearer " + std::string(32, '0')}}, 403},
      {"the key in another scheme", {{"Authorization", "Basic " + bridge->Key()}}, 403},
      {"a name that resolves here", {{"Host", "evil.example"}}, 403},
      {"a name with this port", {{"Host", "evil.example:" + port}}, 403},
      {"a foreign page", {{"Origin", "http://evil.example"}}, 403},
      {"a page on another local port", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"a page of the bridge itself", {{"Origin", "http://127.0.0.1:" + port}}, 200},
  };
  for (const auto& c : cases) EXPECT_EQ(post(ping, "", "POST", c.header).status, c.status) << c.name;
  const std::string root = url.substr(0, url.find('/', 7));
  // The right key is still in the header here; a wrong path is refused all the same, and the key
  // is no substitute for the random part of the path.
  EXPECT_EQ(post(ping, root + "/" + bridge->Key() + "/mcp").status, 404);
  auto get = post("", "", "GET");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.header.Get("Allow"), "POST");
  EXPECT_EQ(get.body, "");
  std::lock_guard l(mu);
  EXPECT_TRUE(lines.empty());
}

TEST_F(BridgeTest, AnswersTheProtocolAndRefusesWhatItCannotRead) {
  start({ToolDef{.Name = "pick", .Description = "choose a file"},
         ToolDef{.Name = "ask", .Parameters = Json{{"type", "object"}, {"required", Json::array({"q"})}}}});
  // The id comes back in the type it was sent in, a string here and a number below.
  EXPECT_EQ(base::Marshal(rpc(R"({"jsonrpc":"2.0","id":"a","method":"ping"})")),
            R"({"jsonrpc":"2.0","id":"a","result":{}})");
  // The client's protocol version is echoed; a request that names none gets 2025-03-26, as the
  // next check shows.
  EXPECT_EQ(base::Marshal(rpc(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})")),
            R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"qor","version":"1"}}})");
  EXPECT_EQ(rpc(R"({"jsonrpc":"2.0","id":2,"method":"initialize"})")["result"]["protocolVersion"], "2025-03-26");
  // A tool without a schema is listed with {"type":"object"}, while a given one passes through as
  // it is.
  EXPECT_EQ(base::Marshal(rpc(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})")["result"]),
            R"({"tools":[{"name":"pick","description":"choose a file","inputSchema":{"type":"object"}},)"
            R"({"name":"ask","description":"","inputSchema":{"type":"object","required":["q"]}}]})");
  // A call without a name is a JSON-RPC error, but an unknown tool is a normal result with isError
  // set, as the next check shows.
  EXPECT_EQ(base::Marshal(rpc(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{}})")["error"]),
            R"({"code":-32602,"message":"tools/call needs a name"})");
  EXPECT_EQ(base::Marshal(rpc(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"rm"}})")["result"]),
            R"({"content":[{"type":"text","text":"rm: this tool is not offered on this turn"}],"isError":true})");
  EXPECT_EQ(base::Marshal(rpc(R"({"jsonrpc":"2.0","id":6,"method":"resources/list"})")["error"]),
            R"({"code":-32601,"message":"this server does not know resources/list"})");
  // With no id this is a notification, answered by 202 and no body, so post is used and not rpc,
  // which expects 200 and JSON.
  auto note = post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "");
  EXPECT_EQ(post(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])").status, 400);
  EXPECT_EQ(post("not json").status, 400);
  // One byte over the limit: 4 << 20 is 4194304, and this body has 4194305.
  EXPECT_EQ(post(std::string(kMaxBody + 1, ' ')).status, 400);
  std::lock_guard l(mu);
  EXPECT_TRUE(lines.empty());  // nothing was relayed
}

TEST_F(BridgeTest, RelaysCallsAndHandsBackTheWindowsAnswer) {
  start(defs({"pick"}));
  Registry reg;
  reg.Put("run-1", bridge);
  // The request blocks until its answer is posted, so it needs a thread of its own.
  auto first = std::async(std::launch::async, [&] {
    return rpc(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"pick","arguments":{"glob":"*.go"}}})");
  });
  EXPECT_EQ(waitLine(1), R"({"type":"qvl_client_tool","callId":"qor-1","name":"pick","args":{"glob":"*.go"}})");
  // An answer with the wrong call or run must leave the waiting call alone; the right one still
  // reaches it below.
  auto wrong = reg.Resolve("run-1", "qor-9", "x", false);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "no such call is waiting on this run");
  auto other = reg.Resolve("run-2", "qor-1", "x", false);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "no QOR tools are served on this run");
  ASSERT_TRUE(reg.Resolve("run-1", "qor-1", "main.go", false));
  // Read only after Resolve, since get() blocks until the response is there.
  EXPECT_EQ(base::Marshal(first.get()),
            R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"main.go"}],"isError":false}})");
  EXPECT_FALSE(bridge->Resolve("qor-1", "again", false));  // one answer per call

  auto second = std::async(std::launch::async,
                           [&] { return rpc(R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"pick"}})"); });
  // The number goes on within the bridge, and a call without arguments gives a line without args.
  EXPECT_EQ(waitLine(2), R"({"type":"qvl_client_tool","callId":"qor-2","name":"pick"})");
  ASSERT_TRUE(reg.Resolve("run-1", "qor-2", "it broke", true));
  EXPECT_EQ(second.get()["result"]["isError"], true);
}

TEST_F(BridgeTest, ASilentWindowTimesOutAndTheEndOfTheTurnAnswersEveryCall) {
  start(defs({"pick"}));
  // Short enough that the call ends by itself, so it can run on the test's own thread.
  bridge->Wait = 300ms;
  auto got = rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"pick"}})");
  EXPECT_EQ(base::Marshal(got["result"]),
            R"x({"content":[{"type":"text","text":"pick: the Quorvel window did not answer (closed, or the stream was lost)"}],"isError":true})x");
  // The call that timed out no longer waits, so a late answer finds nobody.
  EXPECT_FALSE(bridge->Resolve("qor-1", "late", false));

  // Longer than the client's 60 s, so that only Close can give the second call its answer.
  bridge->Wait = std::chrono::minutes(10);
  auto waiting = std::async(std::launch::async,
                            [&] { return rpc(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"pick"}})"); });
  (void)waitLine(2);
  // Comes after the second line was seen: that proves the call had reached the bridge before it
  // closes.
  bridge->Close();
  EXPECT_EQ(waiting.get()["result"]["content"][0]["text"], std::string(kTurnEnded));
}

// The agent programs get the address in their arguments and the key only
// where no other user of the machine can read it: a private file for
// Claude Code, the environment for Codex.
TEST(BridgeArgs, CarryTheAddressInArgumentsAndTheKeyOutsideThem) {
  auto b = Start(defs({"pick"}), [](std::string) {});
  ASSERT_TRUE(b);
  const std::string url = (*b)->URL();
  const std::string key = (*b)->Key();
  auto claude = (*b)->ClaudeArgs();
  ASSERT_EQ(claude.size(), 4u);
  EXPECT_EQ(claude[0], "--mcp-config");
  EXPECT_EQ(claude[1], (*b)->ClaudeConfig());
  EXPECT_EQ(claude[2], "--allowedTools");
  EXPECT_EQ(claude[3], "mcp__qor");
  const std::string file = (*b)->ClaudeConfig();
  // lstat does not follow links, so a link in place of the file would fail the S_ISREG check.
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(base::Dir(file).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(base::ReadFile(file).value_or(""),
            R"({"mcpServers":{"qor":{"type":"http","url":")" + url + R"(","headers":{"Authorization":"Bearer )" + key +
                R"("}}}})");
  // The tool time-out is the default wait of 600 s plus 30 s, so the bridge's own time-out answer
  // comes before Codex gives up.
  EXPECT_EQ((*b)->CodexArgs(), (std::vector<std::string>{"-c", "mcp_servers.qor.url=\"" + url + "\"", "-c",
                                                         "mcp_servers.qor.bearer_token_env_var=\"QVL_QOR_BRIDGE_KEY\"",
                                                         "-c", "mcp_servers.qor.tool_timeout_sec=630", "-c",
                                                         "mcp_servers.qor.startup_timeout_sec=30"}));
  EXPECT_EQ((*b)->CodexEnv(), std::vector<std::string>{"QVL_QOR_BRIDGE_KEY=" + key});
  for (const auto& a : claude) EXPECT_EQ(a.find(key), std::string::npos) << a;
  for (const auto& a : (*b)->CodexArgs()) EXPECT_EQ(a.find(key), std::string::npos) << a;
  (*b)->Close();
  // The key must not stay on disk after the run, so both the file and its folder go.
  EXPECT_FALSE(base::Exists(file));
  EXPECT_FALSE(base::Exists(base::Dir(file)));
}

}  // namespace
}  // namespace qvl::clichat
