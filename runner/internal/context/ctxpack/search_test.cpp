/*
 * Checks repository search and the fallback from Find to it, through an Engine over throwaway
 * folders. The index is built in the background, so a test that needs passages or index files
 * searches once to start the build, calls Wait, and then looks at the result. A temporary home
 * stands beside each temporary repository, because the index may be stored under either. The last
 * test watches open file descriptors to see when the engine lets go of an index.
 */
#include "runner/internal/context/ctxpack/search.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/context/ctxpack/answers.hpp"
#include "runner/internal/context/ctxpack/engine.hpp"
#include "runner/internal/context/ctxpack/test_support.hpp"
#include "runner/internal/context/recallstore/recallstore.hpp"

namespace qvl::ctxpack {
namespace {

using namespace std::chrono_literals;
using testing::Put;

TEST(Search, Excerpts) {
  EXPECT_EQ(Excerpt("a \n\t b"), "a b");
  std::string words;
  // Sixty times five bytes is 300, past the 240-byte bound, so the excerpt has to be cut; the 243
  // below is 240 plus the three dots.
  for (int i = 0; i < 60; ++i) words += "word ";
  std::string e = Excerpt(words);
  EXPECT_TRUE(base::HasSuffix(e, "..."));
  EXPECT_LE(e.size(), 243u);
  // With no white space to cut at, the cut falls at exactly 240 bytes.
  EXPECT_EQ(Excerpt(std::string(300, 'x')), std::string(240, 'x') + "...");
}

TEST(Search, AnswersWithPassagesOnceTheIndexIsBuilt) {
  testutil::TempHome home("search-home-");
  testutil::TempDir repo("search-repo-");
  Put(repo.path(), {{"net/retry.go", "package net\n\n// Backoff waits longer after every failed attempt.\nfunc Backoff(n int) int {\n\treturn n * 2\n}\n"},
                    {"docs/guide.md", "# Guide\n\nThe cache keeps answers for a minute.\n"},
                    {".env", "SECRET=1 backoff\n"}});
  Engine eng(nullptr, 5s);
  Context ctx;
  // A query of nothing but spaces is answered with a message, not an error. The message is 35
  // bytes with its newline, which agrees with 9 tokens at four bytes each, rounded up.
  auto blank = eng.Search(ctx, repo.path(), "  ", "");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->Text, "search needs something to look for\n");
  EXPECT_EQ(blank->budget.Tokens, 9);
  // This first answer may come before the index exists, so its hits are not checked; the same
  // question is asked again after Wait.
  auto r = eng.Search(ctx, repo.path(), "backoff attempt", "small");
  ASSERT_TRUE(r) << r.error().Message();
  eng.Wait();
  r = eng.Search(ctx, repo.path(), "backoff attempt", "small");
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->Hits.empty()) << r->Text;
  EXPECT_EQ(r->Hits[0].Path, "net/retry.go");
  EXPECT_EQ(r->Hits[0].Line, 0) << "the passage starts with the file";
  // The .env file holds the word backoff, so it would match if it were indexed.
  for (const auto& h : r->Hits) EXPECT_NE(h.Path, ".env") << "secret and hidden files stay out";
  EXPECT_TRUE(base::HasPrefix(r->Text, "1 passage(s) for \"backoff attempt\" (tier: search, lexical only)\nno embedder "
                                       "on this machine: this tier is BM25 alone\n"))
      << r->Text;
  EXPECT_TRUE(base::Exists(base::Join(repo.path(), ".quorvel", "recall", "chunks.jsonl")));

  // Find falls back on the search when no symbol answers.
  auto f = eng.Find(ctx, repo.path(), "cache", "", 0);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Tier, "search");
  // The passages reach the caller in Text; Hits stays empty when no symbol matched.
  EXPECT_TRUE(f->Hits.empty());
  EXPECT_TRUE(base::HasPrefix(f->Text, "no symbol called \"cache\" is indexed in this repository; answering by search "
                                       "(tier: search)\n"))
      << f->Text;
  // The word cache is on the third line of the guide; the 1 is the passage's first line, counted
  // from 1 in the text.
  EXPECT_TRUE(base::Contains(f->Text, "docs/guide.md:1"));
}

// A find that answers from the files it read itself counts them in what
// the answer stands in for, as it counts the passages of the search.
TEST(FindBySearch, TheFilesItQuotesStandInForSource) {
  testutil::TempHome home("search-home-");
  testutil::TempDir repo("search-repo-");
  Put(repo.path(), {{"hello.py", "print(\"hi\")\n"}});
  Engine eng(nullptr, 5s);
  Context ctx;
  // No Wait comes before this, so the test does not rely on a finished index.
  auto f = eng.Find(ctx, repo.path(), "print", "", 0);
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_TRUE(base::Contains(f->Text, "hello.py:1")) << f->Text;
  // The quoted file is 12 bytes long, which agrees with 3 tokens at four bytes each.
  EXPECT_EQ(f->budget.StandsIn, 3) << f->Text;
  EXPECT_TRUE(base::Contains(f->Text, "standing in for ~3 tokens of source")) << f->Text;
}

// How many descriptors of this process are open on files beneath `dir`.
int OpenBeneath(const std::string& dir) {
  int n = 0;
  for (const auto& e : base::ReadDir("/proc/self/fd").value_or(std::vector<base::DirEntry>{})) {
    char target[4096];
    const ssize_t len = ::readlink(("/proc/self/fd/" + e.name).c_str(), target, sizeof target);
    // readlink adds no terminating zero, so the length bounds the view. The added slash keeps out
    // a sibling folder whose name merely starts the same. A deleted file still counts, since Linux
    // puts its mark after the path.
    if (len > 0 && base::HasPrefix(std::string_view(target, static_cast<size_t>(len)), dir + "/")) ++n;
  }
  return n;
}

// The search index of a folder that was removed, with the saved chunks file
// it holds open, leaves the engine when another folder is searched; the
// index of a folder that stays is kept.
TEST(Search, AGoneFolderLeavesItsIndexWhenAnotherComes) {
  testutil::TempHome home("search-home-");
  testutil::TempDir kept("search-kept-"), gone("search-gone-"), next("search-next-");
  Context ctx;
  Engine eng(nullptr, 5s);
  std::map<const testutil::TempDir*, std::string> stores;
  for (const auto* d : {&kept, &gone, &next}) {
    Put(d->path(), "net/retry.go", "package net\n\n// Backoff waits longer after every failed attempt.\n");
    ASSERT_TRUE(eng.Search(ctx, d->path(), "backoff", "small"));
    eng.Wait();
    auto dir = recallstore::RepoDir(ctx, d->path());
    ASSERT_TRUE(dir);
    // Links are resolved because /proc shows resolved paths, and this must happen before the
    // folder is removed below.
    stores[d] = base::EvalSymlinks(*dir).value_or(*dir);
    ASSERT_GT(OpenBeneath(stores[d]), 0) << stores[d];
    // The folder goes after its own index is built and before the next one is searched, so that
    // next search is what must drop it.
    if (d == &gone) ASSERT_TRUE(base::RemoveAll(gone.path()));
  }
  EXPECT_EQ(OpenBeneath(stores[&gone]), 0);
  EXPECT_GT(OpenBeneath(stores[&kept]), 0);
}

}  // namespace
}  // namespace qvl::ctxpack
