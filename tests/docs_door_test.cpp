// The docs and context tools through the built `qvl mcp serve`, in a
// repository made with git: what one session writes another lists, reads
// and finds, a path held in the office is refused to everyone but its
// claim, a symbolic link never leads the door out of the working copy, and
// the context engine answers through the door with one savers line per
// success.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"
#include "tests/mcp_door.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

using CallResult = e2e::ToolAnswer;

// Drives the built door over a git repository and checks both the answer texts and what ends up on
// disk. The fixture binds the base class's Git and Calls to repo_, so a test gives just the
// arguments or tool calls. Tests that need files, links or commits make them first, then send one
// batch to one door process and read the answers in call order. Calls in a batch can build on
// earlier ones, since documents written and claims taken stay visible, so reordering a batch
// changes the expected texts.
class DocsDoorTest : public e2e::DoorRepoTest {
 protected:
  DocsDoorTest() : DoorRepoTest("docs-e2e") {}

  // Hides the two-argument base method, which is why the call inside has to be qualified.
  void Git(std::vector<std::string> args) { DoorRepoTest::Git(repo_, std::move(args)); }

  // Calls the tools in order in one door process in the repository.
  std::vector<CallResult> Calls(const std::vector<std::pair<std::string, std::string>>& calls) {
    return DoorRepoTest::Calls(repo_, calls, /*full=*/true);
  }
};

TEST_F(DocsDoorTest, WriteListReadAndSearchThroughTheDoor) {
  auto r = Calls({
      {"docs_write", R"({"path":"docs/plan.md","content":"# Plan\nship the door\n"})"},
      {"docs_write", R"({"path":"docs/plan/step.md","content":"first step: ship\n"})"},
      {"docs_write", R"({"path":"docs/plan.md","content":"again"})"},
      {"docs_list", R"({"dir":"docs","depth":2})"},
      {"docs_read", R"({"path":"docs/plan.md","bytes":7})"},
      {"docs_search", R"({"query":"SHIP"})"},
      {"docs_read", R"({"path":"src/main.go"})"},
  });
  // The size is asserted before any indexing, because a short answer list would otherwise be read
  // past its end.
  ASSERT_EQ(r.size(), 7u);
  // 21 B is the content as stored: "# Plan" and its newline make 7, "ship the door" and its
  // newline 14.
  EXPECT_EQ(r[0].text, "wrote docs/plan.md (21 B)\nRead it back with docs_read, or find it with docs_list.");
  EXPECT_FALSE(r[1].is_error) << r[1].text;
  EXPECT_TRUE(r[2].is_error);
  // The path is taken by the first call, so the write is refused with a free name. The listing
  // below still shows 21 B, not the 5 of "again".
  EXPECT_TRUE(base::Contains(r[2].text, "Free name: docs/plan-2.md.")) << r[2].text;
  EXPECT_EQ(r[3].text, "documents in docs (2):\n  docs/plan.md · doc · 21 B · has children\n    docs/plan/step.md · doc · 17 B");
  // Seven bytes end just after the first newline. The blank lines before the truncation note are
  // therefore that newline plus the note's own separator.
  EXPECT_EQ(r[4].text, "# docs/plan.md\n\n# Plan\n\n\n...(truncated: 7 B of 21 B shown, call docs_read again with a larger `bytes`)");
  // git grep in the repository finds the untracked documents too.
  EXPECT_EQ(r[5].text, "docs/plan.md:2: ship the door\ndocs/plan/step.md:1: first step: ship");
  EXPECT_TRUE(r[6].is_error);
  EXPECT_TRUE(base::HasPrefix(r[6].text, "refused: src/main.go is not a document.")) << r[6].text;
}

TEST_F(DocsDoorTest, AClaimedPathAndALinkOutAreRefused) {
  testutil::TempDir away{"docs-e2e-away"};
  ASSERT_TRUE(base::WriteFileAtomic(away.path() + "/secret.md", "s3cret"));
  // The target is an absolute path outside the repository, so out/secret.md looks local by name
  // but resolves into the other temporary folder.
  ASSERT_EQ(::symlink(away.path().c_str(), (repo_ + "/out").c_str()), 0);
  auto r = Calls({
      {"office_claim", R"({"id":"guide-writer","task":"rewrite the guide","paths":["docs/guide"]})"},
      {"docs_write", R"({"path":"docs/guide/a.md","content":"x"})"},
      {"docs_write", R"({"path":"docs/guide/a.md","content":"x","claim":"guide-writer"})"},
      {"docs_read", R"({"path":"out/secret.md"})"},
      {"docs_write", R"({"path":"out/new.md","content":"x"})"},
      {"docs_list", R"({"dir":"out"})"},
  });
  ASSERT_EQ(r.size(), 6u);
  ASSERT_FALSE(r[0].is_error) << r[0].text;
  EXPECT_TRUE(r[1].is_error);
  // The claim covers docs/guide, and a file below it is held too. The comparison stops before the
  // lease time, which differs on each run.
  EXPECT_TRUE(base::HasPrefix(r[1].text, "refused: docs/guide/a.md is held by [guide-writer] (rewrite the guide), lease until "))
      << r[1].text;
  EXPECT_TRUE(base::Contains(r[1].text, "pass claim=\"guide-writer\".")) << r[1].text;
  EXPECT_TRUE(base::HasPrefix(r[2].text, "wrote docs/guide/a.md")) << r[2].text;
  // Read, write and list through the link must all be refused, and the refusal must not leak the
  // content behind it.
  for (size_t i : {3u, 4u, 5u}) {
    EXPECT_TRUE(r[i].is_error) << i;
    EXPECT_TRUE(base::Contains(r[i].text, " is outside this working copy, and this door does not leave it")) << r[i].text;
    EXPECT_FALSE(base::Contains(r[i].text, "s3cret"));
  }
  // Looks at the link's target, since a write that followed the link would have landed there.
  EXPECT_FALSE(base::Exists(away.path() + "/new.md"));
}

TEST_F(DocsDoorTest, ALinkInTheRepositoryDoesNotOpenCredentialsOrRecords) {
  // Links a clone may carry: a document name that leads to the local .env,
  // and a folder that leads into the records folder.
  ASSERT_TRUE(base::WriteFileAtomic(repo_ + "/.env", "DB_PASSWORD=s3cret-in-env\n"));
  ASSERT_TRUE(base::MkdirAll(repo_ + "/docs", 0755));
  // A relative link target is resolved from the folder holding the link, so ../.env seen from docs
  // is the .env at the repository root.
  ASSERT_EQ(::symlink("../.env", (repo_ + "/docs/setup.md").c_str()), 0);
  ASSERT_EQ(::symlink("../.quorvel", (repo_ + "/docs/records").c_str()), 0);
  // The folder exists so that the forged write has a real place to land; its absence later then
  // comes from the refusal, not from a missing parent.
  ASSERT_TRUE(base::MkdirAll(repo_ + "/.quorvel/decisions", 0755));
  auto r = Calls({
      {"docs_read", R"({"path":"docs/setup.md"})"},
      {"docs_write", R"({"path":"docs/records/decisions/0009-forged.md","content":"x"})"},
  });
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(r[0].is_error);
  // The message names .env although the call asked for docs/setup.md: the decision follows the
  // resolved target, not the harmless name.
  EXPECT_EQ(r[0].text, "refused: .env holds credentials. Secrets live in Doppler, and this door neither reads nor writes them.");
  EXPECT_TRUE(r[1].is_error);
  EXPECT_TRUE(base::HasPrefix(r[1].text, "refused: .quorvel holds Quorvel's own records, not documents.")) << r[1].text;
  EXPECT_FALSE(base::Exists(repo_ + "/.quorvel/decisions/0009-forged.md"));
}

TEST_F(DocsDoorTest, ContextToolsAnswerWithTheEngineAndMeasureEachSuccess) {
  ASSERT_TRUE(base::WriteFileAtomic(repo_ + "/go.mod", "module example.com/m\n"));
  ASSERT_TRUE(base::MkdirAll(repo_ + "/store", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(repo_ + "/store/store.go", "package store\n\nfunc Get() int { return 1 }\n"));
  Git({"add", "-A"});
  Git({"commit", "-q", "-m", "code"});
  // The padded, upper-case size is accepted, while a "where" of blanks counts as no position and
  // fails.
  auto r = Calls({
      {"context_outline", R"({"size":" SMALL "})"},
      {"context_insert", R"({"symbol":"Get","where":"   ","body":"func Put() {}"})"},
  });
  ASSERT_EQ(r.size(), 2u);
  EXPECT_FALSE(r[0].is_error) << r[0].text;
  EXPECT_TRUE(base::HasPrefix(r[0].text, "shop: 1 package(s)\n")) << r[0].text;
  EXPECT_TRUE(base::Contains(r[0].text, " tokens of source)")) << r[0].text;
  EXPECT_TRUE(r[1].is_error);
  EXPECT_EQ(r[1].text, "say where the new code goes: before or after the symbol");
  auto ledger = base::ReadFile(home_.path() + "/.quorvel/savers.jsonl");
  ASSERT_TRUE(ledger);
  // Trimming drops the final newline, which would otherwise split off an empty last piece and
  // raise the count.
  const auto lines = base::Split(base::TrimSpace(*ledger), "\n");
  // Two calls but one line: the refused insert is not recorded.
  ASSERT_EQ(lines.size(), 1u) << *ledger;
  auto ev = base::Unmarshal(lines[0]);
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["saver"].as_string(), "context_engine");
  EXPECT_EQ((*ev)["project"].as_string(), "shop");
  EXPECT_GT((*ev)["spent"].as_int(), 0);
  // Zero is allowed for the saving, since one tiny source file may leave nothing to save; the
  // spending must be positive.
  EXPECT_GE((*ev)["saved"].as_int(), 0);
}

// True when `text` holds a byte a terminal acts on: a control character
// other than LF and TAB, or DEL.
bool HoldsRawControl(std::string_view text) {
  // unsigned char matters for UTF-8. The "·" in the answers starts with byte 0xC2, which is -62
  // where char is signed and would pass as below 0x20.
  for (const unsigned char c : text) {
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

TEST_F(DocsDoorTest, AnswersAndErrorsReachTheAgentWithTheirControlsMadeVisible) {
  // File names and contents are whatever the working copy holds: a title
  // sequence in a document's name and in a source file's, a screen clear
  // and a bell inside a document.
  const std::string odd = "esc\x1b]0;T\x07";
  ASSERT_TRUE(base::WriteFileAtomic(repo_ + "/" + odd + ".md", "x\n"));
  // The carriage return is here on purpose: the answer must show it as a visible \r while the line
  // feed after it stays a real line break.
  ASSERT_TRUE(base::WriteFileAtomic(repo_ + "/notes.md", "\x1b[2Jnote\x07 here\r\n"));
  ASSERT_TRUE(base::WriteFileAtomic(repo_ + "/go.mod", "module example.com/m\n"));
  ASSERT_TRUE(base::MkdirAll(repo_ + "/store", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(repo_ + "/store/" + odd + ".go", "package store\n\nfunc Get() int { return 1 }\n"));
  Git({"add", "-A"});
  Git({"commit", "-q", "-m", "code"});
  const std::string input = e2e::ToolCallLines({
                                {"docs_list", "{}"},
                                {"docs_read", R"({"path":"notes.md"})"},
                                {"docs_search", R"({"query":"note"})"},
                                {"context_find", R"({"name":"Get"})"},
                                {"context_outline", R"({"path":"store"})"},
                            }) +
                            "{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"tools/call\",\"params\":{\"name\":"
                            "\"no\\u001b]0;T\\u0007tool\",\"arguments\":{}}}\n";
  // Goes to Door directly instead of Calls, since the raw replies are needed for the protocol
  // error of the sixth request.
  std::vector<base::Json> replies = Door(repo_, input, /*full=*/true);
  ASSERT_EQ(replies.size(), 6u);
  auto r = e2e::AnswersById(replies, 5);
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_FALSE(r[i].protocol_error) << i;
    EXPECT_FALSE(r[i].is_error) << i << ": " << r[i].text;
    EXPECT_FALSE(HoldsRawControl(r[i].text)) << i << ": " << r[i].text;
  }
  // The doubled backslashes are C++ escapes: the answer holds a literal backslash and letter where
  // the file name holds the control byte.
  EXPECT_TRUE(base::Contains(r[0].text, "  esc\\e]0;T\\x07.md · doc · 2 B")) << r[0].text;
  EXPECT_TRUE(base::Contains(r[1].text, "\\e[2Jnote\\x07 here\\r\n")) << r[1].text;
  EXPECT_TRUE(base::Contains(r[2].text, "notes.md:1: ")) << r[2].text;
  EXPECT_TRUE(base::Contains(r[3].text, "esc\\e]0;T\\x07.go")) << r[3].text;
  // Found by id rather than position. The pointer refers into replies, which must stay unchanged
  // while it is used.
  const base::Json* unknown = nullptr;
  for (const auto& j : replies) {
    if (j["id"].as_int() == 6) unknown = &j;
  }
  ASSERT_NE(unknown, nullptr);
  const std::string message = (*unknown)["error"]["message"].as_string();
  // An unknown tool comes back as a JSON-RPC error, not as a tool result, so its echoed name needs
  // the same check separately.
  EXPECT_TRUE(base::HasPrefix(message, "unknown tool: no\\e]0;T\\x07tool")) << message;
  EXPECT_FALSE(HoldsRawControl(message)) << message;
}

TEST_F(DocsDoorTest, OfficeLinksCountFromClaimsWithoutADecisionModel) {
  auto r = Calls({
      {"office_links", "{}"},
      {"office_claim", R"({"id":"alpha","task":"rewrite the guide","paths":["docs"]})"},
      {"office_claim", R"({"id":"beta","task":"fix one page","paths":["web"]})"},
      {"office_links", "{}"},
  });
  ASSERT_EQ(r.size(), 4u);
  // Asked before any claim exists. The last answer differs from this one, which shows that the two
  // claims in between were seen.
  EXPECT_EQ(r[0].text, "nobody else holds a claim in this tree right now");
  EXPECT_FALSE(r[3].is_error);
  // docs and web do not overlap, so two claims give no link, and the note says what the count
  // rested on.
  EXPECT_EQ(r[3].text,
            "no links between the agents working this tree\n\n(counted from claims and uncommitted files only: no "
            "decision model on this machine)");
}

}  // namespace
}  // namespace qvl
