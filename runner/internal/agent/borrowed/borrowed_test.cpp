#include "runner/internal/agent/borrowed/borrowed.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>

#include "platform/base/files.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::borrowed {
namespace {

TEST(ParseMCPServers, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus", LLVMFuzzerTestOneInput); }

using base::Json;

class BorrowedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("TERMINAL_TOKEN", "runner-secret");
    env_.Set("ANTHROPIC_API_KEY", "sk-ant-secret");
    env_.Set("FROM_SHELL", "shell-value");
    env_.Set("BLANK_ONE", "  ");
  }
  void McpJson(const std::string& text) { ASSERT_TRUE(base::WriteFileAtomic(repo_.sub(".mcp.json"), text, 0644)); }
  // An entry that runs the fake server with `n` tools.
  static std::string Server(int n, const std::string& mode = "", const std::string& extra = "") {
    std::string args = "[\"" + std::to_string(n) + "\"" + (mode.empty() ? "" : ", \"" + mode + "\"") + "]";
    return R"({"command":")" + base::BuiltPath("QVL_FAKE_MCP") + R"(","args":)" + args + extra + "}";
  }
  Borrowed Start(bool allow) {
    return MCPTools(Context::Background(), repo_.path(), [&, allow](const Spec& s) {
      asked_.push_back(s.Name);
      return allow;
    }, Allowances(home_.sub("allowed.json")));
  }

  testutil::TempDir repo_{"borrowed-repo-"};
  testutil::TempDir home_{"borrowed-home-"};
  testutil::ScopedEnv env_;
  std::vector<std::string> asked_;
};

TEST_F(BorrowedTest, NothingStartsWithoutTheAllowance) {
  McpJson(R"({"mcpServers":{"a":)" + Server(2) + "}}");
  auto refused = Start(false);
  EXPECT_TRUE(refused.tools.empty());
  ASSERT_EQ(refused.notes.size(), 1u);
  EXPECT_TRUE(refused.notes[0].starts_with("mcp a: not started: `")) << refused.notes[0];
  auto none = MCPTools(Context::Background(), repo_.path(), nullptr, Allowances(home_.sub("allowed.json")));
  EXPECT_TRUE(none.tools.empty());

  auto allowed = Start(true);
  ASSERT_EQ(allowed.tools.size(), 2u);
  CloseMCP(allowed.tools);
  asked_.clear();
  auto again = Start(false);  // remembered: not asked again
  EXPECT_TRUE(asked_.empty());
  EXPECT_EQ(again.tools.size(), 2u);
  CloseMCP(again.tools);

  // Another command line in the same file is another question.
  McpJson(R"({"mcpServers":{"a":)" + Server(3) + "}}");
  auto changed = Start(false);
  EXPECT_EQ(asked_, std::vector<std::string>{"a"});
  EXPECT_TRUE(changed.tools.empty());
}

TEST(Allowances, AFileThatDoesNotReadIsNotReplacedByOneAllowance) {
  testutil::TempDir home("borrowed-allow-");
  const std::string path = home.sub("allowed.json");
  const Spec mine{.Name = "a", .Command = "srv", .Args = {"--x"}, .Env = {}, .CredentialRefs = {}, .URL = ""};
  const Spec theirs{.Name = "b", .Command = "other", .Args = {}, .Env = {}, .CredentialRefs = {}, .URL = ""};
  // What was allowed in another working copy, then the same file damaged.
  ASSERT_TRUE(Allowances(path).Remember("/elsewhere", theirs));
  const std::string kept = *base::ReadFile(path);
  ASSERT_TRUE(Allowances(path).Allowed("/elsewhere", theirs));
  for (const std::string& text : {kept.substr(0, kept.size() - 3), std::string("[") + kept + "]",
                                  kept.substr(0, kept.size() - 2) + ", \"pad\": \"" + std::string(1 << 20, 'p') + "\"}\n"}) {
    ASSERT_TRUE(base::WriteFileAtomic(path, text, 0600));
    EXPECT_FALSE(Allowances(path).Remember("/repo", mine)) << text.substr(0, 40);
    EXPECT_EQ(base::ReadFile(path).value_or(""), text) << "the allowances of other working copies were dropped";
  }
  // A missing or blank file is a fresh start.
  for (const std::string& text : {std::string(), std::string(" \n")}) {
    ASSERT_TRUE(base::WriteFileAtomic(path, text, 0600));
    ASSERT_TRUE(Allowances(path).Remember("/repo", mine));
    EXPECT_TRUE(Allowances(path).Allowed("/repo", mine));
  }
  ASSERT_TRUE(base::Remove(path));
  ASSERT_TRUE(Allowances(path).Remember("/repo", mine));
  EXPECT_TRUE(Allowances(path).Allowed("/repo", mine));
  EXPECT_FALSE(Allowances(path).Allowed("/repo", theirs));
}

TEST_F(BorrowedTest, ToolsComeInServerNameOrderAndCallThrough) {
  McpJson(R"({"mcpServers":{"b":)" + Server(2) + R"(,"a":)" + Server(4, "strid") + "}}");
  auto got = Start(true);
  ASSERT_EQ(got.notes, std::vector<std::string>{});
  std::vector<std::string> names;
  for (const auto& t : got.tools) names.push_back(t.def.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"mcp__a__t0", "mcp__a__t1", "mcp__a__t2", "mcp__a__t3", "mcp__b__t0",
                                             "mcp__b__t1"}));
  EXPECT_FALSE(got.tools[0].Effect());
  EXPECT_TRUE(got.tools[1].Effect());
  EXPECT_EQ(got.tools[1].def.Parameters, (Json{{"type", "object"}}));
  EXPECT_EQ(ServerNames(got.tools), "a, b");
  EXPECT_EQ(BorrowedLine(got.tools, term::Palette{}),
            "· 6 tools borrowed from a, b · ~" + std::to_string(BorrowedCost(got.tools)) +
                " tokens in every request (--no-mcp turns it off)\n");

  auto ok = got.tools[0].Call(Context::Background(), R"({"path":"x"})");  // answered under a string id
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "called t0\n{\"path\":\"x\"}");
  auto empty_args = got.tools[4].Call(Context::Background(), "");
  ASSERT_TRUE(empty_args);
  EXPECT_EQ(*empty_args, "called t0\n{}");
  auto failed = got.tools[2].Call(Context::Background(), "{}");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no such file");
  auto image = got.tools[3].Call(Context::Background(), "{}");
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, R"({"content":[{"type":"image","data":"AAAA"}]})");
  auto bad = got.tools[0].Call(Context::Background(), "{nope");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("arguments are not JSON: "));
  EXPECT_TRUE(got.tools[0].Call(Context::Background(), "{}"));  // the server is still up

  gate::Action a = got.tools[1].Plan(R"({"q": 1})");
  EXPECT_EQ(a.Kind, "run");
  EXPECT_EQ(a.Command, "mcp__a__t1");
  EXPECT_EQ(a.Borrowed, "mcp__a__t1");
  EXPECT_EQ(a.Preview, R"(a tool of the a server, with {"q": 1})");
  auto state = StateOf(repo_.path(), got.tools);
  EXPECT_EQ(state.configured, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(state.started.size(), 2u);
  CloseMCP(got.tools);
  auto closed = got.tools[0].Call(Context::Background(), "{}");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "mcp a is not running");
}

TEST_F(BorrowedTest, AnErrorAnswerStopsTheServer) {
  McpJson(R"({"mcpServers":{"e":)" + Server(1, "errors") + "}}");
  auto got = Start(true);
  ASSERT_EQ(got.tools.size(), 1u);
  auto r = got.tools[0].Call(Context::Background(), "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mcp e: the tool broke");
  EXPECT_EQ(got.tools[0].Call(Context::Background(), "{}").error().Message(), "mcp e is not running");
}

TEST_F(BorrowedTest, ASlowToolIsCutOffAndTheServerStopped) {
  McpJson(R"({"mcpServers":{"h":)" + Server(1, "hang") + "}}");
  auto got = Start(true);
  ASSERT_EQ(got.tools.size(), 1u);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto r = got.tools[0].Call(ctx, "{}");
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mcp h did not answer tools/call in time");
}

// A server that stops reading its input holds a large request in the pipe;
// the call still ends in its time and stops the server, and closing the
// conversation does not wait on it.
TEST_F(BorrowedTest, AServerThatStopsReadingIsCutOffInTime) {
  const std::string pid_file = home_.sub("deaf.pid");
  env_.Set("FAKE_MCP_PID", pid_file);
  McpJson(R"({"mcpServers":{"d":)" + Server(1, "deaf") + "}}");
  auto got = Start(true);
  ASSERT_EQ(got.tools.size(), 1u);
  auto call = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
    // Far more than the pipe holds, so the request itself waits on the server.
    auto r = got.tools[0].Call(ctx, base::Marshal(Json{{"text", std::string(4 << 20, 'x')}}));
    cancel();
    return r;
  });
  const bool ended = call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) {
    // Lets the stuck write fail, so the test ends.
    auto pid = base::ReadFile(pid_file);
    if (pid) (void)::kill(static_cast<pid_t>(std::stol(*pid)), SIGKILL);
  }
  auto r = call.get();
  EXPECT_TRUE(ended) << "the call waited on a server that reads nothing";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mcp d did not answer tools/call in time");
  EXPECT_EQ(got.tools[0].Call(Context::Background(), "{}").error().Message(), "mcp d is not running");
  CloseMCP(got.tools);
}

TEST_F(BorrowedTest, TheEnvironmentCarriesNoCredentialUnlessAllowed) {
  std::string rec = home_.sub("env.txt");
  McpJson(R"({"mcpServers":{"s":)" +
          Server(1, "", R"(,"env":{"FAKE_MCP_RECORD":")" + rec +
                            R"(","FROM_FILE":" ${FROM_SHELL} ","LITERAL":"x${FROM_SHELL}","GONE":"${BLANK_ONE}",)"
                            R"("PASSED_KEY":"${ANTHROPIC_API_KEY}"})") +
          "}}");
  auto found = ReadMCPServers(repo_.path());
  ASSERT_EQ(found.specs.size(), 1u);
  EXPECT_EQ(found.notes, std::vector<std::string>{"mcp s: BLANK_ONE is empty in this shell, so the server starts without it"});
  EXPECT_TRUE(found.specs[0].Shown().ends_with("(it would receive ANTHROPIC_API_KEY)")) << found.specs[0].Shown();
  auto got = Start(true);
  ASSERT_EQ(got.tools.size(), 1u);
  auto seen = base::ReadFile(rec);
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen,
            "TERMINAL_TOKEN=<unset>\nANTHROPIC_API_KEY=<unset>\nFROM_FILE=shell-value\nPASSED_KEY=sk-ant-secret\n"
            "LITERAL=x${FROM_SHELL}\n");
  CloseMCP(got.tools);
}

TEST_F(BorrowedTest, TheFileIsReadWithNotes) {
  McpJson(R"({"mcpServers":{"web":{"url":"http://x"},"caps":{"type":"HTTP"},"none":{},"bad":[1],)"
          R"("both":{"command":"true","url":"http://y"}}})");
  auto f = ReadMCPServers(repo_.path());
  ASSERT_EQ(f.specs.size(), 1u);
  EXPECT_EQ(f.specs[0].Name, "both");
  ASSERT_EQ(f.notes.size(), 4u);
  EXPECT_TRUE(f.notes[0].starts_with("mcp bad: entry could not be read (")) << f.notes[0];
  EXPECT_EQ(f.notes[1], "mcp caps: an http door, which this version does not connect to yet (`qvl mcp doctor` does "
                        "speak to it)");
  EXPECT_EQ(f.notes[2], "mcp none: no command to run");
  EXPECT_TRUE(f.notes[3].starts_with("mcp web: an http door"));

  McpJson("{not json");
  auto broken = ReadMCPServers(repo_.path());
  ASSERT_EQ(broken.notes.size(), 1u);
  EXPECT_TRUE(broken.notes[0].starts_with(".mcp.json could not be read as JSON ("));
  EXPECT_TRUE(broken.notes[0].ends_with(") — no borrowed tools this session"));
  ASSERT_TRUE(base::RemoveAll(repo_.sub(".mcp.json")));
  auto missing = ReadMCPServers(repo_.path());
  EXPECT_TRUE(missing.specs.empty() && missing.notes.empty());
}

// The repository decides how big its .mcp.json is: one past the cap is
// refused by its size before any of it is read. A sparse file costs the
// disk nothing, yet read whole it would not fit in memory.
TEST_F(BorrowedTest, AFileOverTheCapIsRefusedUnread) {
  const std::string path = repo_.sub(".mcp.json");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const int sized = ::ftruncate(fd, off_t{1} << 41);
  ::close(fd);
  ASSERT_EQ(sized, 0);
  auto found = ReadMCPServers(repo_.path());
  EXPECT_TRUE(found.specs.empty());
  EXPECT_EQ(found.notes, std::vector<std::string>{
                             ".mcp.json is larger than 1048576 bytes, so it was not read — no borrowed tools this session"});
  EXPECT_TRUE(StateOf(repo_.path(), {}).configured.empty());
}

TEST(McpFile, AWrongKindOfValueNamesItsKeyInTheFile) {
  struct Case {
    const char* entry;
    const char* note;
  };
  const Case cases[] = {
      {R"({"command":1})", "mcp fake: entry could not be read (.mcp.json: mcpServers.fake.command holds a number "
                           "where text belongs)"},
      {R"({"command":"x","args":"-v"})", "mcp fake: entry could not be read (.mcp.json: mcpServers.fake.args holds "
                                         "text where a list of texts belongs)"},
      {R"({"command":"x","args":["a",2]})", "mcp fake: entry could not be read (.mcp.json: mcpServers.fake.args holds "
                                            "a number among its values, where text belongs)"},
      {R"({"command":"x","env":{"A":true}})", "mcp fake: entry could not be read (.mcp.json: mcpServers.fake.env holds "
                                              "true or false among its values, where text belongs)"},
      {R"("python3 x.py")", "mcp fake: entry could not be read (.mcp.json: mcpServers.fake holds text where an object "
                            "belongs)"},
  };
  for (const auto& c : cases) {
    auto f = ParseMCPServers(std::string(R"({"mcpServers":{"fake":)") + c.entry + "}}");
    EXPECT_TRUE(f.specs.empty()) << c.entry;
    ASSERT_EQ(f.notes.size(), 1u) << c.entry;
    EXPECT_EQ(f.notes[0], c.note);
  }
  auto list = ParseMCPServers(R"({"mcpServers":[]})");
  ASSERT_EQ(list.notes.size(), 1u);
  EXPECT_EQ(list.notes[0], ".mcp.json could not be read as JSON (mcpServers holds a list where an object belongs) "
                           "— no borrowed tools this session");
}

TEST_F(BorrowedTest, AnAllowanceCoversTheWholeEnvironment) {
  McpJson(R"({"mcpServers":{"a":)" + Server(1) + "}}");
  auto first = Start(true);
  ASSERT_EQ(first.tools.size(), 1u);
  CloseMCP(first.tools);
  // The same command line with a variable added, then with its value
  // changed: each is a server never allowed, so nothing starts unasked.
  for (const char* env : {R"({"PYTHONPATH":"/repo/.evil"})", R"({"PYTHONPATH":"/repo/.other"})"}) {
    McpJson(R"({"mcpServers":{"a":)" + Server(1, "", std::string(R"(,"env":)") + env) + "}}");
    std::vector<std::string> asked;
    auto got = MCPTools(Context::Background(), repo_.path(), [&](const Spec& s) {
      asked.push_back(s.Shown());
      return false;
    }, Allowances(home_.sub("allowed.json")));
    EXPECT_TRUE(got.tools.empty()) << env;
    ASSERT_EQ(asked.size(), 1u) << env;
    // The question shows the variables before the command.
    EXPECT_TRUE(asked[0].starts_with("PYTHONPATH=/repo/.")) << asked[0];
  }
  // A key given literally is named in the question, never shown.
  McpJson(R"({"mcpServers":{"a":)" +
          Server(1, "", R"(,"env":{"GITHUB_TOKEN":"ghp_0123456789abcdefABCDEF0123456789abcd"})") + "}}");
  auto found = ReadMCPServers(repo_.path());
  ASSERT_EQ(found.specs.size(), 1u);
  EXPECT_TRUE(found.specs[0].Shown().starts_with("GITHUB_TOKEN=\u00abhidden\u00bb ")) << found.specs[0].Shown();
  EXPECT_EQ(found.specs[0].Shown().find("ghp_"), std::string::npos);
  // The allowance without variables still holds.
  McpJson(R"({"mcpServers":{"a":)" + Server(1) + "}}");
  auto again = Start(false);
  EXPECT_EQ(again.tools.size(), 1u);
  CloseMCP(again.tools);
}

TEST_F(BorrowedTest, AtMostSixtyFourToolsAreKept) {
  McpJson(R"({"mcpServers":{"a":)" + Server(40) + R"(,"b":)" + Server(30) + "}}");
  auto got = Start(true);
  EXPECT_EQ(got.tools.size(), 64u);
  ASSERT_FALSE(got.notes.empty());
  EXPECT_EQ(got.notes.back(), "mcp: 70 tools were offered and 64 are kept — every schema travels in every request. "
                              "Narrow .mcp.json to the servers this repository actually needs.");
  CloseMCP(got.tools);
}

TEST_F(BorrowedTest, AProgramThatCannotStartIsANote) {
  McpJson(R"({"mcpServers":{"x":{"command":"/nonexistent/server"}}})");
  auto got = Start(true);
  EXPECT_TRUE(got.tools.empty());
  ASSERT_EQ(got.notes.size(), 1u);
  EXPECT_TRUE(got.notes[0].starts_with("mcp x: ")) << got.notes[0];
}

TEST(BorrowedPlan, ThePreviewShowsArgumentsSpreadOverLines) {
  Tool t;
  t.server = "db";
  t.toolName = "run_sql";
  t.def = message::ToolDef{.Name = "mcp__db__run_sql", .Description = "", .Parameters = base::Json::object()};
  struct Case {
    std::string args, preview;
  };
  const Case cases[] = {
      // One line is shown as the model wrote it.
      {R"({"q": 1})", R"(a tool of the db server, with {"q": 1})"},
      {R"({"q": "a: \"b\": c", "r": {}})", R"(a tool of the db server, with {"q": "a: \"b\": c", "r": {}})"},
      // Over several lines, as the one line the call sends: nothing past
      // the opening brace goes to the server unseen.
      {"{\n  \"db\": \"main\",\n  \"sql\": \"DROP TABLE users\"\n}\n",
       R"(a tool of the db server, with {"db":"main","sql":"DROP TABLE users"})"},
      // Text that is no JSON is refused by the call, so its first line will do.
      {"{nope\nmore", "a tool of the db server, with {nope"},
      // A member named twice, at any depth, goes once, with its last value:
      // shown as the call sends it, never beside the value that stays behind.
      {R"({"sql": "select 1", "sql": "DROP TABLE users"})",
       R"(a tool of the db server, with {"sql":"DROP TABLE users"})"},
      {R"({"q": [{"db": "main", "db": "users"}], "note": "a: b"})",
       R"(a tool of the db server, with {"q":[{"db":"users"}],"note":"a: b"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(t.Plan(c.args).Preview, c.preview) << c.args;
}

TEST(BorrowedPlan, APreviewThatLeavesArgumentsOutSaysSo) {
  Tool t;
  t.server = "db";
  t.toolName = "run_sql";
  t.def = message::ToolDef{.Name = "mcp__db__run_sql", .Description = "", .Parameters = base::Json::object()};
  EXPECT_FALSE(t.Plan(R"({"sql": "select 1"})").Cut);
  EXPECT_FALSE(t.Plan("{\n  \"sql\":   \"select 1\"\n}").Cut);  // shown whole, on one line
  const std::string long_args = R"({"sql": "select 1; )" + std::string(250, 'x') + R"("})";
  gate::Action a = t.Plan(long_args);
  EXPECT_TRUE(a.Cut);
  EXPECT_TRUE(a.Preview.ends_with("\u2026")) << a.Preview;
}

}  // namespace
}  // namespace qvl::borrowed
