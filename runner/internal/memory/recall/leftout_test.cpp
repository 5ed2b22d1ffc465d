// What a query finds past the index's limits: the direct search of the
// documents a rebuild left out, and the service that answers from the
// index and from that search together.
#include "runner/internal/memory/recall/leftout.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/memory/recall/sources.hpp"
#include "runner/internal/memory/recall/test_support.hpp"
#include "runner/internal/memory/recall/text.hpp"

namespace qvl::recall {
namespace {

using namespace std::chrono_literals;

// RelAt is the length of everything before `rel`: for "/ws/shop" and "src/cart.hpp" it is 21 - 12
// = 9. A null Kept makes the search read the file from disk.
LeftOut fileOf(const std::string& root, const std::string& rel, std::string source = "files") {
  const std::string path = root + "/" + rel;
  return {.Source = std::move(source),
          .Path = path,
          .RelAt = static_cast<uint32_t>(path.size() - rel.size()),
          .At = 7,
          .Kept = nullptr};
}

// A document held in memory, with no path to read again; its id serves as title and reference too.
LeftOut keptOf(std::string source, std::string id, std::string text) {
  auto d = std::make_shared<Doc>();
  d->Source = std::move(source);
  d->ID = id;
  d->Title = id;
  d->Ref = id;
  d->Text = std::move(text);
  // Braced initialisers run left to right, so `d->Source` is read before `d` is moved into Kept.
  // Kept must stay last here.
  return {.Source = d->Source, .Path = {}, .RelAt = 0, .At = 0, .Kept = std::move(d)};
}

// Being a set, it hides the order of the chunks and how many a document gave, so the tests using
// it check which documents answered and nothing more.
std::set<std::string> docsOf(const std::vector<Chunk>& chunks) {
  std::set<std::string> out;
  for (const auto& c : chunks) out.insert(c.Source + ":" + c.DocID);
  return out;
}

// A deadline far enough off that it plays no part in tests that are not about time.
auto later() { return std::chrono::steady_clock::now() + 30s; }

TEST(LeftOut, DocumentsAreNamedAsTheirSourcesNameThem) {
  const auto files = DocOf(fileOf("/ws/shop", "src/cart.hpp"), "text");
  EXPECT_EQ(files.Source, "files");
  EXPECT_EQ(files.ID, "/ws/shop/src/cart.hpp");
  EXPECT_EQ(files.Title, "cart.hpp");
  EXPECT_EQ(files.Ref, "src/cart.hpp");
  EXPECT_EQ(files.Text, "text");
  EXPECT_EQ(files.At, 7);
  // Any source but "files" takes the relative path as ID and title as well, where "files" has the
  // full path and the base name.
  const auto code = DocOf(fileOf("/repo", "lib/x.go", "code"), "go");
  EXPECT_EQ(code.ID, "lib/x.go");
  EXPECT_EQ(code.Title, "lib/x.go");
  EXPECT_EQ(code.Ref, "lib/x.go");
  // The text passed in must lose against the one the kept document carries.
  const auto kept = DocOf(keptOf("memory", "m1", "a fact"), "ignored");
  EXPECT_EQ(kept.ID, "m1");
  EXPECT_EQ(kept.Text, "a fact");
}

TEST(LeftOut, ExactWordsAreFoundInFilesReadAgainAndInKeptDocuments) {
  testutil::TempDir t;
  const std::string root = t.path();
  ASSERT_TRUE(base::MkdirAll(root + "/inc/private"));
  ASSERT_TRUE(base::WriteFileAtomic(root + "/inc/vec.hpp", "template <class ALLOCATOR> struct vec;\n"));
  ASSERT_TRUE(base::WriteFileAtomic(root + "/inc/pool.hpp", "several allocators, one pool\n"));
  // The length is given because the literal holds a zero byte, where a plain C string would end: 9
  // letters, the zero and one more byte make 11. The word is in there, yet a binary file must give
  // no hit.
  ASSERT_TRUE(base::WriteFileAtomic(root + "/inc/blob.bin", std::string("allocator\0\x01", 11)));
  // Holds the word too, so it would turn up in the first case if `admit` were not asked.
  ASSERT_TRUE(base::WriteFileAtomic(root + "/inc/private/hidden.hpp", "allocator kept away\n"));
  ASSERT_TRUE(base::WriteFileAtomic(root + "/inc/words.txt", "Ünïcode names ÜNÏCODE too\n"));
  // Named after the word, holding none of it: the title's words count.
  ASSERT_TRUE(base::WriteFileAtomic(root + "/inc/allocator.txt", "nothing inside\n"));
  // "inc/gone.hpp" is never written: it stands for a file that vanished after the index was built,
  // whose failed read must neither end the search nor lower the count.
  const std::vector<LeftOut> left = {
      fileOf(root, "inc/vec.hpp"),         fileOf(root, "inc/pool.hpp"),
      fileOf(root, "inc/blob.bin"),        fileOf(root, "inc/gone.hpp"),
      fileOf(root, "inc/private/hidden.hpp"), fileOf(root, "inc/words.txt"),
      fileOf(root, "inc/allocator.txt"),   keptOf("memory", "m1", "The allocator rule: arenas first."),
  };
  const std::string hidden = root + "/inc/private/";
  // Works on the document id alone, since the chunk it is shown carries no text yet.
  auto admit = [&](const Chunk& c) { return !base::HasPrefix(c.DocID, hidden); };
  struct Case {
    std::string query;
    std::set<std::string> want;
  };
  // "alloc" passes the byte test in several files but is a whole word in none, so it finds
  // nothing. "ünïcode" is past ASCII and takes the path without the byte test. "pool arenas" shows
  // that one of the words is enough, and the blank query has no words at all.
  const std::vector<Case> cases = {
      {"Allocator",
       {"files:" + root + "/inc/vec.hpp", "files:" + root + "/inc/allocator.txt", "memory:m1"}},
      {"allocators", {"files:" + root + "/inc/pool.hpp"}},
      {"alloc", {}},
      {"ünïcode", {"files:" + root + "/inc/words.txt"}},
      {"pool arenas", {"files:" + root + "/inc/pool.hpp", "memory:m1"}},
      {"  ", {}},
      {"x", {}},
  };
  for (const auto& c : cases) {
    size_t searched = 0;
    auto found = SearchLeftOut(Context::Background(), left, c.query, admit, {}, 2, later(), searched);
    EXPECT_EQ(docsOf(found), c.want) << c.query;
    // All eight count as searched, among them the refused, the missing and the binary one; for the
    // blank query the count is set without a look at any.
    EXPECT_EQ(searched, left.size()) << c.query;
    // Also holds for "allocator.txt", found by its title: the hit still carries the file's own
    // text, "nothing inside".
    for (const auto& ch : found) EXPECT_FALSE(ch.Text.empty()) << c.query;
  }
}

TEST(LeftOut, EachDocumentGivesItsBestChunksAndTheSearchStopsInTime) {
  testutil::TempDir t;
  std::string text;
  // Chunks of 40 characters, one of which holds the word three times.
  for (int i = 0; i < 6; ++i) text += fmt::format("line {} of the zebrafish tank\n", i);
  // This line is 34 characters and a break, the ones above 28 and a break, so no two lines fit
  // into one chunk of 40 together.
  text += "zebrafish zebrafish zebrafish here\n";
  ASSERT_TRUE(base::WriteFileAtomic(t.path() + "/tank.md", text));
  const std::vector<LeftOut> left = {fileOf(t.path(), "tank.md")};
  size_t searched = 0;
  // A null `admit` lets every document through.
  auto found = SearchLeftOut(Context::Background(), left, "zebrafish", nullptr, {.Size = 40, .Overlap = 0}, 2,
                             later(), searched);
  ASSERT_EQ(found.size(), 2u);
  auto times = [](const Chunk& c) {
    size_t n = 0;
    // The comparison adds 0 or 1 for each word. Title and text are counted together, as the search
    // itself counts them.
    for (const auto& w : Tokens(c.Title + " " + c.Text)) n += w == "zebrafish";
    return n;
  };
  size_t best = 0, holding = 0;
  // Splits the same text with the same options to learn the best count, so the test does not
  // depend on where exactly the cuts fall.
  for (const auto& c : Split(DocOf(left[0], text), {.Size = 40, .Overlap = 0})) {
    best = std::max(best, times(c));
    holding += times(c) > 0;
  }
  // With two chunks or fewer holding the word, the limit of 2 would cut nothing and the checks
  // below would prove little.
  ASSERT_GT(holding, 2u) << "the fixture has more chunks with the word than are kept";
  EXPECT_EQ(times(found[0]), best);
  EXPECT_GE(times(found[0]), times(found[1]));
  // The part of a key before '#' is the source and the document id joined by a colon.
  EXPECT_EQ(found[0].Key.substr(0, found[0].Key.find('#')), "files:" + t.path() + "/tank.md");

  // No time left, or a query that went away: nothing is read.
  searched = 99;
  EXPECT_TRUE(SearchLeftOut(Context::Background(), left, "zebrafish", nullptr, {}, 2,
                            std::chrono::steady_clock::now() - 1s, searched)
                  .empty());
  // It was 99 before the call, so the zero shows that the function sets the count itself even when
  // it gets nowhere.
  EXPECT_EQ(searched, 0u);
  auto [gone, cancel] = WithCancel(Context::Background());
  cancel();
  // The deadline is far off here, so the cancelled context alone has to stop the workers.
  EXPECT_TRUE(SearchLeftOut(gone, left, "zebrafish", nullptr, {}, 2, later(), searched).empty());
  EXPECT_EQ(searched, 0u);
}

using testing::SetSource;

TEST(LeftOut, AQueryPastTheLimitsFindsWhatOnlyLeftOutFilesHold) {
  testutil::TempDir t;
  const std::string root = t.path() + "/shop";
  ASSERT_TRUE(base::MkdirAll(root + "/old"));
  ASSERT_TRUE(base::WriteFileAtomic(root + "/old/ledger.cfg", "# ledger\nquetzalcoatl batches close at noon\n"));
  ASSERT_TRUE(base::WriteFileAtomic(root + "/old/more.cfg", "retry twice, then quetzalcoatl\n"));
  auto files = std::make_shared<SetSource>("files");
  files->docs = {{root + "/cart.md", "the cart retries twice"}};
  // The source reports these two as left out beside the one document it hands over, so their words
  // can be found on disk but not in the index.
  files->left = {fileOf(root, "old/ledger.cfg"), fileOf(root, "old/more.cfg")};
  Service svc({.Sources = {files}, .Store = nullptr, .Embedder = nullptr, .Chunk = {}, .Fuse = {}});
  ASSERT_TRUE(svc.Reindex(Context::Background()));

  auto r = svc.Recall(Context::Background(), "quetzalcoatl", 6);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Chunks.size(), 2u);
  // The word stands once in each file and the test does not rely on which ranks first, so it picks
  // the ledger by its id.
  const Chunk& ledger = r->Chunks[0].DocID == root + "/old/ledger.cfg" ? r->Chunks[0] : r->Chunks[1];
  EXPECT_EQ(ledger.DocID, root + "/old/ledger.cfg");
  EXPECT_EQ(ledger.Ref, "old/ledger.cfg");
  EXPECT_EQ(ledger.Title, "ledger.cfg");
  EXPECT_EQ(ledger.Source, "files");
  // Both lines come back as one chunk, without the file's last line break.
  EXPECT_EQ(ledger.Text, "# ledger\nquetzalcoatl batches close at noon");
  ASSERT_TRUE(r->Degraded);
  EXPECT_EQ(r->Degraded->LeftOut, 2u);
  EXPECT_EQ(r->Degraded->Searched, 2u);
  EXPECT_EQ(Note(*r->Degraded),
            "the index is past its limits and left 2 document(s) out; all of them were searched directly for the "
            "query's exact words");
  // A word both hold: the indexed file and the left-out one answer together.
  auto both = svc.Recall(Context::Background(), "twice", 6);
  ASSERT_TRUE(both);
  std::set<std::string> ids;
  for (const auto& c : both->Chunks) ids.insert(c.DocID);
  EXPECT_EQ(ids, (std::set<std::string>{root + "/cart.md", root + "/old/more.cfg"}));
  // The filters hold for what is found past the index too.
  EXPECT_TRUE(svc.RecallWithin(Context::Background(), "quetzalcoatl", 6, {root + "/new"})->Chunks.empty());
  // The same query as above with a folder that does hold the files: both come back, so the empty
  // answer before it is the filter's doing.
  EXPECT_EQ(svc.RecallWithin(Context::Background(), "quetzalcoatl", 6, {root + "/old/"})->Chunks.size(), 2u);
  EXPECT_TRUE(svc.RecallSources(Context::Background(), "quetzalcoatl", 6, {"memory"})->Chunks.empty());

  // A source that cannot be read keeps what it had left out; one that
  // fits its budget again makes answers whole.
  files->fail = "cannot walk";
  // The refresh succeeds although its source fails, and the next line finds both left-out files
  // still searchable.
  ASSERT_TRUE(svc.Reindex(Context::Background()));
  EXPECT_EQ(svc.Recall(Context::Background(), "quetzalcoatl", 6)->Chunks.size(), 2u);
  files->fail.clear();
  files->left.pop_back();
  // Documents the source counts but does not list cannot be searched: one listed and three
  // unlisted make 4 left out, 1 searched, and an incomplete answer.
  files->unlisted = 3;
  ASSERT_TRUE(svc.Reindex(Context::Background()));
  auto partly = svc.Recall(Context::Background(), "quetzalcoatl", 6);
  ASSERT_TRUE(partly->Degraded);
  EXPECT_EQ(partly->Degraded->LeftOut, 4u);
  EXPECT_EQ(partly->Degraded->Searched, 1u);
  EXPECT_FALSE(partly->Degraded->Complete());
  EXPECT_TRUE(base::Contains(Note(*partly->Degraded), "1 of them were searched directly")) << Note(*partly->Degraded);
  files->left.clear();
  files->unlisted = 0;
  ASSERT_TRUE(svc.Reindex(Context::Background()));
  auto whole = svc.Recall(Context::Background(), "twice", 6);
  EXPECT_FALSE(whole->Degraded);
  // "old/more.cfg" still holds "twice" on disk, but the source no longer lists it, so the indexed
  // cart is the one answer left.
  EXPECT_EQ(whole->Chunks.size(), 1u);
}

TEST(LeftOut, ASavedIndexSaysItsAnswerIsPartialUntilItsFirstRefresh) {
  // What the index left out is known from a walk of its sources only: a
  // new process answers from the saved index before its first refresh,
  // and its answers must not pass for whole ones then.
  testutil::TempDir t;
  const std::string root = t.path() + "/shop";
  ASSERT_TRUE(base::MkdirAll(root + "/old"));
  ASSERT_TRUE(base::WriteFileAtomic(root + "/old/ledger.cfg", "quetzalcoatl batches close at noon\n"));
  auto files = std::make_shared<SetSource>("files");
  files->docs = {{root + "/cart.md", "the cart retries twice"}};
  files->left = {fileOf(root, "old/ledger.cfg")};
  // Shared by the services below, it carries the saved index from one to the next as a disk would
  // across a restart.
  auto store = std::make_shared<testing::MemStore>();
  Service first({.Sources = {files}, .Store = store, .Embedder = nullptr, .Chunk = {}, .Fuse = {}});
  ASSERT_TRUE(first.Reindex(Context::Background()));
  auto known = first.Recall(Context::Background(), "quetzalcoatl", 6);
  ASSERT_TRUE(known);
  // This service has walked its source in Reindex, so it knows what is missing from the index.
  EXPECT_FALSE(known->Unsurveyed);
  EXPECT_EQ(known->Chunks.size(), 1u);

  Service next({.Sources = {files}, .Store = store, .Embedder = nullptr, .Chunk = {}, .Fuse = {}});
  // Nothing loaded yet: no answer is an empty one that says why.
  auto before = next.Recall(Context::Background(), "twice", 6);
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->Chunks.empty());
  EXPECT_TRUE(before->Unsurveyed);
  ASSERT_TRUE(next.Load());
  // One word is in the saved index and the other in the left-out file alone; the flag must be set
  // for both, whether or not there is a hit.
  for (const std::string q : {"twice", "quetzalcoatl"}) {
    auto loaded = next.Recall(Context::Background(), q, 6);
    ASSERT_TRUE(loaded) << q;
    EXPECT_TRUE(loaded->Unsurveyed) << q;
  }
  // The loaded index does answer, flag or no flag: the caller gets the hit together with the
  // warning.
  EXPECT_EQ(next.Recall(Context::Background(), "twice", 6)->Chunks.size(), 1u);
  // The first refresh finds the left-out file again and the answer is whole.
  ASSERT_TRUE(next.Reindex(Context::Background()));
  auto after = next.Recall(Context::Background(), "quetzalcoatl", 6);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->Unsurveyed);
  ASSERT_EQ(after->Chunks.size(), 1u);
  EXPECT_EQ(after->Chunks[0].DocID, root + "/old/ledger.cfg");
  ASSERT_TRUE(after->Degraded);
  // An answer can be surveyed and still degraded: the walk is done, and one document remains
  // outside the index.
  EXPECT_EQ(after->Degraded->LeftOut, 1u);
  // So does one that finds nothing changed since the load.
  Service quiet({.Sources = {files}, .Store = store, .Embedder = nullptr, .Chunk = {}, .Fuse = {}});
  ASSERT_TRUE(quiet.Load());
  // Sources and store are as they were, so there is nothing to rebuild; the flag must be cleared
  // on that path too.
  ASSERT_TRUE(quiet.Reindex(Context::Background()));
  EXPECT_FALSE(quiet.Recall(Context::Background(), "quetzalcoatl", 6)->Unsurveyed);
}

TEST(LeftOut, ASourceTheChunkLimitLeftOutIsKeptAndSearched) {
  // Documents of one chunk each fill the index exactly, and what comes
  // after them is left out, the memory source's fact among it.
  auto files = std::make_shared<SetSource>("files");
  // One short word each, so documents and chunks run level and the last of these takes the last
  // free place.
  for (size_t i = 0; i < kMaxChunks; ++i) files->docs[fmt::format("/ws/{}.md", i)] = "row";
  // In byte order 'l' comes after the digits, so this name sorts behind the numbered ones.
  files->docs["/ws/late.md"] = "a late ocelotron note";
  auto memory = std::make_shared<SetSource>("memory");
  memory->docs = {{"fact-1", "deploys freeze on fridays: the ocelotron rule"}};
  Service svc({.Sources = {files, memory}, .Store = nullptr, .Embedder = nullptr, .Chunk = {}, .Fuse = {}});
  ASSERT_TRUE(svc.Reindex(Context::Background()));
  EXPECT_EQ(svc.Stat().Chunks, kMaxChunks);
  // The text spells out 20000, which is kMaxChunks at one chunk per document; changing that
  // constant means changing this string.
  EXPECT_TRUE(base::Contains(svc.Stat().LastError, "20000 document(s) are indexed and 2 left out"))
      << svc.Stat().LastError;
  auto r = svc.RecallSources(Context::Background(), "ocelotron", 6, {"memory"});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Chunks.size(), 1u);
  EXPECT_EQ(r->Chunks[0].DocID, "fact-1");
  // There is no file behind a fact, so its full text shows that the service held on to the
  // document itself.
  EXPECT_EQ(r->Chunks[0].Text, "deploys freeze on fridays: the ocelotron rule");
  ASSERT_TRUE(r->Degraded);
  // The filter on "memory" narrows the hits, not this count: it still includes the late file.
  EXPECT_EQ(r->Degraded->LeftOut, 2u);
  auto all = svc.Recall(Context::Background(), "ocelotron", 6);
  // The test never writes "/ws/late.md" to disk, so this hit has to come from a kept copy as well.
  EXPECT_EQ(docsOf(all->Chunks), (std::set<std::string>{"files:/ws/late.md", "memory:fact-1"}));
}

}  // namespace
}  // namespace qvl::recall
