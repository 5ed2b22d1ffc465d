/*
 * Runs the `qvl mcp` command inside the test process, with string streams in place of standard
 * input, output and error, and checks exit codes, printed text and the files left on disk. Serving
 * tests feed a whole JSON-RPC conversation at once and index the parsed replies; the other
 * subcommands are checked by their text. The fixture supplies a home, a folder that counts as a
 * repository, one that does not, and scoped environment variables. Steps within a test build on
 * one another: the install test keeps reading the .mcp.json that its earlier steps wrote.
 */
#include "runner/internal/mcp/mcpsetup/mcpsetup.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/on_exit.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::mcpsetup {
namespace {

using base::Json;

// What one serving run left behind. `replies` follows output order and has no entry for a
// notification, so an index into it is not the index of the request line.
struct Served {
  int code = 0;
  std::vector<Json> replies;
  std::string err;
};

// The input is complete before Run starts, and the output is parsed only after Run returns. A line
// that is not JSON fails the test but is left out of `replies`, which shifts the later indexes; a
// check on the size before indexing catches that.
Served Serve(const std::vector<std::string>& args, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out, err;
  Served s;
  s.code = mcpsetup::Run(args, in, out, err);
  s.err = err.str();
  for (const std::string& line : base::Split(out.str(), "\n")) {
    // Each reply ends in a newline, so splitting leaves an empty last piece that is not a reply.
    if (line.empty()) continue;
    auto j = base::Unmarshal(line);
    EXPECT_TRUE(j) << line;
    if (j) s.replies.push_back(*j);
  }
  return s;
}

// Keeps the order of the listing, so comparing the result with a vector checks the order of the
// tools as well as their names.
std::vector<std::string> listed(const Json& reply) {
  std::vector<std::string> out;
  for (const Json& t : reply["result"]["tools"].as_array()) out.push_back(t["name"].as_string());
  return out;
}

class McpSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty .git folder is enough for the command to take this as a repository; no git command
    // is run to set it up.
    ASSERT_TRUE(base::MkdirAll(repo_.path() + "/.git", 0755));
    ASSERT_TRUE(base::MkdirAll(repo_.path() + "/src/deep", 0755));
    // A value inherited from the developer's shell would switch the listings to the full one, even
    // against --lean.
    env_.Unset("QVL_MCP_FULL");
  }
  std::string Ledger() { return home_.path() + "/.quorvel/savers.jsonl"; }

  testutil::TempHome home_;
  testutil::TempDir repo_;
  // Gets no .git folder, for the cases that must report being outside a repository.
  testutil::TempDir outside_;
  testutil::ScopedEnv env_;
};

// The second message has no id, which makes it a notification without an answer: three lines in,
// two replies out, with the listing at replies[1]. The closing newline lets a test append further
// requests.
constexpr const char* kHandshake =
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-03-26\"}}\n"
    "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
    "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n";

TEST_F(McpSetupTest, ServesTheMediumListingInsideARepository) {
  // Starts two levels below the root, so the command has to search upwards for it. The ledger
  // check at the end confirms this, as the project is named after the repository folder and not
  // "deep".
  Served s = Serve({"serve", "--dir", repo_.path() + "/src/deep"},
                   std::string(kHandshake) +
                       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"notes_write","arguments":{"task":"abc-7","name":"plan","content":"ship it"}}})"
                       "\n"
                       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"call_tool","arguments":{"name":"notes_read","args":{"task":"ABC-7","name":"plan"}}}})"
                       "\n"
                       R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"notes_write","arguments":{"task":"ABC-7","name":"../../x","content":"no"}}})");
  EXPECT_EQ(s.code, 0) << s.err;
  // Six lines go in and one is a notification, which leaves five replies for ids 1 to 5. The last
  // request has no newline after it, so an unterminated final line must be answered too.
  ASSERT_EQ(s.replies.size(), 5u);
  EXPECT_EQ(s.replies[0]["result"]["protocolVersion"].as_string(), "2025-03-26");
  // notes_write and notes_read are missing from this listing, yet the calls below succeed: one
  // directly by name, the other through call_tool. Leaving a tool out of the listing does not
  // disable it.
  EXPECT_EQ(listed(s.replies[1]),
            (std::vector<std::string>{"find_tools", "call_tool", "log_decision", "find_decisions", "promote_decision",
                                      "office_status", "office_claim", "office_release", "office_say", "office_ask",
                                      "office_inbox", "office_queue", "map_read", "context_find", "context_outline",
                                      "context_read", "context_pack", "qa_prove", "session_parked", "session_park",
                                      "docs_read", "docs_search"}));
  // The task was sent as "abc-7" and is stored in upper case, which is why the read with "ABC-7"
  // finds the note. The 7 bytes are the length of "ship it".
  EXPECT_EQ(s.replies[2]["result"]["content"][0]["text"].as_string(), "wrote note ABC-7/plan.md (7 B), outside git.");
  EXPECT_EQ(s.replies[3]["result"]["content"][0]["text"].as_string(), "ship it");
  // A note name that climbs out of its folder is refused inside a normal result with isError set,
  // not as a JSON-RPC error.
  EXPECT_TRUE(s.replies[4]["result"]["isError"].as_bool());
  EXPECT_EQ(base::ReadFile(home_.path() + "/.quorvel/notes/ABC-7/plan.md").value_or(""), "ship it");
  // The cheaper listing is counted as a saving.
  auto ledger = base::ReadFile(Ledger());
  ASSERT_TRUE(ledger) << ledger.error().Message();
  // The whole ledger is parsed as one JSON value, so the run is expected to have appended a single
  // record.
  auto ev = base::Unmarshal(base::TrimSpace(*ledger));
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["saver"].as_string(), "mcp_doors");
  EXPECT_EQ((*ev)["project"].as_string(), base::Base(repo_.path()));
  EXPECT_TRUE((*ev)["estimated"].as_bool());
  EXPECT_GT((*ev)["saved"].as_int(), 0);
}

TEST_F(McpSetupTest, FullAndLeanListings) {
  Served full = Serve({"serve", "--full", "--dir", repo_.path()}, kHandshake);
  ASSERT_EQ(full.replies.size(), 2u);
  // Kept as the reference for the run with the environment variable below.
  const auto names = listed(full.replies[1]);
  EXPECT_EQ(std::count(names.begin(), names.end(), "find_tools"), 0);
  EXPECT_NE(std::find(names.begin(), names.end(), "notes_write"), names.end());
  // Has to stand before the lean run: the full listing saves nothing and leaves no ledger, while a
  // cheaper listing may create one.
  EXPECT_FALSE(base::Exists(Ledger()));

  env_.Set("QVL_MCP_FULL", "1");
  // The variable wins over the --lean flag: the names must match the full listing in the same
  // order.
  Served env_full = Serve({"serve", "--lean", "--dir", repo_.path()}, kHandshake);
  EXPECT_EQ(listed(env_full.replies[1]), names);
  // Without this the next run would again give the full listing.
  env_.Unset("QVL_MCP_FULL");

  Served lean = Serve({"serve", "--lean", "--dir", repo_.path()}, kHandshake);
  // Lean is not a subset of the medium listing: it drops call_tool but has intent_set and
  // office_links, which medium lacks.
  EXPECT_EQ(listed(lean.replies[1]),
            (std::vector<std::string>{"find_tools", "log_decision", "find_decisions", "promote_decision", "office_status",
                                      "office_claim", "office_release", "intent_set", "office_say", "office_inbox",
                                      "office_queue", "office_links"}));
}

TEST_F(McpSetupTest, OutsideARepositoryTheListIsEmpty) {
  Served s = Serve({"serve", "--dir", outside_.path()},
                   std::string(kHandshake) + R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"notes_list"}})");
  // Being outside a repository does not stop the server: it shakes hands, lists nothing and exits
  // with 0, so the agent's session still starts.
  EXPECT_EQ(s.code, 0);
  ASSERT_EQ(s.replies.size(), 3u);
  EXPECT_EQ(base::Marshal(s.replies[1]["result"]), R"({"tools":[]})");
  // With no tools on offer the call is a JSON-RPC error, code -32602 for invalid params, unlike
  // the isError result of a tool that ran and refused.
  EXPECT_EQ(s.replies[2]["error"]["code"].as_int(), -32602);
}

TEST_F(McpSetupTest, CostAndUsage) {
  std::istringstream in;
  std::ostringstream out, err;
  EXPECT_EQ(mcpsetup::Run({"cost", "--dir", repo_.path()}, in, out, err), 0);
  // The 22 matches the number of names in the medium listing checked above, so adding a tool there
  // changes both tests.
  EXPECT_TRUE(base::HasPrefix(out.str(), "medium listing: 22 tools, ~")) << out.str();
  // The stream is shared by the runs and would otherwise append. `err` is not cleared, so the
  // prefix check on it further down also shows that the two successful runs wrote nothing there.
  out.str("");
  EXPECT_EQ(mcpsetup::Run({"cost", "--json", "--dir", repo_.path()}, in, out, err), 0);
  auto j = base::Unmarshal(out.str());
  ASSERT_TRUE(j) << out.str();
  EXPECT_EQ((*j)["mode"].as_string(), "medium");
  out.str("");
  EXPECT_EQ(mcpsetup::Run({"cost", "--dir", outside_.path()}, in, out, err), 1);
  EXPECT_TRUE(base::HasPrefix(err.str(), "mcp cost: not inside a git repository")) << err.str();

  // Help that was asked for goes to standard output with code 0; the usage errors below write to
  // standard error and return 2.
  for (std::vector<std::string> help : {std::vector<std::string>{"--help"}, {"-h"}, {"help"}}) {
    std::ostringstream o, e;
    EXPECT_EQ(mcpsetup::Run(help, in, o, e), 0);
    EXPECT_EQ(o.str(), Help());
    EXPECT_EQ(e.str(), "");
  }
  EXPECT_TRUE(base::HasPrefix(Help(), "qvl mcp — let an agent in this shell see Quorvel\n\n"
                                      "  qvl mcp                 what this project has, and what is still missing\n"
                                      "  qvl mcp doctor          shake hands with every door for real: initialize +\n"
                                      "                          tools/list, with names and latency — not\n"
                                      "                          config-reading\n"
                                      "  qvl mcp doc [--local | <url>] [--json | --md] [--taken-at <iso>]\n"
                                      "                          snapshot a door as a document (quorvel.mcp-doc.v1):\n"));
  // The long command stands above its help, which no longer runs on
  // from it.
  EXPECT_NE(Help().find("\n  qvl mcp install --local\n                          add instead the door"),
            std::string::npos)
      << Help();
  std::ostringstream o, e;
  EXPECT_EQ(mcpsetup::Run({"serve", "--bogus"}, in, o, e), 2);
  // The flag is echoed with one dash although it was typed with two.
  EXPECT_TRUE(base::HasPrefix(e.str(), "flag provided but not defined: -bogus\n")) << e.str();
  EXPECT_TRUE(base::HasSuffix(e.str(), Help()));
  std::ostringstream o2, e2;
  EXPECT_EQ(mcpsetup::Run({"frob"}, in, o2, e2), 2);
  EXPECT_TRUE(base::HasPrefix(e2.str(), "mcp: unknown command \"frob\"\n\n")) << e2.str();
}

using testutil::Ran;

// For the subcommands that need no input: it passes an empty stream and keeps the output as text
// instead of parsing it as replies.
Ran run(const std::vector<std::string>& args) {
  std::istringstream in;
  return testutil::Capture([&](std::ostream& out, std::ostream& err) { return mcpsetup::Run(args, in, out, err); });
}

TEST_F(McpSetupTest, InstallAndStatus) {
  // The token's state shows in the printed text, so the exact comparisons below must not depend on
  // the shell that runs the tests.
  env_.Unset("QUORVEL_MCP_TOKEN");
  const std::string file = repo_.path() + "/.mcp.json";
  // Without a subcommand the status is printed.
  Ran st = run({"--dir", repo_.path()});
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(st.out,
            "quorvel-local      not here — `qvl mcp install --local`\n"
            "quorvel-personal   not here — `qvl mcp install --personal`\n"
            "quorvel            not here — `qvl mcp install`\n");

  // The unrelated key and the "db" server must both survive the install, which has to merge into
  // the file rather than replace it.
  ASSERT_TRUE(base::WriteFileAtomic(file, R"({"keep":[1,2],"mcpServers":{"db":{"command":"db"}}})"));
  // --local wins over --personal.
  Ran in = run({"install", "--local", "--personal", "--dir", repo_.path()});
  EXPECT_EQ(in.code, 0) << in.err;
  EXPECT_EQ(in.out,
            ".mcp.json: quorvel-local serves this clone — an agent here can record why the code is the way it is\n"
            "Restart the agent session: MCP servers are read when it starts.\n");
  auto doc = base::Unmarshal(base::ReadFile(file).value_or(""));
  ASSERT_TRUE(doc);
  // Comparing the document after parsing and marshalling it again keeps the check independent of
  // the file's whitespace.
  EXPECT_EQ(base::Marshal(*doc),
            R"({"keep":[1,2],"mcpServers":{"db":{"command":"db"},"quorvel-local":{"args":["mcp","serve"],"command":"qvl"}}})");

  // Flags stop at the first other word: this installs the owner door.
  in = run({"install", "--dir", repo_.path(), "extra", "--local"});
  EXPECT_EQ(in.code, 0) << in.err;
  EXPECT_EQ(in.out,
            ".mcp.json: quorvel now reaches Quorvel (https://mcp.quorvel.dev/mcp)\n"
            "Still needed: export QUORVEL_MCP_TOKEN in the shell that runs the agent — the value lives in Doppler "
            "(quorvel / prd / MCP_TOKEN).\n");
  doc = base::Unmarshal(base::ReadFile(file).value_or(""));
  ASSERT_TRUE(doc);
  EXPECT_TRUE((*doc)["mcpServers"].contains("quorvel"));
  // The second install adds its door beside the one written before.
  EXPECT_TRUE((*doc)["mcpServers"].contains("quorvel-local"));

  env_.Set("QUORVEL_MCP_TOKEN", "x");
  st = run({"--dir", repo_.path()});
  // Status says only that the token is set; its value does not appear in the output.
  EXPECT_EQ(st.out,
            "quorvel-local      configured — this clone: decisions, agent room (stdio)\n"
            "quorvel-personal   not here — `qvl mcp install --personal`\n"
            "quorvel            configured — the owner door (https://mcp.quorvel.dev/mcp)\n"
            "QUORVEL_MCP_TOKEN: set in this shell\n");

  // An unreadable file is reported and never overwritten; status sees no doors.
  ASSERT_TRUE(base::WriteFileAtomic(file, "{oops"));
  in = run({"install", "--personal", "--dir", repo_.path()});
  EXPECT_EQ(in.code, 1);
  EXPECT_TRUE(base::HasPrefix(in.err, "mcp: .mcp.json is there but could not be read as JSON (")) << in.err;
  EXPECT_EQ(base::ReadFile(file).value_or(""), "{oops");
  st = run({"status", "--dir", repo_.path()});
  EXPECT_EQ(st.code, 0);
  EXPECT_TRUE(base::HasPrefix(st.out, "quorvel-local      not here")) << st.out;
}

// Without --dir the door goes into the folder the command runs in, as a
// person types it in a project.
TEST_F(McpSetupTest, InstallWritesIntoTheFolderItRunsIn) {
  char was[4096];
  ASSERT_NE(::getcwd(was, sizeof was), nullptr);
  ASSERT_EQ(::chdir(repo_.path().c_str()), 0);
  // The working directory belongs to the whole process, so it must be put back even when an
  // assertion returns early. The guard refers to `was` and is declared after it, so it runs while
  // the buffer still exists, and before the fixture's folders are destroyed.
  base::OnExit back{[&was] { (void)::chdir(was); }};
  Ran in = run({"install", "--local"});
  EXPECT_EQ(in.code, 0) << in.err;
  auto doc = base::Unmarshal(base::ReadFile(repo_.path() + "/.mcp.json").value_or(""));
  ASSERT_TRUE(doc);
  EXPECT_TRUE((*doc)["mcpServers"].contains("quorvel-local"));
}

TEST_F(McpSetupTest, DocOfTheLocalDoor) {
  // Conflicting or malformed arguments give 2, while a valid request made outside a repository
  // gives 1.
  Ran both = run({"doc", "--local", "https://x.example/mcp"});
  EXPECT_EQ(both.code, 2);
  EXPECT_EQ(both.err, "mcp doc: either --local or a URL, not both\n");
  Ran bad = run({"doc", "--taken-at", "yesterday", "--dir", repo_.path()});
  EXPECT_EQ(bad.code, 2);
  EXPECT_TRUE(base::HasPrefix(bad.err, "mcp doc: --taken-at must be an ISO timestamp like ")) << bad.err;
  Ran out = run({"doc", "--dir", outside_.path()});
  EXPECT_EQ(out.code, 1);
  EXPECT_TRUE(base::HasPrefix(out.err, "mcp doc: not inside a git repository")) << out.err;

  // Fixing the timestamp removes the one input that changes between runs, so the repeated call
  // below can be compared byte for byte.
  Ran a = run({"doc", "--json", "--taken-at", "2026-09-17T00:00:00.000Z", "--dir", repo_.path()});
  ASSERT_EQ(a.code, 0) << a.err;
  auto j = base::Unmarshal(a.out);
  ASSERT_TRUE(j) << a.out;
  EXPECT_EQ((*j)["takenAt"].as_string(), "2026-09-17T00:00:00.000Z");
  EXPECT_EQ((*j)["source"]["transport"].as_string(), "stdio");
  EXPECT_EQ((*j)["auth"]["kind"].as_string(), "none");
  EXPECT_GT((*j)["tools"].size(), 20u);  // every tool, not the medium listing
  EXPECT_EQ(base::Marshal((*j)["problems"]), "[]");
  EXPECT_EQ(run({"doc", "--json", "--taken-at", "2026-09-17T00:00:00.000Z", "--dir", repo_.path()}).out, a.out);
  // Without --json the document comes out as Markdown.
  Ran md = run({"doc", "--dir", repo_.path()});
  EXPECT_EQ(md.code, 0);
  EXPECT_TRUE(base::HasPrefix(md.out, "server `")) << md.out;
  EXPECT_NE(md.out.find("\n| tool | kind | arguments | what it does |\n|---|---|---|---|\n| `"), std::string::npos);
}

}  // namespace
}  // namespace qvl::mcpsetup
