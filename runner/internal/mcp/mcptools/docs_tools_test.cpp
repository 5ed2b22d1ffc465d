/*
 * Runs the four docs tools against a throwaway working copy and pins the sentences they answer
 * with. The fixture makes the root, Write and Mkdir fill it, and Call builds the tools for that
 * root and runs one by name. Refusals come back as errors behind "refused: ", while a missing
 * document, a missing folder or a search without matches is an ordinary answer. Steps within a
 * test build on the files earlier steps left, so their order matters. The helper test and the git
 * search test do without the fixture.
 */
#include "runner/internal/mcp/mcptools/docs_tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/lines.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gittest/gittest.hpp"
#include "runner/internal/mcp/mcplocal/test_support.hpp"

namespace qvl::mcptools {
namespace {

using namespace std::chrono_literals;
using mcplocal::Answer;

// gtest makes a new fixture object for each test, so each one starts with its own empty root and
// no files carry over.
class DocsToolsTest : public mcplocal::testing::ToolsTest {
 protected:
  // The base part is set up first. A failed assertion here is fatal in SetUp, so gtest then skips
  // the test body instead of running it without a root.
  void SetUp() override {
    ToolsTest::SetUp();
    ASSERT_TRUE(base::MkdirAll(root_, 0755));
  }

  // Tests count on missing parent folders being made, as with plan/deeper/leaf.md. A failed ASSERT
  // leaves only this helper: the failure is recorded, but the calling test goes on.
  void Write(std::string_view rel, std::string_view data) {
    const std::string p = root_ + "/" + std::string(rel);
    ASSERT_TRUE(testutil::WriteFixture(p, data, 0644));
  }
  void Mkdir(std::string_view rel) { ASSERT_TRUE(base::MkdirAll(root_ + "/" + std::string(rel), 0755)); }

  // The tools are built anew for each call, so whatever one call passes on to the next lies
  // outside the tool objects, as files on disk do.
  Answer Call(const std::string& root, std::string_view name, std::string_view args) {
    return mcplocal::testing::CallNamed(DocsTools(root), name, args);
  }
  Answer Call(std::string_view name, std::string_view args) override { return Call(root_, name, args); }

  // Must stay declared before root_: members are initialised in declaration order, and root_ takes
  // its path from dir_.
  testutil::TempDir dir_;
  std::string root_ = dir_.sub("shop");
};

// Agents see the tools in this order, so a reordering fails here as surely as a renaming.
TEST_F(DocsToolsTest, TheFamilyInOrderWithItsHints) {
  const auto tools = DocsTools(root_);
  // Fatal on purpose, because the loop and the schema check below index up to tools[3].
  ASSERT_EQ(tools.size(), 4u);
  const char* names[] = {"docs_list", "docs_read", "docs_search", "docs_write"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(tools[i].Name, names[i]);
    EXPECT_FALSE(tools[i].Hidden);
    EXPECT_EQ(tools[i].InputSchema["additionalProperties"], base::Json(false));
    // The last of the four, docs_write at index 3, is the one that carries the destructive hints.
    EXPECT_EQ(tools[i].Annotations, i == 3 ? mcplocal::destructiveHints() : mcplocal::readOnlyHints()) << names[i];
  }
  // Compared as serialised text, so the order counts too. The other arguments, such as overwrite
  // and claim, stay optional.
  EXPECT_EQ(base::Marshal(tools[3].InputSchema["required"]), R"(["path","content"])");
}

TEST_F(DocsToolsTest, GuardSentences) {
  const std::string cred = " holds credentials. Secrets live in Doppler, and this door neither reads nor writes them.";
  // Follows the whole path as given, unlike the credentials sentence, which names one component.
  const std::string not_doc =
      " is not a document. This door handles .canvas.json, .md, .markdown, .mdx; source files belong to your editor "
      "tools, not here.";
  struct Case {
    std::string path, refusal;  // empty: accepted
  };
  // Paths are judged after ".." is resolved: docs/../../x.md ends above the root and is refused,
  // while docs/../a.md ends at a.md and passes. Each component counts, not just the last, so
  // a/.envrc/notes.md is refused for its folder. The .git rule ignores case and .GIT is answered
  // as .git, whereas .Quorvel passes since that name is matched exactly. The near miss .en shows
  // that a shared beginning with .env is not enough.
  const Case cases[] = {
      {"/etc/passwd.md", "/etc/passwd.md is an absolute path: this door takes paths relative to the working copy"},
      {"../x.md", "../x.md is outside this working copy, and this door does not leave it"},
      {"docs/../../x.md", "docs/../../x.md is outside this working copy, and this door does not leave it"},
      {".GIT/config.md", ".git is the repository's own history, not a document. Read it with git in the terminal; "
                         "this door never touches it."},
      {".quorvel/notes.md", ".quorvel holds Quorvel's own records, not documents. Decisions are written with "
                            "log_decision and promote_decision, the repository map with map_declare and map_apply."},
      {".Quorvel/notes.md", ""},
      {"config/.env.local/x.md", ".env.local" + cred},
      {"a/.envrc/notes.md", ".envrc" + cred},
      {".npmrc/a.md", ".npmrc" + cred},
      {".en/a.md", ""},
      {"src/main.cpp", "src/main.cpp" + not_doc},
      {"docs/../a.md", ""},
  };
  for (const auto& c : cases) {
    auto r = docsFilePath(root_, c.path);
    if (c.refusal.empty()) {
      // gtest evaluates the streamed message only when the check fails, so error() is not called
      // on an accepted path.
      EXPECT_TRUE(r) << c.path << ": " << r.error().Message();
    } else {
      // Fatal, because the next line reads error(), which exists only for a refused path.
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().Message(), c.refusal);
    }
  }
  // The guard is asked about a bare name without a document extension, as happens with the folders
  // given to docs_list and docs_search.
  EXPECT_EQ(docsGuard(root_, ".npmrc").error().Message(), ".npmrc" + cred);
  // Every tool answers a refusal behind "refused: ", as an error.
  EXPECT_EQ(Refused("docs_read", R"({"path":"src/main.cpp"})"), "refused: src/main.cpp" + not_doc);
  // Nineteen characters are "refused: " (9), ".quorvel" (8) and " h" (2), enough to tell which
  // rule answered.
  EXPECT_EQ(Refused("docs_list", R"({"dir":".quorvel"})").substr(0, 19), "refused: .quorvel h");
  EXPECT_EQ(Refused("docs_search", R"({"query":"x","dir":"../up"})"),
            "refused: ../up is outside this working copy, and this door does not leave it");
  // The name ends in .md and would pass as a document, so this shows that the credentials rule
  // comes before the extension.
  EXPECT_EQ(Refused("docs_write", R"({"path":".env.md","content":"k"})"), "refused: .env.md" + cred);
  // The path is accepted, so the missing file gives a plain answer, and that answer shows the
  // cleaned path a.md.
  EXPECT_EQ(Ok("docs_read", R"({"path":"docs/../a.md"})"),
            "No such document in this working copy: a.md (docs_list shows what is here)");
}

TEST_F(DocsToolsTest, ListsPinnedFoldersFirstThenFoldersThenDocuments) {
  // Created out of order so that the listing has to sort them. The mix of Zeta and alpha shows
  // that case is ignored: by byte value Zeta would come first.
  for (const char* d : {"roadmap", "docs", "Zeta", "alpha", "node_modules", ".github"}) Mkdir(d);
  Write("alpha/one.md", "1");
  // alpha ends up with five entries, of which the listing counts three. The count is therefore not
  // one of documents, as one.md is the only document there.
  Write("alpha/.DS_Store", "x");
  Write("alpha/tool.go", "x");
  Mkdir("alpha/.cache");
  Mkdir("alpha/dist");
  // 1500 / 1024 is 1.46, shown with one decimal as 1.5 KB.
  Write("README.md", std::string(1500, 'r'));
  Write("b.canvas.json", "{}");
  Write("main.go", "package main");
  // The six rows are four folders and two documents. node_modules, .github and main.go have no row
  // and are not counted in the header either.
  EXPECT_EQ(Ok("docs_list", "{}"),
            "documents in the root of this working copy (6):\n"
            "  docs · folder · 0 inside\n"
            "  roadmap · folder · 0 inside\n"
            "  alpha · folder · 3 inside\n"
            "  Zeta · folder · 0 inside\n"
            "  b.canvas.json · canvas · 2 B\n"
            "  README.md · doc · 1.5 KB");
  // A skipped or dotted folder asked for by name is listed like any other.
  Write("node_modules/pkg/readme.md", "x");
  EXPECT_EQ(Ok("docs_list", R"({"dir":"node_modules"})"),
            "documents in node_modules (1):\n  node_modules/pkg · folder · 1 inside");
  EXPECT_EQ(Ok("docs_list", R"({"dir":"nowhere"})"), "No such folder in this working copy: nowhere");
  // A file given as dir gets the same answer as a name that does not exist.
  EXPECT_EQ(Ok("docs_list", R"({"dir":"README.md"})"), "No such folder in this working copy: README.md");
  EXPECT_EQ(Ok("docs_list", R"({"dir":"docs"})"),
            "No documents in docs. Nothing is hidden: this level has no .canvas.json / .md / .markdown / .mdx file, "
            "and no folder that could hold one.\nCreate the first one with docs_write, for example path "
            "\"docs/notes.md\". In this repository written work lives in docs/ and pages/.");
}

// A folder named like a document without its extension, here plan beside plan.md, gets no row of
// its own. Its contents appear indented under the document once the depth allows.
TEST_F(DocsToolsTest, CompanionFoldersOpenUnderTheirDocument) {
  Write("plan.md", "p");
  Write("plan/step.md", "s");
  Write("plan/deeper/leaf.md", "l");
  // At the default depth only the mark "has children" tells of the folder, and the header counts
  // the one row shown.
  EXPECT_EQ(Ok("docs_list", "{}"), "documents in the root of this working copy (1):\n  plan.md · doc · 1 B · has children");
  // The second level adds two rows. plan/deeper stays closed and reports just how many entries it
  // has.
  EXPECT_EQ(Ok("docs_list", R"({"depth":2})"),
            "documents in the root of this working copy (3):\n"
            "  plan.md · doc · 1 B · has children\n"
            "    plan/deeper · folder · 1 inside\n"
            "    plan/step.md · doc · 1 B");
  // A large or fractional depth is accepted and opens everything here. leaf.md comes directly
  // under its folder, ahead of step.md, because folders are listed before documents on each level.
  EXPECT_EQ(Ok("docs_list", R"({"depth":99.7})"),
            "documents in the root of this working copy (4):\n"
            "  plan.md · doc · 1 B · has children\n"
            "    plan/deeper · folder · 1 inside\n"
            "      plan/deeper/leaf.md · doc · 1 B\n"
            "    plan/step.md · doc · 1 B");
  // A depth that is not a number opens one level.
  EXPECT_EQ(Ok("docs_list", R"({"depth":"3"})"), Ok("docs_list", "{}"));
}

TEST_F(DocsToolsTest, ListingCutsAt200Rows) {
  // The zero-padded numbers make name order equal to number order, so row 200 has to be n199.md.
  for (int i = 0; i < 250; ++i) Write(fmt::format("many/n{:03}.md", i), "x");
  const std::string out = Ok("docs_list", R"({"dir":"many"})");
  auto lines = base::Split(out, "\n");
  // One header, 200 rows and one closing line make 202. The header still gives the full 250, and
  // the closing line the remaining 50.
  ASSERT_EQ(lines.size(), 202u);
  EXPECT_TRUE(testutil::LinesAre(lines, {{0, "documents in many (250):"},
                                         {200, "  many/n199.md · doc · 1 B"},
                                         {201, "  ... 50 more, open a narrower dir"}}));
}

TEST_F(DocsToolsTest, ReadsCutOnACharacterBoundary) {
  std::string body(65535, 'a');
  body += "é";  // straddles the 65536-byte ceiling
  // The body has 65537 bytes by now, so 4463 more bring it to 70000, which is 68.4 KB.
  body += std::string(70000 - body.size(), 'b');
  Write("docs/long.md", body);
  const std::string out = Ok("docs_read", R"({"path":"docs/long.md"})");
  // A cut at 65536 bytes would keep only the first of the two bytes of "é". That half is dropped,
  // leaving 65535 bytes, which still round to 64.0 KB.
  EXPECT_EQ(out, "# docs/long.md\n\n" + std::string(65535, 'a') +
                     "\n\n...(truncated: 64.0 KB of 68.4 KB shown, call docs_read again with a larger `bytes`)");
  // 0.5 is cut down to 0 and taken as a real limit, not as a missing argument, so the body is
  // empty and the note says 0 B.
  EXPECT_EQ(Ok("docs_read", R"({"path":"docs/long.md","bytes":0.5})"),
            "# docs/long.md\n\n\n\n...(truncated: 0 B of 68.4 KB shown, call docs_read again with a larger `bytes`)");
  Write("docs/short.md", "hello");
  // A limit equal to the file's size cuts nothing, so no note follows.
  EXPECT_EQ(Ok("docs_read", R"({"path":"docs/short.md","bytes":5})"), "# docs/short.md\n\nhello");
  // A FIFO is no document and never blocks the read.
  ASSERT_EQ(::mkfifo((root_ + "/docs/pipe.md").c_str(), 0644), 0);
  // Nothing opens the pipe for writing, so a plain blocking open for reading would hang the test
  // here.
  EXPECT_EQ(Ok("docs_read", R"({"path":"docs/pipe.md"})"),
            "No such document in this working copy: docs/pipe.md (docs_list shows what is here)");
}

TEST(DocsHelpers, HumanSizeAndTrimToRune) {
  struct Size {
    int64_t n;
    const char* want;
  };
  // The unit is chosen before rounding: 1048575 is one byte short of a megabyte and so reads
  // "1024.0 KB", not "1.0 MB".
  for (const Size& c : {Size{0, "0 B"}, Size{1023, "1023 B"}, Size{1024, "1.0 KB"}, Size{1048575, "1024.0 KB"},
                        Size{1048576, "1.0 MB"}}) {
    EXPECT_EQ(humanSize(c.n), c.want) << c.n;
  }
  // 0xC3 opens a two-byte character whose second byte is missing.
  EXPECT_EQ(trimToRune("ab\xc3"), "ab");
  // These are the first two of the three bytes of the euro sign; the next check has all three and
  // keeps them.
  EXPECT_EQ(trimToRune("ab\xe2\x82"), "ab");
  EXPECT_EQ(trimToRune("a\xe2\x82\xac"), "a\xe2\x82\xac");
  EXPECT_EQ(trimToRune("a\xef\xbf\xbd"), "a\xef\xbf\xbd");  // an encoded U+FFFD is a character
  // Neither byte can occur in UTF-8, and both go, so trimming does not stop after one bad byte.
  EXPECT_EQ(trimToRune("a\xff\xfe"), "a");
  // Continuation bytes without an opening byte are all removed, even though five are more than one
  // character can have.
  EXPECT_EQ(trimToRune("\x80\x80\x80\x80\x80"), "");
}

TEST_F(DocsToolsTest, SearchesByWalkingAFolderWithoutGit) {
  Write("docs/a.md", "intro\n  Install the tool  \n");
  Write("docs/b.markdown", "nothing\nINSTALL again\n");
  Write("node_modules/x.md", "install\n");
  Write("src/c.go", "install\n");
  // Case is ignored by default, lines are numbered from 1 and shown without their outer spaces.
  // The matches in node_modules and in the .go file are left out.
  EXPECT_EQ(Ok("docs_search", R"({"query":"install"})"), "docs/a.md:2: Install the tool\ndocs/b.markdown:2: INSTALL again");
  // With case on, neither "Install" nor "INSTALL" equals the lower-case query. Finding nothing is
  // an answer, not an error.
  EXPECT_EQ(Ok("docs_search", R"({"query":"install","case":true})"),
            "nothing matches \"install\" in the documents of the root of this working copy");
  // Exactly one line matches and max is 1, so the list is full but not cut, and no note about more
  // matches follows.
  EXPECT_EQ(Ok("docs_search", R"({"query":"^IN.TALL","regex":true,"case":true,"max":1})"), "docs/b.markdown:2: INSTALL again");
  // Cut at the maximum, the list says there is more.
  EXPECT_EQ(Ok("docs_search", R"({"query":"install","max":1})"),
            "docs/a.md:2: Install the tool\n...(the first 1 matches; there are more: pass a larger `max` (200 at "
            "most) or narrow `dir`)");
  EXPECT_EQ(Refused("docs_search", R"({"query":"  "})"), "refused: say what to look for");
  // Only the opening is compared, because the reason for the bad pattern follows it.
  EXPECT_TRUE(base::HasPrefix(Refused("docs_search", R"({"query":"(","regex":true})"),
                              "that is not a valid regular expression: "));
}

TEST(DocsSearch, RunsGitGrepInARepositoryWithUntrackedFiles) {
  gittest::Repo repo;
  repo.Write("docs/tracked.md", "alpha beta\n");
  repo.Write("docs/sub/new.mdx", "beta untracked\n");
  repo.Write("src/code.go", "beta\n");
  repo.Identify();
  repo.Commit("first");
  // Written after the commit and never added, so git does not track it. A plain git grep searches
  // tracked files only and would miss it.
  repo.Write("docs/later.md", "gamma beta\n");
  auto tool = docsSearch(repo.path());
  auto a = tool.Handle(Context::Background(), *base::Unmarshal(R"({"query":"beta","dir":"docs"})"));
  EXPECT_FALSE(a.IsError) << a.Text;
  // Results come in path order, with tracked and untracked files mixed.
  EXPECT_EQ(a.Text, "docs/later.md:1: gamma beta\ndocs/sub/new.mdx:1: beta untracked\ndocs/tracked.md:1: alpha beta");
  // The open group makes the pattern invalid. In a repository the refusal is worded as git grep's,
  // unlike the one from the folder walk.
  a = tool.Handle(Context::Background(), *base::Unmarshal(R"({"query":"a(","regex":true})"));
  EXPECT_TRUE(a.IsError);
  EXPECT_TRUE(base::HasPrefix(a.Text, "git grep refused the query: ")) << a.Text;
}

TEST_F(DocsToolsTest, WritesRefuseOverwritesAndOfferAFreeName) {
  // The folders docs/deep do not exist yet and are made by the write. The content is stored
  // unchanged: two spaces, "one" and the line break make 6 bytes.
  EXPECT_EQ(Ok("docs_write", R"({"path":"docs/deep/a.md","content":"  one\n"})"),
            "wrote docs/deep/a.md (6 B)\nRead it back with docs_read, or find it with docs_list.");
  EXPECT_EQ(base::ReadFile(root_ + "/docs/deep/a.md").value_or(""), "  one\n");
  auto st = base::Stat(root_ + "/docs/deep/a.md");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode & 0777, 0644u);
  const std::string tail = ". Pass overwrite:true if replacing the existing document is what you mean.";
  EXPECT_EQ(Refused("docs_write", R"({"path":"docs/deep/a.md","content":"two"})"),
            "refused: docs/deep/a.md already exists, and writing over it would lose whatever is in it.\nFree name: "
            "docs/deep/a-2.md" + tail);
  Write("docs/deep/a-2.md", "x");
  // a.md and a-2.md are both taken now, so the search for a free name moves on to 3.
  EXPECT_EQ(freeDocName(root_, "docs/deep/a.md"), "docs/deep/a-3.md");
  // The refused write must have left the first content in place.
  EXPECT_EQ(base::ReadFile(root_ + "/docs/deep/a.md").value_or(""), "  one\n");
  // A replaced document keeps its mode: a private one stays private.
  ASSERT_EQ(::chmod((root_ + "/docs/deep/a.md").c_str(), 0600), 0);
  EXPECT_EQ(Ok("docs_write", R"({"path":"docs/deep/a.md","content":"two","overwrite":true})"),
            "replaced docs/deep/a.md (3 B)\nRead it back with docs_read, or find it with docs_list.");
  EXPECT_EQ(base::ReadFile(root_ + "/docs/deep/a.md").value_or(""), "two");
  st = base::Stat(root_ + "/docs/deep/a.md");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode & 0777, 0600u);
  // overwrite:true is no error when the name is still free, and empty content makes a valid
  // document of 0 bytes.
  EXPECT_TRUE(base::HasPrefix(Ok("docs_write", R"({"path":"fresh.md","content":"","overwrite":true})"), "replaced fresh.md (0 B)"));
  // No temporary is left beside the document.
  auto names = base::ReadDir(root_ + "/docs/deep");
  ASSERT_TRUE(names);
  // The two are a.md and a-2.md; a leftover temporary would be a third.
  EXPECT_EQ(names->size(), 2u);
}

TEST_F(DocsToolsTest, WritesNeverGoThroughALink) {
  // A second temporary folder plays the part of the world outside the working copy.
  testutil::TempDir away;
  ASSERT_TRUE(base::WriteFileAtomic(away.path() + "/target.md", "theirs"));
  Mkdir("docs");
  ASSERT_EQ(::symlink((away.path() + "/target.md").c_str(), (root_ + "/docs/out.md").c_str()), 0);
  ASSERT_EQ(::symlink(away.path().c_str(), (root_ + "/docs/away").c_str()), 0);
  Write("docs/real.md", "mine");
  ASSERT_EQ(::symlink("real.md", (root_ + "/docs/alias.md").c_str()), 0);
  EXPECT_EQ(Refused("docs_write", R"({"path":"docs/out.md","content":"x","overwrite":true})"),
            "refused: docs/out.md is outside this working copy, and this door does not leave it");
  // new.md does not exist, so the refusal has to come from resolving its parent folder, which is
  // the link.
  EXPECT_EQ(Refused("docs_write", R"({"path":"docs/away/new.md","content":"x"})"),
            "refused: docs/away/new.md is outside this working copy, and this door does not leave it");
  // This link stays inside the working copy, so the rule about leaving it does not apply. It is
  // refused for being a link, even with overwrite:true.
  EXPECT_EQ(Refused("docs_write", R"({"path":"docs/alias.md","content":"x","overwrite":true})"),
            "refused: docs/alias.md is a symbolic link, and this door writes documents, not the files links point to.");
  // The answers alone do not prove that nothing was written, so the targets are checked as well.
  EXPECT_EQ(base::ReadFile(away.path() + "/target.md").value_or(""), "theirs");
  EXPECT_FALSE(base::Exists(away.path() + "/new.md"));
  EXPECT_EQ(base::ReadFile(root_ + "/docs/real.md").value_or(""), "mine");
  EXPECT_EQ(Refused("docs_read", R"({"path":"docs/out.md"})"),
            "refused: docs/out.md is outside this working copy, and this door does not leave it");
}

TEST_F(DocsToolsTest, ALinkToRecordsOrCredentialsIsRefusedLikeTheirOwnName) {
  const std::string cred = " holds credentials. Secrets live in Doppler, and this door neither reads nor writes them.";
  const std::string records = ".quorvel holds Quorvel's own records, not documents. Decisions are written with "
                              "log_decision and promote_decision, the repository map with map_declare and map_apply.";
  Write(".env", "API_KEY=hunter2");
  Write(".quorvel/decisions/0001-keep.md", "kept");
  Mkdir("docs");
  // A relative target is resolved from the folder that holds the link, so from docs/ it leads to
  // .env in the root.
  ASSERT_EQ(::symlink("../.env", (root_ + "/docs/cfg.md").c_str()), 0);
  ASSERT_EQ(::symlink("../.quorvel", (root_ + "/docs/rec").c_str()), 0);
  ASSERT_EQ(::symlink("docs", (root_ + "/guide").c_str()), 0);
  Write("docs/plan.md", "plan");
  // The refusal names what the link leads to, .env, and not the harmless name that was asked for.
  EXPECT_EQ(Refused("docs_read", R"({"path":"docs/cfg.md"})"), "refused: .env" + cred);
  EXPECT_EQ(Refused("docs_read", R"({"path":"docs/rec/decisions/0001-keep.md"})"), "refused: " + records);
  // The new file has no path of its own to resolve yet, so the link in the middle of the path must
  // be followed to find the records folder.
  EXPECT_EQ(Refused("docs_write", R"({"path":"docs/rec/decisions/0002-forged.md","content":"x"})"),
            "refused: " + records);
  EXPECT_EQ(Refused("docs_list", R"({"dir":"docs/rec"})"), "refused: " + records);
  EXPECT_EQ(Refused("docs_search", R"({"query":"kept","dir":"docs/rec"})"), "refused: " + records);
  EXPECT_FALSE(base::Exists(root_ + "/.quorvel/decisions/0002-forged.md"));
  // A link that stays among documents is followed as before.
  EXPECT_EQ(Ok("docs_read", R"({"path":"guide/plan.md"})"), "# guide/plan.md\n\nplan");
}

TEST_F(DocsToolsTest, AHeldPathIsRefusedUnlessTheClaimIsTheCallers) {
  Mkdir(".git");
  const std::string hub = agenthub::Dir(root_);
  // The claim names a folder, and the checks below expect it to hold the files beneath as well.
  agenthub::Claim mine{.ID = "guide-writer", .Task = "rewrite the guide", .Paths = {"docs/guide"}, .Room = "docs-room"};
  // The lease runs two hours from the test's clock. The refusal gives 16:00 as its end, so the
  // clock stands at 14:00.
  ASSERT_TRUE(agenthub::Save(hub, now_, 2h, mine));
  const std::string held = Refused("docs_write", R"({"path":"docs/guide/intro.md","content":"x"})");
  EXPECT_EQ(held,
            "refused: docs/guide/intro.md is held by [guide-writer] (rewrite the guide), lease until 2026-03-05T16:00:00Z.\n"
            "Ask them with office_ask (room=\"docs-room\"), or write somewhere else. If that claim is yours, pass "
            "claim=\"guide-writer\".");
  EXPECT_FALSE(base::Exists(root_ + "/docs/guide/intro.md"));
  // The claim's id opens the held path to its owner, and spaces around the id do not matter.
  EXPECT_TRUE(base::HasPrefix(Ok("docs_write", R"({"path":"docs/guide/intro.md","content":"x","claim":" guide-writer "})"),
                              "wrote docs/guide/intro.md"));
  EXPECT_TRUE(base::HasPrefix(Ok("docs_write", R"({"path":"docs/other.md","content":"x"})"), "wrote docs/other.md"));
  // A folder link to the held place is held too: the write would land there.
  ASSERT_EQ(::symlink("docs/guide", (root_ + "/handbook").c_str()), 0);
  // The refusal shows the path as the caller wrote it, although the claim was found through the
  // folder the link leads to.
  EXPECT_TRUE(base::HasPrefix(Refused("docs_write", R"({"path":"handbook/sneak.md","content":"x"})"),
                              "refused: handbook/sneak.md is held by [guide-writer] (rewrite the guide)"));
  EXPECT_FALSE(base::Exists(root_ + "/docs/guide/sneak.md"));
  // A lease that has passed holds nothing.
  now_ = now_.Add(3h);
  // Three hours are past the two-hour lease, so the same folder takes a write without any claim.
  EXPECT_TRUE(base::HasPrefix(Ok("docs_write", R"({"path":"docs/guide/more.md","content":"x"})"), "wrote"));
}

}  // namespace
}  // namespace qvl::mcptools
