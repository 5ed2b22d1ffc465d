// The document tree: which folders a client may name, the clip of a hit's
// text, and the search over the documents of a real repository.
#include "runner/internal/codemap/doctree/doctree.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

#include "runner/internal/git/gittest/gittest.hpp"

namespace qvl::doctree {
namespace {

// The table pairs input with either a cleaned folder or the full refusal text. `ReadDir` refuses
// at the first "..", before any resolving, so "docs/.." would be refused too although it stays
// inside. Names are compared lower-cased: ".GIT" matches, but its message is fixed text, while
// ".Npmrc" comes back in the client's own letters. ".quorvel/decisionsX" shares the readable
// prefix yet fails, because the byte after it is not a slash.
TEST(ReadDir, CleansOrRefuses) {
  struct Case {
    // An empty `refusal` marks a row that must succeed. `out` cannot tell the two apart, since ""
    // is also the valid answer for the whole working copy.
    std::string in, out, refusal;
  } cases[] = {
      {"", "", ""},
      {" docs//guides/./ ", "docs/guides", ""},
      {".quorvel/decisions", ".quorvel/decisions", ""},
      {".quorvel/decisions/2024", ".quorvel/decisions/2024", ""},
      {"/etc", "", "/etc is an absolute path: documents are addressed relative to the working copy"},
      {"docs/../..", "", "docs/../.. is outside this working copy"},
      {"a/.GIT/x", "", ".git is the repository's own history, not a document"},
      {".agent-hub", "", ".agent-hub is the room where sessions announce their work, not a document"},
      {"cfg/.env.local", "", ".env.local holds credentials and is never read"},
      {".Npmrc", "", ".Npmrc holds credentials and is never read"},
      {".quorvel", "", ".quorvel holds Quorvel's own records. Only .quorvel/decisions is readable as documents"},
      {".quorvel/decisionsX", "", ".quorvel holds Quorvel's own records. Only .quorvel/decisions is readable as documents"},
  };
  for (const auto& c : cases) {
    auto r = ReadDir(c.in);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.refusal) << c.in;
    }
  }
}

TEST(Clip, TrimsAndCutsAtACharacterBoundary) {
  EXPECT_EQ(clip("  short \t"), "short");
  EXPECT_EQ(clip(std::string(250, 'a')), std::string(200, 'a') + "...");
  // A two-byte character across the 200th byte is left out whole.
  const std::string s = std::string(199, 'a') + "\u00e9" + "tail";
  // The input is 199 + 2 + 4 = 205 bytes. Cutting at 200 leaves the lead byte of the two-byte
  // character without its continuation, so `clip` drops that byte as well and 199 remain before
  // the dots.
  EXPECT_EQ(clip(s), std::string(199, 'a') + "...");
  // The extension is matched on a lower-cased copy but cut from the name as given, so its letters
  // survive. ".canvas.json" has to match as a whole, for ".json" alone is no document extension.
  EXPECT_EQ(ExtOf("Map.Canvas.JSON"), ".Canvas.JSON");
  EXPECT_EQ(ExtOf("a.md"), ".md");
  EXPECT_EQ(ExtOf("a.txt"), "");
}

TEST(Search, OnlyDocumentsUnderTheFolder) {
  gittest::Repo repo;
  repo.Write(".gitignore", "ignored.md\n");
  repo.Write("README.md", "install the tool\n");
  repo.Write("docs/guide.markdown", "  Install it here  \n");
  repo.Write("docs/map.canvas.json", "{\"install\": 1}\n");
  repo.Write("src/main.c", "// install\n");
  repo.Write("node_modules/pkg/readme.md", "install\n");
  repo.Write(".quorvel/decisions/0001.md", "install decided\n");
  repo.Commit("docs");
  // Written after the commit, so this file and the next are untracked: `--untracked` brings in
  // new.mdx, while .gitignore keeps ignored.md out.
  repo.Write("docs/new.mdx", "install untracked\n");
  repo.Write("ignored.md", "install ignored\n");
  const Context& ctx = Context::Background();
  // A maximum of 0 is out of range and counts as 200, so nothing is cut here.
  auto all = Search(ctx, repo.path(), "", "INSTALL", false, false, 0);
  ASSERT_TRUE(all) << all.error().Message();
  std::vector<std::string> paths;
  for (const auto& h : all->hits) paths.push_back(h.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"README.md", "docs/guide.markdown", "docs/map.canvas.json", "docs/new.mdx"}));
  EXPECT_EQ(all->hits[1].Text, "Install it here");
  // With case kept, "Install it here" in guide.markdown no longer matches, so the canvas file
  // gives the first hit. The line in new.mdx then meets a full list of one and sets `truncated`.
  auto docs = Search(ctx, repo.path(), "docs", "install", false, true, 1);
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->hits.size(), 1u);
  EXPECT_EQ(docs->hits[0].Path, "docs/map.canvas.json");
  EXPECT_TRUE(docs->truncated);
  // The folder searched is stripped from each path before its components are judged, so the dotted
  // .quorvel that the caller names does not rule out the file below it. From the root the same
  // file is skipped.
  auto records = Search(ctx, repo.path(), ".quorvel/decisions", "install", false, false, 0);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->hits.size(), 1u);
  EXPECT_EQ(records->hits[0].Path, ".quorvel/decisions/0001.md");
  // git grep exits with 1 when no line matches; that has to come back as an empty result, not as
  // an error.
  auto none = Search(ctx, repo.path(), "", "nowhere", false, false, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->hits.empty());
  // git ran and rejected the pattern, so `Search` returns that error and does not fall back to the
  // walk, whose message would begin differently.
  auto bad = Search(ctx, repo.path(), "", "([", true, false, 0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("git grep refused the query: ")) << bad.error().Message();
}

// A person's grep columns are for their screen: a hit's text is the line.
TEST(Search, GrepColumnsOfTheConfigurationChangeNoHit) {
  gittest::Repo repo;
  repo.Write("README.md", "  install the tool\n");
  repo.Commit("docs");
  // The setting would put a column, here 3, between the line number and the text; `--no-column` on
  // the command line overrides it.
  repo.Git({"config", "grep.column", "true"});
  auto found = Search(Context::Background(), repo.path(), "", "install", false, false, 0);
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->hits.size(), 1u);
  EXPECT_EQ(found->hits[0].Line, 1);
  EXPECT_EQ(found->hits[0].Text, "install the tool");
}

// git prints every matching line of every file; the documents among them
// keep git's order, file by file and line by line, however the documents
// and the other files follow one another, and only documents count
// towards the limit.
TEST(Search, KeepsGitsOrderAcrossDocumentsAndOtherFiles) {
  gittest::Repo repo;
  const std::string three = "word one\nnone\nword two\nword three\n";
  // The names sit close together on purpose: a.md.txt falls between two documents, build.md is a
  // file while build/ is a skipped folder, .i.md is a dotted file but .hidden/ a dotted folder,
  // sub.md is a folder named like a document, and docsx only shares its first letters with docs.
  for (const char* rel : {"docs/a.md", "docs/a.md.txt", "docs/a.mdx", "docs/b.c", "docs/build.md",
                          "docs/build/x.md", "docs/c.MD", "docs/d.canvas.json", "docs/d.json", "docs/e.txt",
                          "docs/sub.md/f.txt", "docs/sub.md/g.markdown", "docs/.hidden/h.md", "docs/.i.md",
                          "docsx/j.md", "k.md", "l.h"}) {
    repo.Write(rel, three);
  }
  repo.Commit("tree");
  const Context& ctx = Context::Background();
  auto lines = [](const Found& f) {
    std::vector<std::string> out;
    for (const auto& h : f.hits) out.push_back(h.Path + ":" + std::to_string(h.Line) + ":" + h.Text);
    return out;
  };
  // Each document's three matching lines, in the order the files are named.
  auto expected = [](std::initializer_list<std::string> paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) {
      out.insert(out.end(), {p + ":1:word one", p + ":3:word two", p + ":4:word three"});
    }
    return out;
  };
  const std::vector<std::string> docs = expected({"docs/.i.md", "docs/a.md", "docs/a.mdx", "docs/build.md",
                                                  "docs/c.MD", "docs/d.canvas.json", "docs/sub.md/g.markdown"});
  auto under = Search(ctx, repo.path(), "docs", "word", false, true, 0);
  ASSERT_TRUE(under) << under.error().Message();
  EXPECT_EQ(lines(*under), docs);
  EXPECT_FALSE(under->truncated);
  auto all = Search(ctx, repo.path(), "", "word", false, true, 0);
  ASSERT_TRUE(all) << all.error().Message();
  // "docsx/j.md" follows all of docs/ because a slash sorts before "x".
  std::vector<std::string> everywhere = docs;
  for (const auto& l : expected({"docsx/j.md", "k.md"})) everywhere.push_back(l);
  EXPECT_EQ(lines(*all), everywhere);
  EXPECT_FALSE(all->truncated);
  // The limit reached on the last document's last line: what follows is
  // no document, so the list is whole.
  auto whole = Search(ctx, repo.path(), "", "word", false, true, static_cast<int>(everywhere.size()));
  ASSERT_TRUE(whole);
  EXPECT_EQ(lines(*whole), everywhere);
  // The limit is 27, nine documents of three lines. Only a further document line would set
  // `truncated`, and the l.h lines after k.md are none.
  EXPECT_FALSE(whole->truncated);
  // Reached at the end of a document, another document after the next
  // file, which is none: cut.
  auto cut = Search(ctx, repo.path(), "docs", "word", false, true, 6);
  ASSERT_TRUE(cut);
  // Six hits fill up with .i.md and a.md; a.md.txt is passed over, and the first line of a.mdx
  // marks the cut.
  EXPECT_EQ(lines(*cut), std::vector<std::string>(docs.begin(), docs.begin() + 6));
  EXPECT_TRUE(cut->truncated);
}

// A tree outside any repository: the walk road.
class Walk : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves only this helper, so the test that called it still runs on.
  void Write(const std::string& rel, std::string_view text) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(root_.sub(rel)), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(root_.sub(rel), text, 0644));
  }
  std::vector<std::string> Paths(const Found& f) {
    std::vector<std::string> out;
    for (const auto& h : f.hits) out.push_back(h.Path + ":" + std::to_string(h.Line));
    return out;
  }
  // `Search` looks for .git directly in the root and in no parent; this folder has none, which is
  // what selects the walk.
  testutil::TempDir root_{"doctree-walk-"};
  // Holds the link targets that must stay out of reach of a search in `root_`.
  testutil::TempDir outside_{"doctree-outside-"};
  Context ctx_ = Context::Background();
};

TEST_F(Walk, SearchesDocumentsAndSkipsWhatIsNoDocument) {
  Write("README.md", "intro\nInstall here\n");
  // The dot rule applies to folders only, so a dotted document is still read.
  Write(".hidden.md", "install hidden page\n");
  Write("docs/b.mdx", "x\ny\ninstall three\n");
  Write("docs/map.canvas.json", "{\"install\": 1}\n");
  Write("docs/notes.txt", "install\n");
  Write("node_modules/p/readme.md", "install\n");
  Write("dist/readme.md", "install\n");
  Write(".cache/readme.md", "install\n");
  // 8 + 1048576 bytes is just over the 1 MiB limit, so the file is passed over whole, its matching
  // first line included.
  Write("big.md", "install\n" + std::string(1 << 20, 'x'));
  auto all = Search(ctx_, root_.path(), "", "INSTALL", false, false, 0);
  ASSERT_TRUE(all) << all.error().Message();
  // The walk does not sort; this order is the one in which `base::EntriesAt` lists each folder.
  EXPECT_EQ(Paths(*all),
            (std::vector<std::string>{".hidden.md:1", "README.md:2", "docs/b.mdx:3", "docs/map.canvas.json:1"}));
  EXPECT_EQ(all->hits[1].Text, "Install here");
  EXPECT_FALSE(all->truncated);
  auto exact = Search(ctx_, root_.path(), "", "INSTALL", false, true, 0);
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->hits.empty());
  auto re = Search(ctx_, root_.path(), "docs", "^inst.ll t", true, false, 0);
  ASSERT_TRUE(re) << re.error().Message();
  EXPECT_EQ(Paths(*re), (std::vector<std::string>{"docs/b.mdx:3"}));
  auto bad = Search(ctx_, root_.path(), "", "([", true, false, 0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("that is not a valid regular expression: error parsing regexp: "))
      << bad.error().Message();
  // A folder that cannot be opened yields no hits rather than an error.
  auto missing = Search(ctx_, root_.path(), "no/such", "install", false, false, 0);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->hits.empty());
}

// A pattern for an empty line finds the empty lines there are, and none
// after the line feed that ends a document or in an empty one.
TEST_F(Walk, AFinalLineFeedEndsTheLastLine) {
  // The lines start at bytes 0, 4 and 5, and the one at 4 is empty. After "three" the scan stands
  // at 11, the size of the text, and stops before it could count a fourth line.
  Write("a.md", "one\n\nthree\n");
  Write("b.md", "no blank\n");
  Write("c.md", "");
  auto blank = Search(ctx_, root_.path(), "", "^$", true, false, 0);
  ASSERT_TRUE(blank) << blank.error().Message();
  EXPECT_EQ(Paths(*blank), (std::vector<std::string>{"a.md:2"}));
}

TEST_F(Walk, IgnoresLetterCaseBeyondASCII) {
  Write("de.md", "erste Zeile\nStraße ÜBER alles\n");
  Write("en.md", "OVER all\nx over\n");
  // The needle is not ASCII, so the whole text is lower-cased by the Unicode mapping before the
  // search.
  auto de = Search(ctx_, root_.path(), "", "über", false, false, 0);
  ASSERT_TRUE(de);
  EXPECT_EQ(Paths(*de), (std::vector<std::string>{"de.md:2"}));
  auto en = Search(ctx_, root_.path(), "", "oVeR", false, false, 0);
  ASSERT_TRUE(en);
  EXPECT_EQ(Paths(*en), (std::vector<std::string>{"en.md:1", "en.md:2"}));
}

TEST_F(Walk, CountsHitsToTheLimit) {
  std::string lines;
  for (int i = 0; i < 201; ++i) lines += "hit\n";
  // Four bytes a line, so this keeps exactly 200 of the 201 lines.
  Write("a.md", lines.substr(0, 200 * 4));
  for (int max : {0, -5, 500}) {
    auto r = Search(ctx_, root_.path(), "", "hit", false, false, max);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->hits.size(), 200u) << max;
    EXPECT_FALSE(r->truncated) << "exactly 200 matches are all of them";
  }
  // a.md has used up the limit, so `Lines` is asked for 0 matches here; it still returns one more
  // than asked, and that one sets `truncated`.
  Write("b.md", "hit\n");
  auto over = Search(ctx_, root_.path(), "", "hit", false, false, 0);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->hits.size(), 200u);
  EXPECT_TRUE(over->truncated);
  // The pattern branch of `Lines` counts on its own, so its limit is checked too: it returns four
  // lines and the fourth marks the cut.
  auto three = Search(ctx_, root_.path(), "", "hit", true, false, 3);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->hits.size(), 3u);
  EXPECT_TRUE(three->truncated);
}

TEST_F(Walk, NeverFollowsALinkOutOrRoundInACircle) {
  ASSERT_TRUE(base::WriteFileAtomic(outside_.sub("secret.md"), "install the private key\n", 0600));
  ASSERT_TRUE(base::MkdirAll(outside_.sub("elsewhere"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(outside_.sub("elsewhere/page.md"), "install elsewhere\n", 0644));
  Write("docs/inside.md", "install inside\n");
  ASSERT_EQ(::symlink(outside_.sub("secret.md").c_str(), root_.sub("notes.md").c_str()), 0);
  // This link stays inside the tree, so it is read and reported under its own path. The target is
  // listed as well, since hits are not merged by file.
  ASSERT_EQ(::symlink("docs/inside.md", root_.sub("alias.md").c_str()), 0);
  ASSERT_EQ(::symlink(outside_.sub("elsewhere").c_str(), root_.sub("away").c_str()), 0);
  // Entering this link would lead back to the root without end; links are judged as links, and
  // this one has no document extension either.
  ASSERT_EQ(::symlink("..", root_.sub("docs/loop").c_str()), 0);
  // A pipe with a document's name: the walk drops it by type before opening it, as a plain open
  // for reading would wait for a writer.
  ASSERT_EQ(::mkfifo(root_.sub("pipe.md").c_str(), 0644), 0);
  auto r = Search(ctx_, root_.path(), "", "install", false, false, 0);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Paths(*r), (std::vector<std::string>{"alias.md:1", "docs/inside.md:1"}));
}

}  // namespace
}  // namespace qvl::doctree
