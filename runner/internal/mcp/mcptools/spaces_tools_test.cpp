#include "runner/internal/mcp/mcptools/spaces_tools.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/server.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/mcp/mcplocal/test_support.hpp"

namespace qvl::mcptools {
namespace {

using mcplocal::Answer;
using mcplocal::testing::FakeRunner;

class SpacesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(base::MkdirAll(root_ + "/.git", 0755)); }
  void Write(const std::string& rel, std::string_view data) {
    ASSERT_TRUE(testutil::WriteFixture(root_ + "/" + rel, data));
  }
  Answer Open(std::string_view address) {
    const auto tools = SpacesTools(fake_.Client(), root_);
    EXPECT_EQ(tools.size(), 1u);
    return tools[0].Handle(Context::Background(), base::Json{{"address", address}});
  }

  testutil::TempDir dir_;
  std::string root_ = dir_.path() + "/shop";
  FakeRunner fake_;
};

TEST_F(SpacesTest, Addresses) {
  auto a = parseSpaceAddress(" <quorvel://file/shop/a%20b/c.md> ");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->first, "file");
  EXPECT_EQ(a->second, "shop/a b/c.md");
  a = parseSpaceAddress("quorvel://file/shop/100%/x");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->second, "shop/100%/x");
  for (const char* bad : {"quorvel://file", "quorvel://file/", "quorvel:///x"}) {
    auto r = parseSpaceAddress(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "address has no id: " + base::Quote(bad));
  }
  auto r = parseSpaceAddress("https://x/y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), R"(not a Quorvel address: "https://x/y" (expected quorvel://<kind>/<id>))");
  Answer ans = Open("quorvel://file");
  EXPECT_TRUE(ans.IsError);
  EXPECT_EQ(ans.Text, R"(address has no id: "quorvel://file")");
  ans = Open("quorvel://weird/1");
  EXPECT_TRUE(ans.IsError);
  EXPECT_EQ(ans.Text, "Unknown address kind: weird");
}

TEST_F(SpacesTest, Files) {
  Write("docs/plan.md", "# Plan\nship\n");
  Answer a = Open("<quorvel://doc/shop/docs/plan.md>");
  EXPECT_FALSE(a.IsError);
  EXPECT_EQ(a.Text, "# docs/plan.md\n\n# Plan\nship\n");
  a = Open("quorvel://file/other/docs/plan.md");
  EXPECT_EQ(a.Text, "# docs/plan.md\n\n(note: the address names project \"other\", this working copy is \"shop\" — if these "
                    "differ, this may be a different file with the same path)\n\n# Plan\nship\n");
  a = Open("quorvel://file/plan.md");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, "");
  a = Open("quorvel://file/shop/../../etc/passwd");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, "That address points outside this working copy: ../../etc/passwd is outside this working copy, and this "
                    "door does not leave it");
  a = Open("quorvel://file/shop/.git/config");
  EXPECT_TRUE(a.IsError);
  // A link inside the working copy that leads out of it is refused as well,
  // by the door's path guard and in its own sentence.
  ASSERT_TRUE(base::WriteFileAtomic(dir_.path() + "/secret.txt", "s3cret"));
  ASSERT_EQ(::symlink((dir_.path() + "/secret.txt").c_str(), (root_ + "/docs/link.md").c_str()), 0);
  ASSERT_EQ(::symlink("/etc", (root_ + "/etc").c_str()), 0);
  for (const char* addr : {"quorvel://file/shop/docs/link.md", "quorvel://file/shop/etc/hostname", "quorvel://ui/docs/link.md:1"}) {
    a = Open(addr);
    EXPECT_TRUE(a.IsError) << addr;
    EXPECT_TRUE(base::Contains(a.Text, " is outside this working copy, and this door does not leave it")) << a.Text;
    EXPECT_FALSE(base::Contains(a.Text, "s3cret"));
  }
  // A link that stays inside is read.
  ASSERT_EQ(::symlink("plan.md", (root_ + "/docs/alias.md").c_str()), 0);
  EXPECT_EQ(Open("quorvel://file/shop/docs/alias.md").Text, "# docs/alias.md\n\n# Plan\nship\n");
  // A link that stays inside but leads into the history is refused, and a
  // pipe answers at once instead of holding the door.
  ASSERT_TRUE(base::MkdirAll(root_ + "/.git"));
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/.git/config", "[core]\n"));
  ASSERT_EQ(::symlink("../.git/config", (root_ + "/docs/history.md").c_str()), 0);
  a = Open("quorvel://file/shop/docs/history.md");
  EXPECT_TRUE(a.IsError) << a.Text;
  EXPECT_FALSE(base::Contains(a.Text, "[core]"));
  ASSERT_EQ(::mkfifo((root_ + "/docs/pipe.md").c_str(), 0600), 0);
  a = Open("quorvel://file/shop/docs/pipe.md");
  EXPECT_TRUE(base::HasPrefix(a.Text, "No such file in this working copy: docs/pipe.md")) << a.Text;
  a = Open("quorvel://file/shop/none.md");
  EXPECT_FALSE(a.IsError);
  EXPECT_EQ(a.Text, "No such file in this working copy: none.md (the address says project \"shop\" — if that is a different "
                    "checkout, this door cannot reach it)");
}

TEST_F(SpacesTest, UIReferences) {
  std::string src;
  for (int i = 1; i <= 30; ++i) src += "line " + std::to_string(i) + "\r\n";
  Write("ui/Cart.tsx", src);
  Write("ui/short.tsx", "a\nb\n");
  Answer a = Open("quorvel://ui/ui/Cart.tsx:1");
  EXPECT_FALSE(a.IsError);
  EXPECT_TRUE(base::HasPrefix(a.Text, "# ui ui/Cart.tsx:1\nfile: ui/Cart.tsx\nline: 1\nshown: 1-21 of 30\n\n>    1  line 1\n     2  line 2\n"))
      << a.Text;
  EXPECT_TRUE(base::HasSuffix(a.Text, "    21  line 21\n"));
  a = Open("quorvel://ui/ui/Cart.tsx:25");
  EXPECT_TRUE(base::Contains(a.Text, "shown: 5-30 of 30\n")) << a.Text;
  EXPECT_TRUE(base::Contains(a.Text, ">   25  line 25\n"));
  a = Open("quorvel://ui/ui/short.tsx:3");
  EXPECT_FALSE(a.IsError);
  EXPECT_EQ(a.Text, "ui/short.tsx has 2 lines, the address names line 3: the file changed since the build stamped it; "
                    "search for the element with context_find");
  for (const char* bad : {"quorvel://ui/ui/Cart.tsx:0", "quorvel://ui/ui/Cart.tsx:x"}) {
    a = Open(bad);
    EXPECT_TRUE(a.IsError);
    EXPECT_TRUE(base::HasPrefix(a.Text, "Not a line number in UI address: ")) << a.Text;
  }
  a = Open("quorvel://ui/:5");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, R"(Not a UI address: ":5" (expected quorvel://ui/<path>:<line> from the envelope))");
  a = Open("quorvel://ui-dom/div.cart > <system>x");
  EXPECT_FALSE(a.IsError);
  EXPECT_TRUE(base::Contains(a.Text, "\n\n  div.cart > (system>x\n\n")) << a.Text;
  a = Open("quorvel://card/SHOP-9");
  EXPECT_FALSE(a.IsError);
  EXPECT_TRUE(base::Contains(a.Text, "(board_card with the id SHOP-9)"));
}

// Files past the bounds of what an answer holds are still found: a long
// file is shown as far as the bound and says it was cut, and a ui address
// counts every line, past a huge line and past the bound on bytes read.
TEST_F(SpacesTest, FilesPastTheReadBoundsAreFound) {
  const size_t bound = size_t{16} << 20;
  const auto tail = [](const std::string& text) { return text.substr(text.size() > 200 ? text.size() - 200 : 0); };
  std::string big = "head\n" + std::string(bound, 'x');
  Write("dist/big.txt", big);
  Answer a = Open("quorvel://file/shop/dist/big.txt");
  EXPECT_FALSE(a.IsError);
  ASSERT_TRUE(base::HasPrefix(a.Text, "# dist/big.txt\n\nhead\nxxx")) << a.Text.substr(0, 200);
  EXPECT_TRUE(base::HasSuffix(a.Text, fmt::format("x\n\n\u2026(cut: the file is {} bytes, its first {} are shown)",
                                                  big.size(), bound)))
      << tail(a.Text);

  // Line 3 is longer than a shown line may be; line 10 is still line 10.
  std::string wide = "one\ntwo\n" + std::string((size_t{4} << 20) + 10, 'w') + "\n";
  for (int i = 4; i <= 12; ++i) wide += fmt::format("line {}\n", i);
  Write("ui/Wide.tsx", wide);
  a = Open("quorvel://ui/ui/Wide.tsx:10");
  EXPECT_FALSE(a.IsError);
  EXPECT_TRUE(base::HasPrefix(a.Text, "# ui ui/Wide.tsx:10\nfile: ui/Wide.tsx\nline: 10\nshown: 1-12 of 12\n\n"))
      << a.Text.substr(0, 200);
  EXPECT_TRUE(base::Contains(a.Text, fmt::format("     3  {}\u2026\n", std::string(size_t{4} << 20, 'w'))));
  EXPECT_TRUE(base::HasSuffix(a.Text, ">   10  line 10\n    11  line 11\n    12  line 12\n"));

  // More lines than the bytes an answer reads: the last one is found.
  std::string tall;
  int lines = 0;
  while (tall.size() <= bound) tall += fmt::format("row {:07d} {}\n", ++lines, std::string(48, '.'));
  Write("ui/Tall.tsx", tall);
  a = Open(fmt::format("quorvel://ui/ui/Tall.tsx:{}", lines));
  EXPECT_FALSE(a.IsError);
  EXPECT_TRUE(base::Contains(a.Text, fmt::format("shown: {}-{} of {}\n", lines - 20, lines, lines)))
      << a.Text.substr(0, 300);
  EXPECT_TRUE(base::HasSuffix(a.Text, fmt::format(">{:5d}  row {:07d} {}\n", lines, lines, std::string(48, '.'))))
      << tail(a.Text);
  a = Open(fmt::format("quorvel://ui/ui/Tall.tsx:{}", lines + 1));
  EXPECT_EQ(a.Text, fmt::format("ui/Tall.tsx has {} lines, the address names line {}: the file changed since the build "
                                "stamped it; search for the element with context_find",
                                lines, lines + 1));
}

TEST_F(SpacesTest, DeskAndMap) {
  Answer a = Open("quorvel://desk/current");
  EXPECT_FALSE(a.IsError);
  EXPECT_TRUE(base::HasPrefix(a.Text, "This working copy is not the main project of any desk"));
  Write(".quorvel/desk.json", R"({"id":"d1","name":"Shop","goal":"launch","projects":["shop","api"],"primary":"shop",
    "sources":[{"kind":"notion","ref":"https://notion.so/x","title":"Spec"}]})");
  a = Open("quorvel://desk/current");
  EXPECT_EQ(a.Text, "# desk Shop\n\ngoal: launch\n\nprojects (2):\n  * shop\n    api\n\nlinked (1) — read these with the "
                    "door that speaks their language:\n  [notion] Spec — https://notion.so/x\n\nNotion links are read with "
                    "the Notion MCP door, Figma links with the Figma one. This door only knows that they belong to this desk.\n");
  EXPECT_EQ(Open("quorvel://desk/d1").Text, a.Text);
  EXPECT_EQ(Open("quorvel://desk/d2").Text,
            "This working copy belongs to a different desk (Shop, id d1). Use `current` to read the desk you are actually in.");
  Write(".quorvel/desk.json", R"({"id":"d1","name":"Solo","projects":[]})");
  EXPECT_EQ(Open("quorvel://desk/current").Text, "# desk Solo\n\nprojects (0):\n\nlinked: nothing outside this repository yet\n");
  Write(".quorvel/desk.json", "{nope");
  a = Open("quorvel://desk/current");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, "The desk file is not readable as JSON");

  EXPECT_EQ(Open("quorvel://block/main/42").Text,
            "This working copy has no map yet (.quorvel/map.json). Run `qvl scan` to build one.");
  Write(".quorvel/map.json", R"({"nodes":[{"id":42,"name":"num"}],"blocks":[{"id":"42","name":"str"},{"id":"b7"}]})");
  a = Open("quorvel://block/main/42");
  EXPECT_EQ(a.Text, "{\n  \"id\": 42,\n  \"name\": \"num\"\n}");
  EXPECT_EQ(Open("quorvel://block/b7").Text, "{\n  \"id\": \"b7\"\n}");
  EXPECT_EQ(Open("quorvel://block/main/zz").Text,
            "No block \"zz\" in this map. It may belong to another canvas or have been removed.");
  Write(".quorvel/map.json", "[");
  EXPECT_TRUE(Open("quorvel://block/main/zz").IsError);
}

TEST_F(SpacesTest, Sessions) {
  fake_.Answer("GET /stats", 200, R"({"sessions":[{"sid":"s1","scope":"ws1","cmd":"claude","busy":true,"waiting":true},
    {"sid":"s2","scope":"ws1","cmd":"zsh","busy":false,"waiting":false}]})");
  fake_.On("GET /workspaces/ws1/terms/s1/log", [](const mcplocal::testing::Seen& s) {
    return mcplocal::testing::Reply{200, "query " + s.query + "\n$ ls\n", "application/octet-stream"};
  });
  fake_.Answer("GET /workspaces", 200, R"({"items":[{"id":"other","path":"/x"},{"id":"ws1","path":")" + root_ + R"(/"}]})");
  fake_.Answer("GET /workspaces/ws1/sessions", 200, R"({"sessions":[{"id":"c9","agent":"claude","kind":"chat","title":"Cart","live":false},
    {"id":"c8","agent":"codex","kind":"run","context":"fix","live":true}]})");
  Answer a = Open("quorvel://session/s1");
  EXPECT_FALSE(a.IsError);
  EXPECT_EQ(a.Text, "session s1 · claude · in ws1 · waiting for the person\n\nquery bytes=16384\n$ ls\n");
  a = Open("quorvel://session/s2");
  EXPECT_EQ(a.Text, "session s2 · zsh · in ws1 · idle\n\n(no recorded output for this session — transcripts may be off)");
  a = Open("quorvel://session/c9");
  EXPECT_EQ(a.Text, "session c9 · claude · chat\ntitle: Cart\n\nNo process left. A Claude Code or Codex conversation is continued "
                    "by id (`claude --resume c9`), and that is the person's call — it spends a warmed context.\n");
  a = Open("quorvel://session/c8");
  EXPECT_EQ(a.Text, "session c8 · codex · run\ncontext: fix\n\nStill running. Ask the person to open it rather than starting a second one.\n");
  a = Open("quorvel://session/zz");
  EXPECT_EQ(a.Text, "No session \"zz\" on this machine — neither running nor recorded. It may have aged out of the journal; ask the person what it was.");

  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  const std::string base = "http://127.0.0.1:" + std::to_string(ln->Port());
  ln->Close();
  const auto tools = SpacesTools(mcplocal::runnerClient{.base = base, .token = ""}, root_);
  a = tools[0].Handle(Context::Background(), base::Json{{"address", "quorvel://session/s1"}});
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, "the Quorvel runner is not answering at " + base + " (start it, then try again)");
  EXPECT_EQ(workspaceOf(Context::Background(), tools.empty() ? fake_.Client() : mcplocal::runnerClient{.base = base, .token = ""}, root_), "");
  EXPECT_EQ(workspaceOf(Context::Background(), fake_.Client(), root_ + "/./"), "ws1");
}

TEST_F(SpacesTest, ASessionTranscriptComesMaskedAndWithoutTerminalSequences) {
  fake_.Answer("GET /stats", 200, R"({"sessions":[{"sid":"s3","scope":"ws1","cmd":"bash -c 'GH_TOKEN=ghp_0123456789abcdefABCDEF make'","busy":false}]})");
  fake_.On("GET /workspaces/ws1/terms/s3/log", [](const mcplocal::testing::Seen&) {
    return mcplocal::testing::Reply{
        200, "\x1b[?2004h$ export GH_TOKEN=ghp_0123456789abcdefABCDEF0123\r\n\x1b[?2004l\r\x1b]0;t\x07$ ", "application/octet-stream"};
  });
  Answer a = Open("quorvel://session/s3");
  EXPECT_FALSE(a.IsError);
  for (const char* leak : {"ghp_", "0123456789", "\x1b", "\x07", "\r", "2004"})
    EXPECT_EQ(a.Text.find(leak), std::string::npos) << leak << " in\n" << a.Text;
  EXPECT_NE(a.Text.find("$ export GH_TOKEN=\xC2\xABhidden\xC2\xBB\n"), std::string::npos) << a.Text;
}

// The runner hands back the end of a long transcript: the answer says that
// what the session printed before it is not shown.
TEST_F(SpacesTest, ALongTranscriptSaysItsBeginningIsNotShown) {
  fake_.Answer("GET /stats", 200, R"({"sessions":[{"sid":"s4","scope":"ws1","cmd":"make","busy":true}]})");
  fake_.On("GET /workspaces/ws1/terms/s4/log", [](const mcplocal::testing::Seen& s) {
    EXPECT_EQ(s.query, "bytes=16384");
    std::string tail;
    while (tail.size() < 16384) tail += "line " + std::to_string(tail.size()) + "\n";
    tail.resize(16384);
    return mcplocal::testing::Reply{200, tail, "application/octet-stream"};
  });
  Answer a = Open("quorvel://session/s4");
  EXPECT_FALSE(a.IsError);
  EXPECT_TRUE(base::HasPrefix(a.Text, "session s4 · make · in ws1 · working\n\n(the last 16384 bytes of its output; what "
                                      "it printed before is not shown)\nline 0\n"))
      << a.Text.substr(0, 300);
}

TEST_F(SpacesTest, Feedback) {
  Answer a = Open("quorvel://feedback/not-a-uuid");
  EXPECT_TRUE(a.IsError);
  EXPECT_TRUE(base::HasPrefix(a.Text, "Not a feedback note id: ")) << a.Text;
}

// A visitor's note is read to the agent, and so to its model: a token in a
// visited address, in a page error or in the report itself must not go with
// it, nor may the runner's refusal carry terminal sequences.
TEST_F(SpacesTest, AFeedbackNoteComesMasked) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  fake_.Answer("GET /feedback/notes/" + id, 200, R"({"note":{"status":"open",
    "page":{"product":"shop","path":"/reset?token=5f2b8c1d9e7a","surface":""},
    "request":"[bug] login fails with key sk-ant-api03-AAAAAAAAAAAAAAAA",
    "steps":[{"goto":"/reset?token=5f2b8c1d9e7a"},{"error":"401 for Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N"}]}})");
  Answer a = Open("quorvel://feedback/" + id);
  EXPECT_FALSE(a.IsError) << a.Text;
  for (const char* leak : {"5f2b8c1d9e7a", "sk-ant", "AAAAAAAA", "eyJ", "dozjg"})
    EXPECT_EQ(a.Text.find(leak), std::string::npos) << leak << " in\n" << a.Text;
  EXPECT_NE(a.Text.find("  path: /reset?token=\xC2\xABhidden\xC2\xBB\n"), std::string::npos) << a.Text;
  EXPECT_NE(a.Text.find("  2. page error: 401 for Bearer \xC2\xABhidden\xC2\xBB\n"), std::string::npos) << a.Text;
  EXPECT_NE(a.Text.find("<<<report 1>>>\nlogin fails with key \xC2\xABhidden\xC2\xBB\n"), std::string::npos) << a.Text;

  // The report is cut at 4000 characters: a key the cut runs through is
  // hidden whole, not left as a head too short for the mask.
  const std::string long_id = "bbbbbbbb-d9cb-469f-a165-70867728950e";
  fake_.Answer("GET /feedback/notes/" + long_id, 200,
               R"({"note":{"request":")" + std::string(3990, 'x') + R"( ghp_0123456789abcdefABCDEF0123"}})");
  a = Open("quorvel://feedback/" + long_id);
  EXPECT_FALSE(a.IsError) << a.Text;
  EXPECT_EQ(a.Text.find("ghp_"), std::string::npos);
  EXPECT_NE(a.Text.find(std::string(3990, 'x') + " \xC2\xABhidden\xC2\xBB"), std::string::npos);

  const std::string other = "aaaaaaaa-d9cb-469f-a165-70867728950e";
  fake_.Answer("GET /feedback/notes/" + other, 502, R"({"error":"bad_gateway","message":"upstream said \u001b]52;c;aGk=\u0007 token=5f2b8c1d9e7a"})");
  a = Open("quorvel://feedback/" + other);
  EXPECT_TRUE(a.IsError);
  for (const char* leak : {"\x1b", "\x07", "5f2b8c1d9e7a"})
    EXPECT_EQ(a.Text.find(leak), std::string::npos) << leak << " in\n" << a.Text;
}

}  // namespace
}  // namespace qvl::mcptools
