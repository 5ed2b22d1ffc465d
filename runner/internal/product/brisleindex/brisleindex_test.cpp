/*
 * Checks the page index from its path and title helpers up to the whole command. The helpers get
 * literal strings, Collect gets page trees written into temporary directories, and the command
 * runs through brisle, which hands back its exit code and both output texts. The token and the web
 * app's address reach the command through environment variables, so those tests set them before
 * each run. One test answers requests from a local server; the other command runs end at a check
 * or at an empty tree.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/product/brisleindex/brisleindex.hpp"

// Defined by the fuzz target, which has to be linked into this test for the corpus replay at the
// end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::brisleindex {
namespace {

// A failed ASSERT returns from this helper alone: the test is marked failed, but its body goes on
// after the call.
void put(const std::string& path, std::string_view data) {
  ASSERT_TRUE(testutil::WriteFixture(path, data));
}

TEST(Brisle, ParentsAndSlugs) {
  // The parent is the document named like the folder: "pages/guide/intro.md" without its last part
  // is "pages/guide", and ".md" is added. None of these files exist, so the answer comes from the
  // text alone.
  EXPECT_EQ(ParentOf("pages/guide/intro.md"), "pages/guide.md");
  EXPECT_EQ(ParentOf("pages/guide/map.canvas.json"), "pages/guide.md");
  EXPECT_EQ(ParentOf("pages/top.md"), "");
  // A path outside pages/ has no parent either.
  EXPECT_EQ(ParentOf("top.md"), "");
  EXPECT_EQ(ParentOf("pages/a/b/c.md"), "pages/a/b.md");
  EXPECT_EQ(Slug("pages/a/map.canvas.json"), "map");
  EXPECT_EQ(Slug("pages/intro.md"), "intro");
  EXPECT_EQ(Slug(".canvas.json"), "");
  // Both endings come off, first ".canvas.json" and then ".md", which leaves "x".
  EXPECT_EQ(Slug("x.md.canvas.json"), "x");
  EXPECT_EQ(Slug(".md"), "");
}

TEST(Brisle, Titles) {
  // The first level-one heading wins, even indented and after other text, and the spaces around
  // its words are dropped.
  EXPECT_EQ(titleFrom("intro\n  #  Guide to it  \n# later\n", "doc", "f"), "Guide to it");
  // A deeper heading, or a "#" with no space after it, is no title, so the fallback is used.
  EXPECT_EQ(titleFrom("## only sub\n#hashtag\n", "doc", "f"), "f");
  // A canvas title keeps its outer spaces, yet one made of spaces alone counts as missing.
  EXPECT_EQ(titleFrom(R"({"title":"  Map "})", "canvas", "f"), "  Map ");
  EXPECT_EQ(titleFrom(R"({"title":"   "})", "canvas", "f"), "f");
  EXPECT_EQ(titleFrom("not json", "canvas", "f"), "f");
  // A long title is cut to 200 bytes, even inside a character.
  std::string long_title = std::string(199, 'a') + "я" + std::string(99, 'b');
  // The Cyrillic letter takes two bytes in UTF-8, so 199 + 2 + 99 = 300, and the cut at byte 200
  // falls between its two halves.
  ASSERT_EQ(long_title.size(), 300u);
  const std::string t = titleFrom("# " + long_title, "doc", "f");
  EXPECT_EQ(t.size(), 200u);
  EXPECT_EQ(t, long_title.substr(0, 200));
}

TEST(Brisle, CollectWalksThePageTree) {
  testutil::TempDir dir("qvl-brisle-");
  // A root without a pages/ folder is an empty index, not an error.
  auto none = Collect(dir.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  put(dir.sub("pages/guide.md"), "# Guide\n");
  put(dir.sub("pages/guide/intro.md"), "## sub only\n");
  put(dir.sub("pages/guide/map.canvas.json"), R"({"title":"The map"})");
  put(dir.sub("pages/readme.txt"), "# not a page");
  put(dir.sub("pages/node_modules/x.md"), "# never");
  // Six bytes of heading plus kMaxTitleRead bytes exceed the limit, so the title is expected to be
  // "big" from the file name, not "Big" from the heading.
  put(dir.sub("pages/big.md"), "# Big\n" + std::string(kMaxTitleRead, 'x'));
  auto pages = Collect(dir.path());
  ASSERT_TRUE(pages) << pages.error().Message();
  std::vector<std::string> got;
  for (const auto& p : *pages) got.push_back(p.Path + "|" + p.Parent + "|" + p.Title + "|" + p.Kind);
  // In byte order "." comes before "/", so pages/guide.md stands ahead of everything in
  // pages/guide/. The .txt file and the page under node_modules must be missing.
  EXPECT_EQ(got, (std::vector<std::string>{"pages/big.md||big|doc", "pages/guide.md||Guide|doc",
                                           "pages/guide/intro.md|pages/guide.md|intro|doc",
                                           "pages/guide/map.canvas.json|pages/guide.md|The map|canvas"}));
  // The comparison is on the text, so the order of the keys is fixed here too.
  EXPECT_EQ(base::Marshal(ToJSON((*pages)[0])), R"({"path":"pages/big.md","parent":"","title":"big","kind":"doc"})");
}

TEST(Brisle, TooManyPagesStopTheWalk) {
  testutil::TempDir dir("qvl-brisle-");
  // The loop includes kMaxPages itself, so it writes 5001 files, one more than allowed.
  for (size_t i = 0; i <= kMaxPages; ++i) put(dir.sub("pages/p" + std::to_string(i) + ".md"), "");
  auto pages = Collect(dir.path());
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error().Message(), "страниц больше 5000 — похоже, это не дерево страниц");
}

using testutil::Ran;

Ran brisle(const std::vector<std::string>& words) {
  return testutil::Capture([&](std::ostream& out, std::ostream& err) { return Run(words, out, err); });
}

TEST(Brisle, Words) {
  // Clearing the variable makes the missing-token refusal below independent of the environment the
  // tests run in.
  testutil::ScopedEnv env("QVL_BRISLE_TOKEN", std::nullopt);
  env.Set("QVL_APP_URL", "http://127.0.0.1:1/");
  EXPECT_TRUE(brisle({}).out.starts_with("qvl brisle reindex --project <key> [--root <dir>]\n\n"));
  auto bad = brisle({"index"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_TRUE(bad.err.starts_with("qvl brisle: неизвестный глагол \"index\"\nqvl brisle reindex")) << bad.err;
  auto flags = brisle({"reindex", "--colour"});
  EXPECT_EQ(flags.code, 2);
  EXPECT_NE(flags.err.find("-project"), std::string::npos) << flags.err;
  // A project of blanks counts as none. No token is set yet, so this message also shows that the
  // project is checked before the token.
  EXPECT_EQ(brisle({"reindex", "--project", " "}).err,
            "нужен --project: страницы разных репозиториев не смешиваются в одном дереве\n");
  // One dash and the "=" form are accepted too: the run gets past the project check and stops at
  // the token.
  EXPECT_EQ(brisle({"reindex", "-project=git:x"}).err,
            "нет токена: положи его в QVL_BRISLE_TOKEN (значение называет владелец, в файл рядом с кодом оно не "
            "пишется)\n");
  env.Set("QVL_BRISLE_TOKEN", "tok");
  testutil::TempDir dir("qvl-brisle-");
  auto empty = brisle({"reindex", "--project", "git:x", "--root", dir.path()});
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out, "страниц в " + dir.path() + "/pages нет — индексировать нечего\n");
  env.Set("QVL_APP_URL", "http://pages.example");
  // The folder is still empty, but the result is now 2 instead of 0: the address is checked before
  // the empty tree is reported.
  auto plain = brisle({"reindex", "--project", "git:x", "--root", dir.path()});
  EXPECT_EQ(plain.code, 2);
  EXPECT_EQ(plain.err, "адрес приложения \"http://pages.example\" не https: токен по открытому каналу не отправляется\n");
}

// The index's refusal is shown cut to 4096 bytes of whole letters: the
// terminal gets no half of one.
TEST(Brisle, ARefusalIsCutOnAWholeCharacter) {
  // One byte and 3000 two-byte letters make 6001 bytes. 2047 whole letters end at byte 1 + 4094 =
  // 4095 and the next would end at 4097, so a limit of 4096 keeps 4095.
  std::string russian = "x";
  for (int i = 0; i < 3000; ++i) russian += "\u0436";
  net::testing::TestServer server([&](net::ResponseWriter& w, net::Request&) {
    w.WriteHeader(500);
    (void)w.Write(russian);
  });
  testutil::TempDir dir("qvl-brisle-");
  put(dir.sub("pages/a.md"), "# A\n");
  testutil::ScopedEnv env("QVL_BRISLE_TOKEN", "tok");
  env.Set("QVL_APP_URL", server.URL(""));
  auto refused = brisle({"reindex", "--project", "git:x", "--root", dir.path()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "pages/a.md: индекс ответил 500 " + russian.substr(0, 4095) + "\n");
}

// Runs the stored fuzz inputs through the fuzz target as an ordinary test.
TEST(BrisleFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/brisleindex", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::brisleindex
