// The document tree: which folders a client may name, the clip of a hit's
// text, and the search over the documents of a real repository.
#include "runner/internal/codemap/doctree/doctree.hpp"

#include <gtest/gtest.h>

#include "runner/internal/git/gittest/gittest.hpp"

namespace qvl::doctree {
namespace {

TEST(ReadDir, CleansOrRefuses) {
  struct Case {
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
  EXPECT_EQ(clip(s), std::string(199, 'a') + "...");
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
  repo.Write("docs/new.mdx", "install untracked\n");
  repo.Write("ignored.md", "install ignored\n");
  const Context& ctx = Context::Background();
  auto all = Search(ctx, repo.path(), "", "INSTALL", false, false, 0);
  ASSERT_TRUE(all) << all.error().Message();
  std::vector<std::string> paths;
  for (const auto& h : all->hits) paths.push_back(h.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"README.md", "docs/guide.markdown", "docs/map.canvas.json", "docs/new.mdx"}));
  EXPECT_EQ(all->hits[1].Text, "Install it here");
  auto docs = Search(ctx, repo.path(), "docs", "install", false, true, 1);
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->hits.size(), 1u);
  EXPECT_EQ(docs->hits[0].Path, "docs/map.canvas.json");
  EXPECT_TRUE(docs->truncated);
  auto records = Search(ctx, repo.path(), ".quorvel/decisions", "install", false, false, 0);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->hits.size(), 1u);
  EXPECT_EQ(records->hits[0].Path, ".quorvel/decisions/0001.md");
  auto none = Search(ctx, repo.path(), "", "nowhere", false, false, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->hits.empty());
  auto bad = Search(ctx, repo.path(), "", "([", true, false, 0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("git grep refused the query: ")) << bad.error().Message();
}

}  // namespace
}  // namespace qvl::doctree
