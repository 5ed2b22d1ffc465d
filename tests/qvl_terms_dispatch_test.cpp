// Work handed to the built runner as a terminal tab (POST
// /workspaces/{id}/dispatch), and the built qvl's views of the runner's
// terminals and models and of a project's MCP doors: `qvl terms` lists the
// tab and tails what it printed, with secrets hidden, and falls back to the
// records on disk once the runner is gone; `qvl models` shows the runner's
// table; `qvl mcp install` and `qvl mcp` write and read .mcp.json.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "tests/terminals_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using termtest::Eventually;
using termtest::Runner;

proc::Output qvl(const std::string& home, const std::string& base, std::vector<std::string> words) {
  return e2e::RunOrFail(e2e::QvlCommand(
      home, home, std::move(words), {"QUORVEL_RUNNER_URL=" + base, std::string("TERMINAL_TOKEN=") + termtest::kToken}));
}

base::Json parse(const std::string& text) { return e2e::ParseJson(text); }

TEST(Dispatch, RefusalsThenAShellThatRunsTheCommand) {
  Runner r;
  ASSERT_TRUE(r.proc->WaitHealthy());
  struct Case {
    std::string path, body;
    int status;
    std::string error, message;
  };
  const std::vector<Case> cases = {
      {"/workspaces/w1/dispatch", "{nope", 400, "bad_request", "valid JSON body required"},
      {"/workspaces/w1/dispatch", R"({"kind":"Build","command":"ls"})", 400, "bad_request",
       "kind must be shell, agent or build"},
      {"/workspaces/w1/dispatch", R"({"kind":" ","command":"  "})", 400, "bad_request",
       "command is required: an empty session is what POST /terms is for"},
      {"/workspaces/w1/dispatch", "", 400, "bad_request",
       "command is required: an empty session is what POST /terms is for"},
      {"/workspaces/nope/dispatch", R"({"command":"ls"})", 404, "not_found", "workspace not found"},
  };
  for (const Case& c : cases) {
    auto resp = r.Do("POST", c.path, c.body);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, c.status) << c.body << ": " << resp->body;
    auto j = parse(resp->body);
    EXPECT_EQ(j["error"].as_string(), c.error) << c.body;
    EXPECT_EQ(j["message"].as_string(), c.message) << c.body;
  }
  // A shell cannot be handed a first message: the opener refuses it.
  auto shell_agent = r.Do("POST", "/workspaces/w1/dispatch", R"({"kind":"agent","agent":"shell","command":"hi"})");
  ASSERT_TRUE(shell_agent);
  EXPECT_EQ(shell_agent->status, 400) << shell_agent->body;

  auto made = r.Do("POST", "/workspaces/w1/dispatch",
                   R"({"command":"  echo dispatched-$((40+2)); echo api_key=sk-live-0123456789abcdef  ","extra":1})");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 201) << made->body;
  auto j = parse(made->body);
  const std::string sid = j["sid"].as_string();
  ASSERT_FALSE(sid.empty());
  EXPECT_EQ(j["kind"].as_string(), "shell");
  EXPECT_EQ(j["workspace"].as_string(), "w1");
  EXPECT_EQ(j["cmd"].as_string(), "shell");
  EXPECT_FALSE(j["cwd"].as_string().empty());
  std::vector<std::string> keys;
  for (const auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cmd", "cwd", "kind", "sid", "workspace"}));

  // The build kind is a shell that says it is a build.
  auto build = r.Do("POST", "/workspaces/w1/dispatch", R"({"kind":"build","command":"true"})");
  ASSERT_TRUE(build);
  EXPECT_EQ(build->status, 201) << build->body;
  EXPECT_EQ(parse(build->body)["kind"].as_string(), "build");

  // qvl terms sees the tab, and its tail shows what the command printed,
  // the key hidden.
  const std::string home = r.home.path();
  proc::Output list;
  ASSERT_TRUE(Eventually([&] {
    list = qvl(home, r.proc->Base(), {"terms", "--format", "json"});
    if (list.exit_code != 0) return false;
    // The parsed reply is held by name: a range over a member of a
    // temporary would outlive the temporary under g++.
    const base::Json doc = parse(list.out);
    for (const auto& t : doc["terminals"].as_array()) {
      if (t["sid"].as_string() == sid) return true;
    }
    return false;
  })) << list.out << list.err;
  proc::Output tail;
  ASSERT_TRUE(Eventually([&] {
    tail = qvl(home, r.proc->Base(), {"terms", "tail", sid.substr(0, 6)});
    return tail.exit_code == 0 && tail.out.find("dispatched-42") != std::string::npos;
  })) << tail.out << tail.err;
  EXPECT_EQ(tail.out.find("0123456789abcdef"), std::string::npos) << tail.out;
  EXPECT_EQ(tail.err, "terms: values that look like secrets were hidden in this tail\n");
  auto text = qvl(home, r.proc->Base(), {"terms"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find(" " + sid.substr(0, 8) + " "), std::string::npos) << text.out;
  EXPECT_TRUE(base::HasSuffix(text.out, "\nqvl terms tail <sid> shows what is on the screen there\n")) << text.out;
  auto usage = qvl(home, r.proc->Base(), {"terms", "--format", "xml"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err, "terms: --format is text or json, got \"xml\"\n");

  // The runner's models table.
  auto models = qvl(home, r.proc->Base(), {"models"});
  EXPECT_EQ(models.exit_code, 0) << models.err;
  EXPECT_TRUE(base::HasPrefix(models.out, "models in ")) << models.out;
  EXPECT_NE(models.out.find("\nKIND    MODEL                        STATE        DETAIL\n"), std::string::npos)
      << models.out;
  EXPECT_NE(models.out.find("\ncompute "), std::string::npos) << models.out;

  // Once the runner is gone, what is on disk.
  const std::string base = r.proc->Base();
  r.proc.reset();
  auto silent = qvl(home, base, {"terms"});
  EXPECT_EQ(silent.exit_code, 0) << silent.err;
  EXPECT_TRUE(base::HasPrefix(silent.out,
                              "The runner is not answering, so nothing here is live: these are the records on disk.\n"))
      << silent.out;
  EXPECT_NE(silent.out.find("ended    " + sid.substr(0, 8)), std::string::npos) << silent.out;
  auto ended = qvl(home, base, {"terms", "tail", sid});
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_NE(ended.out.find("dispatched-42"), std::string::npos) << ended.out;
  auto disk = qvl(home, base, {"models"});
  EXPECT_EQ(disk.exit_code, 0) << disk.err;
  EXPECT_TRUE(base::HasPrefix(disk.out, "the Quorvel runner is not answering at " + base +
                                            "; this is the disk view of " + home + "/.qvl/models\n"))
      << disk.out;
  auto run = qvl(home, base, {"models", "run", "x"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "the Quorvel runner is not answering at " + base + "\n");
}

TEST(Dispatch, AnAgentGetsTheCommandAsItsFirstMessage) {
  termtest::LineKeepingAgent agent;
  Runner r(false, {"CLAUDE_BIN=" + agent.program});
  ASSERT_TRUE(r.proc->WaitHealthy());
  auto made = r.Do("POST", "/workspaces/w1/dispatch", R"({"kind":" agent ","command":"  fix the build  "})");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 201) << made->body;
  auto j = parse(made->body);
  EXPECT_EQ(j["kind"].as_string(), "agent");
  EXPECT_EQ(j["cmd"].as_string(), "claude");
  ASSERT_TRUE(Eventually([&] { return base::Exists(agent.got); }, 600));
  // Past the echo wait of one attempt: the message came once, and nothing
  // else was typed.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(base::ReadFile(agent.got).value_or(""), "fix the build\n");
}

TEST(QvlMcp, InstallsAndShowsTheDoors) {
  testutil::TempDir home("qvl-mcp-");
  const std::string project = home.path() + "/proj";
  ASSERT_TRUE(base::MkdirAll(project + "/.git", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(project + "/.mcp.json", R"({"mcpServers":{"db":{"command":"db"}},"x":1})"));
  auto in = qvl(home.path(), "http://127.0.0.1:1", {"mcp", "install", "--personal", "--dir", project});
  EXPECT_EQ(in.exit_code, 0) << in.err;
  EXPECT_EQ(in.out,
            ".mcp.json: quorvel-personal now reaches Quorvel as YOU (https://personal.quorvel.dev/mcp)\n"
            "No token needed: the agent's client opens the OAuth sign-in on first use.\n");
  // The person's bytes stay; the door is added among them.
  EXPECT_EQ(base::ReadFile(project + "/.mcp.json").value_or(""),
            "{\"mcpServers\":{\"db\":{\"command\":\"db\"},\n"
            "    \"quorvel-personal\": {\n      \"type\": \"http\",\n      \"url\": \"https://personal.quorvel.dev/mcp\"\n"
            "    }},\"x\":1}");
  auto st = qvl(home.path(), "http://127.0.0.1:1", {"mcp", "--dir", project});
  EXPECT_EQ(st.exit_code, 0);
  EXPECT_EQ(st.out,
            "quorvel-local      not here — `qvl mcp install --local`\n"
            "quorvel-personal   configured — Quorvel as YOU via OAuth (https://personal.quorvel.dev/mcp)\n"
            "quorvel            not here — `qvl mcp install`\n");
  auto doc = qvl(home.path(), "http://127.0.0.1:1", {"mcp", "doc", "--json", "--dir", project, "--taken-at",
                                                     "2026-09-17T00:00:00.000Z"});
  EXPECT_EQ(doc.exit_code, 0) << doc.err;
  auto j = parse(doc.out);
  EXPECT_EQ(j["format"].as_string(), "quorvel.mcp-doc.v1");
  EXPECT_FALSE(j["tools"].empty());
  // A door that does not answer: problems in the document, exit 1.
  auto gone = qvl(home.path(), "http://127.0.0.1:1", {"mcp", "doc", "http://127.0.0.1:1/mcp"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_NE(gone.out.find("Problems while taking the snapshot:\n\n- initialize failed: "), std::string::npos)
      << gone.out;
}

}  // namespace
}  // namespace qvl
