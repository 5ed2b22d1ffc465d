/*
 * Sends requests through a real router into the registered routes and compares status and JSON
 * with what the files on disk should give. The fixture makes a fresh workspace and home for each
 * test and counts the calls of kick, but has no terminals, runs or session roots. The panel test
 * needs those, so it builds its own host with all of them. Every request resolves to the same
 * folder and the id w1, whatever its path says.
 */
#include "runner/internal/workspaces/kitroutes/kitroutes.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/test_host.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/foundation/journal/sessions.hpp"
#include "runner/internal/workspaces/workspace/run.hpp"

namespace qvl::kitroutes {
namespace {

using base::Json;

// The smallest skill file the tests use. For deploy and Ships. it is 4 + 13 + 20 + 4 + 7 = 48
// bytes, the size the file list is checked against.
std::string skillText(std::string_view name, std::string_view description) {
  return fmt::format("---\nname: {}\ndescription: {}\n---\nDo it.\n", name, description);
}

// The order of the members matters: tmp has to exist before ws and home are made from it. The
// host's callbacks point back at the fixture, which lives as long as the router it holds.
struct KitRoutes : ::testing::Test {
  testutil::TempDir tmp{"kitroutes-"};
  std::string ws = tmp.sub("ws");
  std::string home = tmp.sub("home");
  int kicks = 0;
  net::Mux mux;

  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(ws));
    ASSERT_TRUE(base::MkdirAll(home));
    // Local to SetUp, while the routes are called after it has returned, so the tests also depend
    // on Register not needing the caller's host to stay alive.
    Host host{.guard = runnerkit::testing::MethodGuard,
              .wsDir = [this](net::ResponseWriter&, net::Request&) {
                // The id in the URL is not looked at, so the refusals of an unknown workspace are
                // not covered by these tests.
                return std::optional(std::tuple<std::string, std::string>{ws, "w1"});
              },
              .kick = [this] { ++kicks; },
              .home = [this] { return home; }};
    ASSERT_TRUE(Register(mux, host));
  }
  // Makes the parent folders first, so a test can name a deep path at once. A failed assertion
  // here ends Put but not the test that called it.
  void Put(const std::string& rel, std::string_view text) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(base::Join(ws, rel))));
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(ws, rel), text));
  }
  struct Got {
    int status;
    Json body;
  };
  // The target carries the query string as well, and the answer's body is already parsed.
  Got Do(std::string method, std::string target, std::string body = "") {
    auto [status, json] = runnerkit::testing::ServeJSON(mux, std::move(method), target, std::move(body));
    return {status, std::move(json)};
  }
};

TEST_F(KitRoutes, SkillsListAndRead) {
  // With no skills the list is an empty array, and there is no truncated key. home is true because
  // the host names a home folder, even though that folder is empty.
  Got empty = Do("GET", "/workspaces/w1/skills");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(base::Marshal(empty.body), R"({"skills":[],"home":true})");

  Put(".claude/skills/deploy/SKILL.md", skillText("deploy", "Ships."));
  // 70000 bytes are more than the read limit of 65536, so this file shows both the full size in
  // the list and the cut in the content.
  Put(".claude/skills/deploy/big.txt", std::string(70000, 'b'));
  Got list = Do("GET", "/workspaces/w1/skills");
  ASSERT_EQ(list.body["skills"].as_array().size(), 1u);
  // The id joins the place and the name of the skill, and is what the later reads pass back.
  EXPECT_EQ(list.body["skills"][0]["id"], "project:deploy");

  // No file is named, so the answer has to fill in SKILL.md by itself.
  Got md = Do("GET", "/workspaces/w1/skills?id=project:deploy");
  ASSERT_EQ(md.status, 200) << base::Marshal(md.body);
  EXPECT_EQ(md.body["file"], "SKILL.md");
  EXPECT_EQ(md.body["content"], skillText("deploy", "Ships."));
  EXPECT_EQ(md.body["truncated"], false);
  EXPECT_EQ(md.body["limit"], 65536);
  EXPECT_EQ(base::Marshal(md.body["files"]), R"([{"path":"SKILL.md","size":48},{"path":"big.txt","size":70000}])");
  // The key is absent when the list of files is whole, not present as false.
  EXPECT_EQ(md.body.find("filesTruncated"), nullptr);

  Got big = Do("GET", "/workspaces/w1/skills?id=project:deploy&file=big.txt");
  // The cut leaves exactly 65536 of the 70000 bytes.
  EXPECT_EQ(big.body["content"].as_string().size(), 65536u);
  EXPECT_EQ(big.body["truncated"], true);

  struct Case {
    std::string query;
    int status;
    std::string code;
  };
  // Two of the cases share the status 404, so it is the code that tells an unknown skill from a
  // missing file.
  for (const auto& c : std::vector<Case>{{"id=project:nope", 404, "skill_not_found"},
                                         {"id=project:deploy&file=../x", 400, "skill_path_outside"},
                                         {"id=project:deploy&file=missing.md", 404, "skill_file_not_found"}}) {
    Got g = Do("GET", "/workspaces/w1/skills?" + c.query);
    EXPECT_EQ(g.status, c.status) << c.query;
    EXPECT_EQ(g.body["error"], c.code) << c.query;
  }
}

TEST_F(KitRoutes, SkillsWrite) {
  const std::string one = skillText("deploy", "One.");
  auto post = [&](Json body) { return Do("POST", "/workspaces/w1/skills", base::Marshal(body)); };

  // The name breaks a rule, yet the dry run is a success that carries the refusal. The same
  // request without dryRun has to fail with the very same text, which shows that plan and write
  // judge alike.
  Got dry = post(Json{{"where", "project"}, {"name", "Bad Name"}, {"content", one}, {"dryRun", true}});
  EXPECT_EQ(dry.status, 200);
  EXPECT_EQ(dry.body["written"], false);
  EXPECT_FALSE(dry.body["plan"]["refusal"].as_string().empty());
  Got refused = post(Json{{"where", "project"}, {"name", "Bad Name"}, {"content", one}});
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body["error"], "skill_refused");
  EXPECT_EQ(refused.body["message"], dry.body["plan"]["refusal"]);

  Got made = post(Json{{"where", "project"}, {"name", "deploy"}, {"content", one}});
  ASSERT_EQ(made.status, 200) << base::Marshal(made.body);
  EXPECT_EQ(made.body["written"], true);
  EXPECT_EQ(made.body["plan"]["action"], "create");
  // One kick so far: neither the dry run nor the refused write has told the index anything.
  EXPECT_EQ(kicks, 1);

  // The form ifDigest expects: the prefix, then the hex SHA-256 of the whole file as it is on
  // disk.
  const std::string digest = "sha256:" + base::Sha256Hex(one);
  // Text and digest both match the file, so nothing is written and the count of kicks stays at 1.
  Got same = post(Json{{"where", "project"}, {"name", "deploy"}, {"content", one}, {"ifDigest", digest}});
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.body["plan"]["action"], "unchanged");
  EXPECT_EQ(same.body["written"], false);
  EXPECT_EQ(kicks, 1);

  // The skill exists with other text and the request has no ifDigest. That is answered like an
  // outdated digest, so a caller cannot replace a skill it has not read.
  Got stale = post(Json{{"where", "project"}, {"name", "deploy"}, {"content", skillText("deploy", "Two.")}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body["error"], "skill_changed");
  EXPECT_EQ(stale.body["message"], "the skill changed on disk since it was read: read it again and repeat");

  Got bad = Do("POST", "/workspaces/w1/skills", "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["message"], "invalid JSON body");
  // Valid JSON this time, but a field of the wrong type, which is refused before any skill is
  // planned.
  Got wrong_type = post(Json{{"name", 5}});
  EXPECT_EQ(wrong_type.status, 400);
}

TEST_F(KitRoutes, ASkillsFolderThatLeadsOutIsNotWrittenThrough) {
  testutil::TempDir outside("kitroutes-out-");
  // The whole .claude folder is a link to a folder outside the workspace, so a path that looks
  // local would land there.
  ASSERT_EQ(::symlink(outside.path().c_str(), base::Join(ws, ".claude").c_str()), 0);
  Got g = Do("POST", "/workspaces/w1/skills",
             base::Marshal(Json{{"where", "project"}, {"name", "deploy"}, {"content", skillText("deploy", "x")}}));
  EXPECT_EQ(g.status, 500) << base::Marshal(g.body);
  EXPECT_EQ(g.body["error"], "write_failed");
  // The status alone would not show whether folders were made on the way; this checks that nothing
  // appeared behind the link.
  EXPECT_FALSE(base::Exists(base::Join(outside.path(), "skills")));
}

TEST_F(KitRoutes, IntegrationsListToolsAndCall) {
  Got none = Do("GET", "/workspaces/w1/integrations");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(base::Marshal(none.body), R"({"servers":[]})");

  // Three entries for three outcomes: a program that is really started, a server reached over
  // http, whose type is given in capitals and listed in small letters, and one with neither
  // command nor type, which the list leaves out. The argument 3 matches the three tools expected
  // below.
  Put(".mcp.json", R"({"mcpServers":{"fake":{"command":")" + base::BuiltPath("QVL_FAKE_MCP") +
                       R"(","args":["3"]},"web":{"type":"HTTP"},"odd":{"args":[]}}})");
  Got list = Do("GET", "/workspaces/w1/integrations");
  EXPECT_EQ(base::Marshal(list.body),
            R"({"servers":[{"name":"fake","kind":"stdio","callable":true},{"name":"web","kind":"http","callable":false}]})");

  Got tools = Do("GET", "/workspaces/w1/integrations?server=fake");
  ASSERT_EQ(tools.status, 200) << base::Marshal(tools.body);
  EXPECT_EQ(tools.body["server"], "fake");
  EXPECT_EQ(tools.body["tools"].as_array().size(), 3u);
  // Being listed does not make a server callable. Asking this one for its tools gives an error
  // that names the reason, not an empty list.
  Got web = Do("GET", "/workspaces/w1/integrations?server=web");
  EXPECT_EQ(web.status, 502);
  EXPECT_EQ(web.body["error"], "integration_unavailable");
  EXPECT_EQ(web.body["message"], "the server web is an http door, which this version cannot call yet");

  auto call = [&](std::string body) { return Do("POST", "/workspaces/w1/integrations/call", std::move(body)); };
  Got called = call(R"({"server":"fake","tool":"t0","arguments":{"a":[1]}})");
  ASSERT_EQ(called.status, 200) << base::Marshal(called.body);
  // The fake server repeats the tool's name and its arguments, so the text proves that the nested
  // JSON arrived as it was sent.
  EXPECT_EQ(called.body["text"], "called t0\n{\"a\":[1]}");
  // Arguments left out reach the tool as an empty object.
  Got no_args = call(R"({"server":"fake","tool":"t0"})");
  EXPECT_EQ(no_args.body["text"], "called t0\n{}");
  // The server runs, but the tool itself fails, and its own message is passed through to the
  // caller.
  Got failed = call(R"({"server":"fake","tool":"t2"})");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body["error"], "integration_failed");
  EXPECT_EQ(failed.body["message"], "no such file");
  // A missing tool, a missing server, a body that is not JSON and a name of the wrong type all end
  // in one message.
  for (std::string body : {R"({"server":"fake"})", R"({"tool":"t0"})", "nope", R"({"server":1,"tool":"t0"})"}) {
    Got g = call(body);
    EXPECT_EQ(g.status, 400) << body;
    EXPECT_EQ(g.body["message"], "give the server and the tool to call") << body;
  }
}

TEST_F(KitRoutes, McpInstall) {
  auto install = [&](std::string body) { return Do("POST", "/workspaces/w1/mcp/install", std::move(body)); };
  Got ok = install(R"({"door":"local"})");
  ASSERT_EQ(ok.status, 200) << base::Marshal(ok.body);
  EXPECT_EQ(base::Marshal(ok.body), R"({"ok":true,"restart":true,"file":".mcp.json"})");
  // Reads the file back from disk, because the reply would look the same if nothing had been
  // written.
  auto doc = base::Unmarshal(base::ReadFile(base::Join(ws, ".mcp.json")).value_or(""));
  ASSERT_TRUE(doc);
  EXPECT_EQ(base::Marshal((*doc)["mcpServers"]["quorvel-local"]), R"({"args":["mcp","serve"],"command":"qvl"})");

  // Another door that the panel knows of, but not one this route installs, so the code differs
  // from that of a malformed body.
  Got personal = install(R"({"door":"personal"})");
  EXPECT_EQ(personal.status, 400);
  EXPECT_EQ(personal.body["error"], "unknown_door");
  // The last body is valid and names the right door. With 5000 bytes of padding it passes the
  // limit of 4096, so its size alone gets it refused.
  for (std::string body : {std::string("x"), std::string(R"({"door":1})"), std::string(""),
                           R"({"door":"local","pad":")" + std::string(5000, 'p') + "\"}"}) {
    Got g = install(body);
    // Shows just the start of the body on failure, to keep the padded one out of the log.
    EXPECT_EQ(g.status, 400) << body.substr(0, 40);
    EXPECT_EQ(g.body["message"], "body must be JSON with a door");
  }

  // A file that cannot be parsed makes the install fail instead of being taken for an empty one.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(ws, ".mcp.json"), "not json"));
  Got broken = install(R"({"door":"local"})");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body["error"], "install_failed");
  // The reply must not give away the absolute path of the workspace, which the handler replaces in
  // the message.
  EXPECT_FALSE(base::Contains(broken.body["message"].as_string(), ws)) << broken.body["message"].as_string();
}

// Fills each source the panel reads, then asks for it with different terminals. The values in the
// answers can be traced to the files and runs set up here, and the last request repeats an earlier
// one after .mcp.json has changed.
TEST(KitPanel, GathersEverySource) {
  testutil::TempDir tmp("kit-panel-");
  const std::string ws = tmp.sub("ws");
  const std::string projects = tmp.sub("claude/projects");
  const std::string codex = tmp.sub("codex/sessions");
  ASSERT_TRUE(base::MkdirAll(base::Join(ws, ".claude/skills/deploy")));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(ws, ".claude/skills/deploy/SKILL.md"), skillText("deploy", "Ships.")));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(ws, "Makefile"), "build:\n\techo\n"));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(ws, ".mcp.json"), R"({"mcpServers":{"quorvel-local":{"command":"qvl"}}})"));
  ASSERT_TRUE(base::MkdirAll(base::Join(projects, "-ws")));
  ASSERT_TRUE(base::MkdirAll(base::Join(codex, "2026/01/01")));
  // The session is found by its id, so the file is named after c1. The first line holds the door
  // call that makes the panel say live; the second holds the usage, 100000 + 50000 + 0 = 150000
  // tokens, which is where heavy begins.
  ASSERT_TRUE(base::WriteFileAtomic(
      base::Join(projects, "-ws/c1.jsonl"),
      R"({"type":"assistant","message":{"model":"claude-x","content":[{"type":"tool_use","name":"mcp__quorvel-local__why"}]}})"
      "\n"
      R"({"type":"assistant","message":{"model":"claude-x","usage":{"input_tokens":100000,"cache_creation_input_tokens":50000,"cache_read_input_tokens":0}}})"
      "\n"));
  // The id x1 ends the file name. The content can be nearly empty, because the handler does not
  // read the transcript of an agent other than claude.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(codex, "2026/01/01/rollout-2026-01-01T00-00-00-x1.jsonl"), "{}\n"));

  // Two of the four runs may show up: A, and D with a branch. B is queued and C belongs to another
  // workspace.
  std::vector<workspace::Run> runs(4);
  runs[0].ID = "run-A";
  runs[0].RepoID = "w1";
  runs[0].Status = "running";
  runs[0].Driver = "claude-cli";
  runs[0].Isolation = "worktree";
  runs[0].Scope.Instruction = "fix it";
  // The seconds are midnight UTC on 1 January 2026. The factor turns them into nanoseconds, and
  // the 64-bit type keeps the product from overflowing an int.
  runs[0].UpdatedAt = base::Time::FromUnixNano(int64_t{1767225600} * 1000000000);
  runs[1] = runs[0];
  runs[1].ID = "run-B";
  runs[1].Status = "queued";
  runs[2] = runs[0];
  runs[2].ID = "run-C";
  runs[2].RepoID = "other";
  runs[3] = runs[0];
  runs[3].ID = "run-D";
  runs[3].Branch = "qx/run/run-D";
  // The third terminal exists but runs no conversation, which is not the same as a terminal
  // missing from the map.
  std::map<std::string, std::pair<std::string, std::string>> tabs = {
      {"tab-claude", {"c1", "claude"}}, {"tab-codex", {"x1", "codex"}}, {"tab-none", {"", ""}}};

  net::Mux mux;
  Host host{.guard = runnerkit::testing::MethodGuard,
            .wsDir = [&](net::ResponseWriter&, net::Request&) {
              return std::optional(std::tuple<std::string, std::string>{ws, "w1"});
            },
            .kick = nullptr,
            .home = [&] { return tmp.sub("home"); },
            .threadNow = [&](std::string_view sid, std::string_view scope) -> std::pair<std::string, std::string> {
              auto it = tabs.find(std::string(sid));
              // An unknown terminal and a wrong workspace id both give the empty pair, so the
              // answers below also depend on the handler passing w1 as the scope.
              if (scope != "w1" || it == tabs.end()) return {};
              return it->second;
            },
            .runs = [&] { return runs; },
            .sessionRoots = [&]() -> Result<journal::SessionRoots> {
              // Points at the temporary folders, so the test does not read the conversations of
              // whoever runs it.
              return journal::SessionRoots{.ClaudeProjects = projects, .CodexSessions = codex};
            }};
  ASSERT_TRUE(Register(mux, host));
  // Uses EXPECT for the status because ASSERT cannot be used in a function that returns a value. A
  // body that does not parse becomes an empty Json, and the checks after it then fail.
  auto get = [&](std::string target) {
    net::Request r("GET", std::move(target));
    net::ResponseRecorder w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.Code(), 200) << w.Body();
    return base::Unmarshal(w.Body()).value_or(Json());
  };

  // Without a sid there is no conversation to judge, so live is unknown although the door is
  // installed, and window is left out.
  Json plain = get("/workspaces/w1/kit");
  EXPECT_EQ(base::Marshal(plain["mcp"]), R"({"local":"installed","owner":"missing","personal":"missing"})");
  EXPECT_EQ(plain["live"], "unknown");
  EXPECT_EQ(plain.find("window"), nullptr);
  ASSERT_EQ(plain["skills"].as_array().size(), 1u);
  EXPECT_FALSE(plain["actions"].as_array().empty());
  EXPECT_EQ(base::Marshal(plain["agents"]), "[]");
  // The runs keep their order, and the two entries differ in the branch: A has no such key.
  EXPECT_EQ(base::Marshal(plain["runs"]),
            R"([{"id":"run-A","status":"running","driver":"claude-cli","isolation":"worktree","instruction":"fix it",)"
            R"("updatedAt":"2026-01-01T00:00:00Z"},{"id":"run-D","status":"running","driver":"claude-cli",)"
            R"("isolation":"worktree","branch":"qx/run/run-D","instruction":"fix it","updatedAt":"2026-01-01T00:00:00Z"}])");

  Json claude = get("/workspaces/w1/kit?sid=tab-claude");
  EXPECT_EQ(claude["live"], "live");
  EXPECT_EQ(claude["window"]["tokens"], 150000);
  EXPECT_EQ(claude["window"]["advice"], "heavy");
  // The session file is found, but for codex no door call is looked for and no window is worked
  // out, so the answer stays at installed.
  Json codex_tab = get("/workspaces/w1/kit?sid=tab-codex");
  EXPECT_EQ(codex_tab["live"], "installed");
  EXPECT_EQ(codex_tab.find("window"), nullptr);
  EXPECT_EQ(get("/workspaces/w1/kit?sid=tab-none")["live"], "unknown");
  EXPECT_EQ(get("/workspaces/w1/kit?sid=elsewhere")["live"], "unknown");

  // Without the local door the tab's agent cannot be using it.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(ws, ".mcp.json"), R"({"mcpServers":{"quorvel":{"url":"u"}}})"));
  // The transcript still holds the door call, but the listing is tested first. The router is the
  // same as before, so .mcp.json has to be read anew for each request.
  Json missing = get("/workspaces/w1/kit?sid=tab-claude");
  EXPECT_EQ(missing["live"], "missing");
  // The entry named quorvel, without the local suffix, is the one counted as the owner door.
  EXPECT_EQ(missing["mcp"]["owner"], "installed");
}

}  // namespace
}  // namespace qvl::kitroutes
