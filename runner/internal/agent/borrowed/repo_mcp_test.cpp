/*
 * Checks the parser on literal text, then the whole exchange against a real child process, the
 * fake server whose built path `Server` puts into the file. Each fixture test gets its own
 * temporary folder, writes `.mcp.json` there when it needs one and passes the folder's path to the
 * functions under test. Error messages are compared word for word, so a change of wording in the
 * implementation has to be made here too.
 */
#include "runner/internal/agent/borrowed/repo_mcp.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::borrowed {
namespace {

struct RepoMCP : ::testing::Test {
  testutil::TempDir repo{"repo-mcp-"};
  // A failed assertion in this helper ends the helper alone; the test that called it runs on.
  void McpJson(const std::string& text) { ASSERT_TRUE(base::WriteFileAtomic(repo.sub(".mcp.json"), text)); }
  static std::string Server(int n, const std::string& mode = "") {
    // Builds the argument array as text: `Server(4)` gives `["4"]`, and `Server(1, "hang")` gives
    // `["1", "hang"]`.
    std::string args = "[\"" + std::to_string(n) + "\"" + (mode.empty() ? "" : ", \"" + mode + "\"") + "]";
    return R"({"command":")" + base::BuiltPath("QVL_FAKE_MCP") + R"(","args":)" + args + "}";
  }
};

TEST(ParseMCPServerList, KindsAndOrder) {
  // "both" shows that a command wins over a url, and "HTTP" that the type ignores case. "none",
  // "bad" and "empty" have neither a usable command nor a sign of http, so three of six entries
  // remain.
  auto got = ParseMCPServerList(
      R"({"mcpServers":{"web":{"type":"HTTP"},"both":{"command":"x","url":"https://a"},"none":{"args":["a"]},)"
      R"("u":{"url":"https://b"},"bad":5,"empty":{"command":""}}})");
  EXPECT_EQ(got, (std::vector<MCPServerInfo>{{"both", "stdio", true}, {"u", "http", false}, {"web", "http", false}}));
  EXPECT_EQ(base::Marshal(ToJSON(got[0])), R"({"name":"both","kind":"stdio","callable":true})");
  for (const char* bad : {"", "not json", "[]", R"({"mcpServers":[]})", R"({"other":{}})"}) {
    EXPECT_TRUE(ParseMCPServerList(bad).empty()) << bad;
  }
}

TEST_F(RepoMCP, ListsToolsAndCallsOnce) {
  McpJson(R"({"mcpServers":{"fake":)" + Server(4) + R"(,"door":{"type":"http"}}})");
  // The http entry is counted although it cannot be called.
  EXPECT_EQ(ListMCPServers(repo.path()).size(), 2u);
  auto tools = MCPServerTools(Context::Background(), repo.path(), "fake");
  ASSERT_TRUE(tools) << tools.error().Message();
  ASSERT_EQ(tools->size(), 4u);
  EXPECT_EQ(base::Marshal(ToJSON((*tools)[0])), R"({"name":"t0","description":"tool 0","readOnly":true})");
  EXPECT_FALSE((*tools)[1].ReadOnly);

  auto called = MCPCallOnce(Context::Background(), repo.path(), "fake", "t0", R"({"q":1})");
  ASSERT_TRUE(called) << called.error().Message();
  // The fake answers with two text items, the tool's name and its arguments; they arrive joined by
  // a line feed.
  EXPECT_EQ(*called, "called t0\n{\"q\":1}");
  // No arguments: the tool gets an empty object.
  called = MCPCallOnce(Context::Background(), repo.path(), "fake", "t0", "");
  ASSERT_TRUE(called);
  EXPECT_EQ(*called, "called t0\n{}");

  struct Case {
    std::string server, tool, args, message;
  };
  // Each row fails at a different point: the tool is not in the listing, the tool itself reports
  // an error, the server is http, the name is unknown. In the second row the tool's own text
  // becomes the error message.
  const std::vector<Case> cases = {
      {"fake", "t9", "", "the server fake has no tool called t9"},
      {"fake", "t2", "", "no such file"},
      {"door", "t0", "", "the server door is an http door, which this version cannot call yet"},
      {"nope", "t0", "", "no server called nope in .mcp.json"},
  };
  for (const auto& c : cases) {
    auto r = MCPCallOnce(Context::Background(), repo.path(), c.server, c.tool, c.args);
    ASSERT_FALSE(r) << c.server << "/" << c.tool;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  auto bad = MCPCallOnce(Context::Background(), repo.path(), "fake", "t0", "{oops");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::HasPrefix(bad.error().Message(), "arguments are not JSON: ")) << bad.error().Message();
  auto door = MCPServerTools(Context::Background(), repo.path(), "door");
  ASSERT_FALSE(door);
  EXPECT_EQ(door.error().Message(), "the server door is an http door, which this version cannot call yet");
}

TEST_F(RepoMCP, AMissingFileListsNothingAndStartsNothing) {
  EXPECT_TRUE(ListMCPServers(repo.path()).empty());
  auto r = MCPServerTools(Context::Background(), repo.path(), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no server called x in .mcp.json");
}

TEST_F(RepoMCP, ACallThatOutlivesItsLimitEndsTheServer) {
  McpJson(R"({"mcpServers":{"slow":)" + Server(1, "hang") + "}}");
  // The 300 ms cover the start and the listing as well as the call, which this server leaves
  // unanswered. Without this context the test would have to sit out the call's own, much longer
  // limit.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto r = MCPCallOnce(ctx, repo.path(), "slow", "t0", "");
  cancel();
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace qvl::borrowed
