// The Cursor panel, the skills and a repository's MCP servers through the
// built runner: stand-ins for the Cursor agent and its editor on PATH that
// record how they were started, a stand-in MCP server listed in a
// workspace's .mcp.json, and skills read and written in the workspace.
#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

// Runs the built runner against a temporary home whose PATH begins with fake Cursor programs and
// whose one workspace is called shop. The fixture writes the programs, starts the runner and waits
// until it is healthy; each test then sends requests through call and compares the replies with
// what lies on disk. Evidence flows back through files: the shell scripts note how they were
// started, and the MCP server records what it sees of its environment.
constexpr std::string_view kToken = "kit-token";

using Reply = e2e::JsonReply;

// Member order matters: home comes first because the paths after it are built from it, and runner
// comes last so it is destroyed before the folder. GoogleTest makes a new fixture for each test,
// so no skill or .mcp.json carries over from one to the next.
struct AgentKit : ::testing::Test {
  testutil::TempDir home{"agent-kit-e2e"};
  std::string bin = home.sub("bin");
  std::string ws = home.sub("ws/shop");
  std::string calls = home.sub("cursor-calls");
  std::string opened = home.sub("opened");
  std::unique_ptr<e2e::RunnerProcess> runner;

  // The programs are written before the runner starts. A failed ASSERT here keeps the test body
  // from running.
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(bin));
    ASSERT_TRUE(base::MkdirAll(base::Join(ws, "web")));
    // The agent answers its version, a signed-in status and two models.
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(bin, "cursor-agent"),
                                      "#!/bin/sh\necho \"$*\" >> '" + calls +
                                          "'\ncase \"$1\" in\n"
                                          "  --version) echo 2025.12.01 ;;\n"
                                          "  status) echo 'Logged in as dev@example.com' ;;\n"
                                          "  models) printf 'Models\\n\\nauto - Auto (default)\\nfast-1 - Fast One\\n' ;;\n"
                                          "esac\n",
                                      0755));
    // Writes the working directory and the arguments, split by a bar. The single > keeps just the
    // latest start, while the agent's log above grows with >>.
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(bin, "cursor"), "#!/bin/sh\necho \"$PWD|$*\" > '" + opened + "'\n", 0755));
    // PATH holds only bin and the system folders, with bin first so the fake programs win.
    // WORKSPACES_DIR is the parent of shop, which makes the folder name the workspace id in the
    // routes.
    runner = std::make_unique<e2e::RunnerProcess>(e2e::RunnerOptions{
        .exe = "",
        .home = home.path(),
        .token = std::string(kToken),
        .env = {"PATH=" + bin + ":/usr/bin:/bin", "WORKSPACES_DIR=" + home.sub("ws"), "RUNNER_SELF_SWAP=off",
                "QVL_WIPGUARD=0", "FAKE_MCP_RECORD=" + home.sub("mcp-env"), "DISPLAY=", "WAYLAND_DISPLAY="},
        .port = 0,
        .pipe_stderr = false,
        .dir = ""});
    ASSERT_TRUE(runner->WaitHealthy());
  }
  Reply call(std::string method, std::string path, std::string body = "") {
    return e2e::ReplyOf(e2e::Call(*runner, kToken, std::move(method), std::move(path), std::move(body)));
  }
};

TEST_F(AgentKit, CursorStatusAndOpen) {
  Reply status = call("GET", "/cursor/status");
  ASSERT_EQ(status.status, 200) << base::Marshal(status.body);
  // The models come from the agent's printed list: the heading and the blank line are dropped, and
  // "auto - Auto (default)" becomes id auto with label Auto, without the suffix.
  EXPECT_EQ(base::Marshal(status.body),
            R"({"installed":true,"authenticated":true,"version":"2025.12.01","editor":true,)"
            R"("installUrl":"https://cursor.com/cli","models":[{"id":"auto","label":"Auto"},{"id":"fast-1","label":"Fast One"}]})");
  EXPECT_TRUE(base::Contains(base::ReadFile(calls).value_or(""), "models\n"));

  Reply open = call("POST", "/workspaces/shop/cursor/open", R"({"cwd":"web"})");
  ASSERT_EQ(open.status, 200) << base::Marshal(open.body);
  EXPECT_EQ(open.body["opened"], true);
  // The reply may arrive before the editor script has written its line. The shell creates the file
  // before echo fills it, so the wait is for content and not for the file.
  ASSERT_TRUE(testutil::Eventually([&] { return !base::ReadFile(opened).value_or("").empty(); }));
  const std::string web = base::Join(ws, "web");
  // The folder appears twice because it is both the editor's working directory and its only
  // argument.
  EXPECT_EQ(base::ReadFile(opened).value_or(""), web + "|" + web + "\n");

  Reply outside = call("POST", "/workspaces/shop/cursor/open", R"({"cwd":"../"})");
  EXPECT_EQ(outside.status, 400);
  EXPECT_EQ(outside.body["message"], "cwd must be a directory inside this workspace");
  EXPECT_EQ(call("POST", "/workspaces/nope/cursor/open").status, 404);
  // Without the token nothing is served.
  auto bare = e2e::Call(*runner, "wrong", "GET", "/cursor/status");
  EXPECT_EQ(bare.status, 401);
}

TEST_F(AgentKit, SkillsRoundTrip) {
  EXPECT_EQ(base::Marshal(call("GET", "/workspaces/shop/skills").body), R"({"skills":[],"home":true})");
  const std::string text = "---\nname: deploy\ndescription: Ships the shop.\n---\nRun make deploy.\n";
  Reply made = call("POST", "/workspaces/shop/skills",
                    base::Marshal(base::Json{{"where", "project"}, {"name", "deploy"}, {"content", text}}));
  ASSERT_EQ(made.status, 200) << base::Marshal(made.body);
  EXPECT_EQ(made.body["written"], true);
  // where "project" and name "deploy" decide the path, and the content is stored byte for byte.
  EXPECT_EQ(base::ReadFile(base::Join(ws, ".claude/skills/deploy/SKILL.md")).value_or(""), text);

  Reply read = call("GET", "/workspaces/shop/skills?id=project:deploy");
  ASSERT_EQ(read.status, 200) << base::Marshal(read.body);
  EXPECT_EQ(read.body["content"], text);
  // The digest announced by the write is the one a later read reports, so the two can be compared.
  EXPECT_EQ(read.body["skill"]["digest"], made.body["plan"]["digest"]);
  // The skill now exists with other content and this request carries no digest of it, so it gets
  // 409 instead of overwriting the file.
  Reply stale = call("POST", "/workspaces/shop/skills",
                     base::Marshal(base::Json{{"where", "project"}, {"name", "deploy"}, {"content", text + "More.\n"}}));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(call("GET", "/workspaces/shop/skills?id=project:deploy&file=../../x").status, 400);
}

TEST_F(AgentKit, RepositoryMcpServersAndTheLocalDoor) {
  // A workspace without .mcp.json gives an empty list, not an error.
  EXPECT_EQ(base::Marshal(call("GET", "/workspaces/shop/integrations").body), R"({"servers":[]})");
  Reply installed = call("POST", "/workspaces/shop/mcp/install", R"({"door":"local"})");
  ASSERT_EQ(installed.status, 200) << base::Marshal(installed.body);
  EXPECT_EQ(base::Marshal(installed.body), R"({"ok":true,"restart":true,"file":".mcp.json"})");
  EXPECT_EQ(call("POST", "/workspaces/shop/mcp/install", R"({"door":"personal"})").body["error"], "unknown_door");

  // The door stays beside a server of the repository's own.
  auto doc = base::Unmarshal(base::ReadFile(base::Join(ws, ".mcp.json")).value_or(""));
  // Edits the document the install wrote, so the quorvel-local entry survives. The argument "2"
  // matches the two tools, t0 and t1, listed below.
  ASSERT_TRUE(doc);
  (*doc)["mcpServers"]["fake"] = base::Json{{"command", base::BuiltPath("QVL_FAKE_MCP")}, {"args", base::Json::array({"2"})}};
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(ws, ".mcp.json"), base::Marshal(*doc)));
  // The runner was not restarted after the edit, so the listing has to reflect the file as it is
  // now.
  Reply list = call("GET", "/workspaces/shop/integrations");
  EXPECT_EQ(base::Marshal(list.body),
            R"({"servers":[{"name":"fake","kind":"stdio","callable":true},{"name":"quorvel-local","kind":"stdio","callable":true}]})");

  Reply tools = call("GET", "/workspaces/shop/integrations?server=fake");
  ASSERT_EQ(tools.status, 200) << base::Marshal(tools.body);
  EXPECT_EQ(base::Marshal(tools.body["tools"]),
            R"([{"name":"t0","description":"tool 0","readOnly":true},{"name":"t1","description":"tool 1","readOnly":false}])");
  Reply called = call("POST", "/workspaces/shop/integrations/call", R"({"server":"fake","tool":"t0","arguments":{"n":1}})");
  ASSERT_EQ(called.status, 200) << base::Marshal(called.body);
  // The text holds the tool's name and then its arguments, which shows that both reached the
  // server.
  EXPECT_EQ(called.body["text"], "called t0\n{\"n\":1}");
  // The repository's server never sees the runner's token.
  EXPECT_TRUE(base::Contains(base::ReadFile(home.sub("mcp-env")).value_or(""), "TERMINAL_TOKEN=<unset>\n"));
  Reply missing = call("POST", "/workspaces/shop/integrations/call", R"({"server":"gone","tool":"t0"})");
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(missing.body["message"], "no server called gone in .mcp.json");
}

TEST_F(AgentKit, KitPanel) {
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(ws, "Makefile"), "build:\n\techo built\n"));
  ASSERT_TRUE(base::MkdirAll(base::Join(ws, ".quorvel/agents")));
  // The file sets no name, so the panel's "reviewer" comes from the file name.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(ws, ".quorvel/agents/reviewer.yaml"), "prompt: Review.\n"));
  Reply before = call("GET", "/workspaces/shop/kit");
  ASSERT_EQ(before.status, 200) << base::Marshal(before.body);
  EXPECT_EQ(base::Marshal(before.body["mcp"]), R"({"local":"missing","owner":"missing","personal":"missing"})");
  EXPECT_EQ(before.body["live"], "unknown");
  // find returns a null pointer only when the key is absent; a window of JSON null would fail
  // here.
  EXPECT_EQ(before.body.find("window"), nullptr);
  EXPECT_EQ(base::Marshal(before.body["skills"]), "[]");
  EXPECT_FALSE(before.body["actions"].as_array().empty()) << base::Marshal(before.body);
  ASSERT_EQ(before.body["agents"].as_array().size(), 1u);
  EXPECT_EQ(before.body["agents"][0]["name"], "reviewer");
  EXPECT_EQ(base::Marshal(before.body["runs"]), "[]");

  ASSERT_EQ(call("POST", "/workspaces/shop/mcp/install", R"({"door":"local"})").status, 200);
  // An unknown tab id is no error: the panel is still served and live stays "unknown".
  Reply after = call("GET", "/workspaces/shop/kit?sid=no-such-tab");
  EXPECT_EQ(after.body["mcp"]["local"], "installed");
  EXPECT_EQ(after.body["live"], "unknown");
  EXPECT_EQ(call("GET", "/workspaces/nope/kit").status, 404);
}

}  // namespace
}  // namespace qvl
