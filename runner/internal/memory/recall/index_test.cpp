#include "runner/internal/memory/recall/index.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::recall {
namespace {

TEST(Split, ChunksFollowLineBreaksAndCarryTheirHeading) {
  std::string text = "# Title\n";
  for (int i = 0; i < 40; ++i) text += "line number " + std::to_string(i) + " of the body text\n";
  auto chunks = Split({"code", "a.md", "a.md", "a.md", text, 1});
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].Key, "code:a.md#0");
  EXPECT_TRUE(base::HasPrefix(chunks[0].Text, "# Title\n"));
  EXPECT_TRUE(base::HasPrefix(chunks[1].Text, "# Title\nline number")) << chunks[1].Text;
  EXPECT_EQ(chunks[1].Hash, Hash(chunks[1].Text));
  EXPECT_TRUE(Split({"code", "e", "e", "e", "  \n", 0}).empty());
}

TEST(Lexical, RanksByBM25AndFindsFoldedWords) {
  std::vector<Chunk> chunks = {
      {"c:a#0", "c", "a", "a", "a", "the recall of a cache", 0, ""},
      {"c:b#0", "c", "b", "b", "b", "nothing to see here", 0, ""},
      {"c:c#0", "c", "c", "c", "c", "recall recall recall", 0, ""},
  };
  Lexical lex(chunks);
  auto hits = lex.Search("recall", 5);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].index, 2u);
  EXPECT_EQ(hits[0].Rank, 1);
  auto folded = lex.Search("\u0440\u0435\u043a\u043e\u043b\u043b", 5);  // the Russian spelling
  ASSERT_EQ(folded.size(), 2u);
  EXPECT_TRUE(Lexical().Search("x", 3).empty());
}

TEST(Code, TakesSourceAndProseButNotSecretsIgnoredOrHiddenFiles) {
  testutil::TempDir repo("recall-code-");
  Context ctx;
  proc::Command git;
  git.argv = {"git", "init", "-q", repo.path()};
  ASSERT_TRUE(proc::Run(ctx, git));
  auto put = [&](const std::string& rel, const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(base::Join(repo.path(), rel))));
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(repo.path(), rel), text));
  };
  put("main.go", "package main\n");
  put("README.md", "# hi\n");
  put("gen/out.go", "package gen\n");
  put(".gitignore", "gen/\n");
  put(".env", "KEY=1\n");
  put("prod.pem", "x\n");
  put("bin.c", std::string("a\0b", 3));
  put("node_modules/x/index.js", "x\n");
  put("data.csv", "1,2\n");
  auto docs = NewCode(repo.path())->Docs(ctx, {{"code:README.md", Hash("# hi\n")}});
  ASSERT_TRUE(docs);
  std::vector<std::string> ids;
  for (const auto& d : docs->docs) ids.push_back(d.ID);
  EXPECT_EQ(ids, std::vector<std::string>{"main.go"});
  EXPECT_EQ(docs->unchanged, std::vector<std::string>{"README.md"});
}

}  // namespace
}  // namespace qvl::recall
