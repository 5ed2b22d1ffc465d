// The recall service with vectors: a small deterministic embedder stands in
// for an engine, so that saving, loading, re-embedding, deferral and the
// lexical fallbacks can be seen.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <map>

#include "platform/base/text.hpp"
#include "runner/internal/memory/recall/index.hpp"
#include "runner/internal/memory/recall/test_support.hpp"
#include "runner/internal/memory/recall/text.hpp"

namespace qvl::recall {
namespace {

// Each word adds 1 to one of 8 places chosen by its hash: texts sharing
// words point the same way.
class WordEmbedder : public Embedder {
 public:
  // Must agree with the length of the vectors made in Embed and with the modulus there.
  int Dim() const override { return 8; }
  // The switches are tried in a fixed order: stop, query failure, deferral, failure. Texts and
  // queries are counted before the failures, so a call that fails still shows in the counters,
  // while a stopped one does not.
  Result<std::vector<std::vector<float>>> Embed(const Context& ctx, std::string_view kind,
                                                const std::vector<std::string>& texts) override {
    // A stop that comes while passages are embedded: the engine's call
    // ends with it.
    if (kind == "passage" && stop) {
      // The hook has to cancel this very `ctx`, because the next line dereferences the context's
      // error.
      stop();
      return Fail(*ctx.Err());
    }
    if (kind == "query") ++queries;
    if (kind == "passage") passages += texts.size();
    if (fail_query && kind == "query") return Fail(Error("engine down"));
    // Wrapped rather than replaced, so that the service can still tell a deferral from a plain
    // failure, which it treats differently.
    if (kind == "passage" && defer) return Fail(Wrap(Error(ErrEmbeddingDeferred), "engine warming"));
    if (kind == "passage" && fail) return Fail(Error("engine down"));
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) {
      std::vector<float> v(8, 0);
      // The place is the word's first byte modulo 8, so words with the same initial share it.
      // "alpha retry backoff" gives 'a' 97 % 8 = 1, 'r' 114 % 8 = 2 and 'b' 98 % 8 = 2: a 1 in
      // place 1 and a 2 in place 2.
      for (const auto& w : Tokens(t)) v[static_cast<size_t>(w[0]) % 8] += 1;
      out.push_back(v);
    }
    // One vector too few, without an error: the caller can notice it by comparing counts alone.
    if (short_count && kind == "passage" && !out.empty()) out.pop_back();
    return out;
  }
  std::string Model() const override { return model; }
  bool Ready() const override { return true; }

  // Tests change it between refreshes to act as a different model.
  std::string model = "words-1";
  // Counts texts, not calls, whereas `queries` counts calls; the tests read from it how much was
  // embedded again.
  size_t passages = 0;
  int queries = 0;
  bool defer = false, fail = false, short_count = false, fail_query = false;
  std::function<void()> stop;
};

// A store that ends the refresh when it is handed the chunks of a save to
// write ahead, as a stop does that comes while their word index is built.
class StoppingStore : public testing::MemStore {
 public:
  // Null means nothing was written ahead. With no hook set the refresh must still save by the
  // ordinary way, which the stop test relies on for its first and last refresh.
  std::shared_ptr<Staged> Stage(const std::vector<Chunk>&) override {
    if (stop) stop();
    return nullptr;
  }
  std::function<void()> stop;
};

// Everything is held by shared pointers, so a test can change sources, embedder or store after a
// Service was built from them, and a second Service finds what the first one saved.
struct Rig {
  std::shared_ptr<testing::SetSource> files = std::make_shared<testing::SetSource>("files");
  std::shared_ptr<testing::SetSource> notes = std::make_shared<testing::SetSource>("notes");
  std::shared_ptr<WordEmbedder> emb = std::make_shared<WordEmbedder>();
  std::shared_ptr<testing::MemStore> store = std::make_shared<testing::MemStore>();
  // Hands out the same objects at each call; without the embedder the service is purely lexical.
  Service::Config Config(bool with_embedder = true) const {
    Service::Config c;
    c.Sources = {files, notes};
    c.Store = store;
    if (with_embedder) c.Embedder = emb;
    return c;
  }
  Rig() {
    // Four short documents of one chunk each, counting the note below; three hold "alpha". "srcx"
    // begins like "src" on purpose, to catch a folder filter that compares bare prefixes.
    files->docs = {{"src/a.txt", "alpha retry backoff"}, {"src/b.txt", "bravo cache"}, {"srcx/c.txt", "alpha other"}};
    notes->docs = {{"n1", "alpha note about retry"}};
  }
};

TEST(ServiceVectors, WithoutEmbedderTheIndexIsLexicalOnly) {
  Rig rig;
  Context ctx;
  Service svc(rig.Config(false));
  ASSERT_TRUE(svc.Reindex(ctx));
  auto st = svc.Stat();
  EXPECT_EQ(st.Chunks, 4u);
  EXPECT_EQ(st.Docs, 4u);
  EXPECT_EQ(st.Embedded, 0u);
  EXPECT_FALSE(st.VectorReady);
  // An empty model, dimension 0 and no vectors are how a lexical index is saved.
  EXPECT_EQ(rig.store->saved->model, "");
  EXPECT_EQ(rig.store->saved->dim, 0);
  EXPECT_FALSE(rig.store->saved->vectors);
  auto r = svc.Recall(ctx, "alpha", 0);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Vector);
  // A limit of 0 does not mean no results: all three documents with "alpha" come back.
  EXPECT_EQ(r->Chunks.size(), 3u);
  // A query without words is answered with an empty result, not an error.
  EXPECT_TRUE(svc.Recall(ctx, "  \t", 3)->Chunks.empty());
  NoEmbedder none;
  auto e = none.Embed(ctx, "query", {"x"});
  ASSERT_FALSE(e);
  EXPECT_TRUE(Is(e.error(), ErrNoEmbedder));
  EXPECT_EQ(e.error().Message(), "recall: no embedder");
  EXPECT_FALSE(none.Ready());
  EXPECT_EQ(none.Dim(), 0);
}

TEST(ServiceVectors, VectorsAreSavedLoadedAndNotMadeAgainForUnchangedText) {
  Rig rig;
  Context ctx;
  {
    // Lives in its own block, so it is gone before the second service loads what it saved.
    Service svc(rig.Config());
    ASSERT_TRUE(svc.Reindex(ctx));
    auto st = svc.Stat();
    EXPECT_EQ(st.Embedded, 4u);
    EXPECT_EQ(st.Model, "words-1");
    EXPECT_TRUE(st.VectorReady);
    EXPECT_FALSE(st.Indexing);
    ASSERT_TRUE(rig.store->saved->vectors);
    EXPECT_EQ(rig.store->saved->vectors->Len(), 4u);
    EXPECT_EQ(rig.store->saved->dim, 8);
    auto r = svc.Recall(ctx, "alpha", 3);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Vector);
    EXPECT_EQ(rig.emb->queries, 1);
  }
  EXPECT_EQ(rig.emb->passages, 4u);
  Service again(rig.Config());
  ASSERT_TRUE(again.Load());
  EXPECT_EQ(again.Stat().Embedded, 4u);
  // One document changes: only its chunk is embedded; the others keep their rows.
  rig.files->docs["src/b.txt"] = "bravo cache changed";
  ASSERT_TRUE(again.Reindex(ctx));
  // 4 from the first build and 1 for the changed text; loading embedded nothing.
  EXPECT_EQ(rig.emb->passages, 5u);
  EXPECT_EQ(again.Stat().Embedded, 4u);
  // One save per refresh that changed something; Load adds none.
  EXPECT_EQ(rig.store->saves, 2);
  // A new model embeds everything again.
  rig.emb->model = "words-2";
  ASSERT_TRUE(again.Reindex(ctx));
  // All 4 chunks again on top of the 5, since vectors of different models cannot be compared.
  EXPECT_EQ(rig.emb->passages, 9u);
  EXPECT_EQ(again.Stat().Model, "words-2");
  EXPECT_EQ(rig.store->saved->model, "words-2");
}

TEST(ServiceVectors, ADeferralKeepsTheIndexInService) {
  Rig rig;
  Context ctx;
  Service svc(rig.Config());
  ASSERT_TRUE(svc.Reindex(ctx));
  rig.files->docs["src/b.txt"] = "zulu replaced";
  rig.emb->defer = true;
  // A deferral is no failure of the refresh: it succeeds and leaves its reason in LastError.
  ASSERT_TRUE(svc.Reindex(ctx));
  auto st = svc.Stat();
  // These are the rows of the index from before the change, still complete.
  EXPECT_EQ(st.Embedded, 4u);
  EXPECT_TRUE(base::Contains(st.LastError, "recall: embedding deferred")) << st.LastError;
  EXPECT_EQ(rig.store->saves, 1) << "nothing saved while deferred";
  EXPECT_EQ(svc.Recall(ctx, "bravo", 3)->Chunks.at(0).Text, "bravo cache") << "the old text still answers";
  rig.emb->defer = false;
  ASSERT_TRUE(svc.Reindex(ctx));
  EXPECT_TRUE(svc.Stat().LastError.empty());
  // The refresh after the deferral picks up the change, though the document was not touched again
  // in between.
  EXPECT_EQ(svc.Recall(ctx, "zulu", 3)->Chunks.at(0).Text, "zulu replaced");
  EXPECT_EQ(svc.Stat().Embedded, 4u);
}

TEST(ServiceVectors, AFailedOrMiscountingEmbedderLeavesItLexical) {
  struct Case {
    const char* name;
    bool fail, short_count;
    const char* note;
  };
  // Each case sets one switch. The second message follows from the Rig: 4 texts go in and the
  // embedder drops the last vector.
  for (const Case& c : {Case{"failure", true, false, "embedder: engine down"},
                        Case{"wrong count", false, true, "embedder returned 3 vectors for 4 texts"}}) {
    Rig rig;
    Context ctx;
    rig.emb->fail = c.fail;
    rig.emb->short_count = c.short_count;
    Service svc(rig.Config());
    // Losing the vectors does not fail the refresh; chunks are indexed and searchable by word.
    ASSERT_TRUE(svc.Reindex(ctx)) << c.name;
    auto st = svc.Stat();
    EXPECT_EQ(st.Chunks, 4u) << c.name;
    EXPECT_EQ(st.Embedded, 0u) << c.name;
    EXPECT_EQ(st.LastError, c.note) << c.name;
    EXPECT_FALSE(rig.store->saved->vectors) << c.name;
    // Were the model's name saved without its vectors, the index would claim rows it does not
    // have.
    EXPECT_EQ(rig.store->saved->model, "") << c.name;
    auto r = svc.Recall(ctx, "alpha", 3);
    EXPECT_FALSE(r->Vector) << c.name;
    EXPECT_FALSE(r->Chunks.empty()) << c.name;
    // Working again, the next rebuild embeds every chunk.
    rig.emb->fail = rig.emb->short_count = false;
    ASSERT_TRUE(svc.Reindex(ctx)) << c.name;
    EXPECT_EQ(svc.Stat().Embedded, 4u) << c.name;
  }
}

TEST(ServiceVectors, AFailedQueryEmbeddingAnswersLexicallyAndSaysSo) {
  Rig rig;
  Context ctx;
  Service svc(rig.Config());
  ASSERT_TRUE(svc.Reindex(ctx));
  // Set after the build, so the index has its vectors and nothing but the query's own embedding
  // fails.
  rig.emb->fail_query = true;
  auto r = svc.Recall(ctx, "alpha", 3);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Vector);
  EXPECT_FALSE(r->Chunks.empty());
  // The prefix tells this apart from "embedder: engine down", the note left when passages fail
  // during a refresh.
  EXPECT_EQ(svc.Stat().LastError, "embed query: engine down");
}

TEST(ServiceVectors, AFailedSourceKeepsItsChunksAndRowsAndNamesItself) {
  Rig rig;
  Context ctx;
  Service svc(rig.Config());
  ASSERT_TRUE(svc.Reindex(ctx));
  rig.notes->fail = "cannot list";
  // A change in the healthy source, to show that one failing source does not hold up the others.
  rig.files->docs.erase("srcx/c.txt");
  ASSERT_TRUE(svc.Reindex(ctx));
  auto st = svc.Stat();
  EXPECT_EQ(st.LastError, "notes: cannot list");
  // 4 chunks less the removed file's; the note survives because a failed listing says nothing
  // about what was deleted.
  EXPECT_EQ(st.Chunks, 3u) << "the note stays, the removed file goes";
  EXPECT_EQ(st.Embedded, 3u);
  EXPECT_EQ(svc.RecallSources(ctx, "note", 3, {"notes"})->Chunks.size(), 1u);
  // Hashes are keyed by source and document id joined by a colon. The note's must stay, in step
  // with its chunk, and the removed file's must go.
  EXPECT_EQ(rig.store->saved->doc_hashes.count("notes:n1"), 1u);
  EXPECT_EQ(rig.store->saved->doc_hashes.count("files:srcx/c.txt"), 0u);
}

TEST(ServiceVectors, SourceAndFolderFilters) {
  Rig rig;
  Context ctx;
  Service svc(rig.Config(false));
  ASSERT_TRUE(svc.Reindex(ctx));
  auto ids = [](const Result<RecallResult>& r) {
    std::vector<std::string> out;
    for (const auto& c : r->Chunks) out.push_back(c.DocID);
    // Sorted because the test is about which documents pass, not how they rank.
    std::sort(out.begin(), out.end());
    return out;
  };
  // Blanks around a source id are trimmed before it is compared.
  EXPECT_EQ(ids(svc.RecallSources(ctx, "alpha", 6, {" notes "})), std::vector<std::string>{"n1"});
  EXPECT_EQ(ids(svc.RecallSources(ctx, "alpha", 6, {" ", ""})).size(), 3u) << "blank ids: no filter";
  // A folder admits itself and what is beneath it, never a sibling with a longer name.
  EXPECT_EQ(ids(svc.RecallWithin(ctx, "alpha", 6, {"src/"})), std::vector<std::string>{"src/a.txt"});
  EXPECT_EQ(ids(svc.RecallWithin(ctx, "alpha", 6, {"src"})), std::vector<std::string>{"src/a.txt"});
  // The path of a file works as a folder too and admits just that file.
  EXPECT_EQ(ids(svc.RecallWithin(ctx, "alpha", 6, {"srcx/c.txt"})), std::vector<std::string>{"srcx/c.txt"});
  // Only the files source is ever in a folder.
  rig.notes->docs = {{"src/n", "alpha"}};
  ASSERT_TRUE(svc.Reindex(ctx));
  // "src/n" would match by path, but it is a note, so it stays out.
  EXPECT_EQ(ids(svc.RecallWithin(ctx, "alpha", 6, {"src"})), std::vector<std::string>{"src/a.txt"});
}

// Filters pick before the ranking is cut: a hundred code files that rank above
// the one document (the word three times in each) never crowd it out.
TEST(ServiceVectors, AFilteredMatchRankedBelowManyOthersIsStillFound) {
  Rig rig;
  Context ctx;
  rig.files->docs.clear();
  // Against a limit of 2, a filter applied after the cut would see two of these and return
  // nothing.
  for (int i = 0; i < 100; ++i) {
    rig.files->docs["/w/a/src/f" + std::to_string(i) + ".go"] = "quokka quokka quokka";
  }
  rig.files->docs["/w/b/docs/plan.md"] = "the quokka plan among many other words of prose";
  rig.notes->docs.clear();
  Service svc(rig.Config(false));
  ASSERT_TRUE(svc.Reindex(ctx));
  auto ids = [](const Result<RecallResult>& r) {
    std::vector<std::string> out;
    for (const auto& c : r->Chunks) out.push_back(c.DocID);
    return out;
  };
  const std::vector<std::string> plan = {"/w/b/docs/plan.md"};
  // The last argument narrows the search to written documents: the ".go" files fall away and the
  // plan in its docs folder stays.
  EXPECT_EQ(ids(svc.RecallSources(ctx, "quokka", 2, {"files"}, true)), plan);
  // The same switch works by itself, with no source named.
  EXPECT_EQ(ids(svc.RecallSources(ctx, "quokka", 2, {}, true)), plan);
  EXPECT_EQ(ids(svc.RecallWithin(ctx, "quokka", 2, {"/w/b"})), plan);
  // Unfiltered, the code ranks first.
  auto top = ids(svc.Recall(ctx, "quokka", 2));
  ASSERT_EQ(top.size(), 2u);
  // Confirms the premise: unfiltered, code takes the first place, so the plan was not found above
  // by ranking alone.
  EXPECT_TRUE(top[0].ends_with(".go")) << top[0];
}

// A stop that comes while a refresh embeds or builds its word index ends
// it with the stop's error: nothing is published or saved, so the saved
// index stays whole and as it was, and the next refresh does the work.
TEST(ServiceVectors, AStopDuringARefreshSavesNothingAndTheNextRefreshDoesTheWork) {
  // Two points at which a stop can come, the word index and the embedding, each with a fresh Rig
  // and store.
  for (const bool while_embedding : {false, true}) {
    SCOPED_TRACE(while_embedding ? "stopped while embedding" : "stopped while the word index is built");
    Rig rig;
    auto store = std::make_shared<StoppingStore>();
    // The embedder is present just in the embedding case, so in the other one the refresh gets to
    // Stage without passing through Embed.
    Service::Config cfg = rig.Config(while_embedding);
    cfg.Store = store;
    Service svc(cfg);
    ASSERT_TRUE(svc.Reindex(Context()));
    ASSERT_EQ(store->saves, 1);
    // A copy by value, to compare with after the stopped refresh.
    const Saved before = *store->saved;
    // Enough new documents to give the refresh real work; with the first 4 they make the 404
    // expected at the end.
    for (int i = 0; i < 400; ++i) rig.files->docs["many/" + std::to_string(i) + ".txt"] = "zulu file " + std::to_string(i);
    auto [ctx, cancel] = WithCancel(Context());
    (while_embedding ? rig.emb->stop : store->stop) = cancel;
    auto r = svc.Reindex(ctx);
    cancel();
    // Both hooks are cleared, or the next refresh would be stopped in the same place.
    rig.emb->stop = nullptr;
    store->stop = nullptr;
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Message();
    EXPECT_EQ(store->saves, 1) << "nothing saved";
    EXPECT_EQ(store->saved->doc_hashes, before.doc_hashes);
    EXPECT_EQ(store->saved->model, before.model);
    EXPECT_EQ(store->saved->vectors.has_value(), before.vectors.has_value());
    // Still the 4 documents of the first build, none of the 400 new ones.
    EXPECT_EQ(svc.Stat().Chunks, 4u) << "the old index stays in service";
    EXPECT_FALSE(svc.Stat().Indexing);
    // Runs with a fresh context, since the cancelled one stays cancelled.
    ASSERT_TRUE(svc.Reindex(Context()));
    EXPECT_EQ(store->saves, 2);
    EXPECT_EQ(store->saved->doc_hashes.size(), 404u);
    EXPECT_EQ(svc.Stat().Chunks, 404u);
    EXPECT_EQ(svc.Stat().Embedded, while_embedding ? 404u : 0u);
    // rfind with position 0 looks at the start alone, so 0 means the id begins with "many/".
    EXPECT_EQ(svc.Recall(Context(), "zulu", 3)->Chunks.at(0).DocID.rfind("many/", 0), 0u);
  }
}

TEST(WrittenDown, MarkdownOfDocsDecisionsAndTasks) {
  struct Case {
    const char* path;
    bool written;
  };
  // The ending is matched without regard to case (".MD"), and a folder is needed: "docs.md" in
  // "src" is a file of that name and does not count, nor does a README outside the three folders.
  for (const Case& c : {Case{"/w/docs/plan.md", true}, Case{"/w/.quorvel/decisions/0001-x.MD", true},
                        Case{"/w/.quorvel/tasks/t1.md", true}, Case{"/w/docs/a.txt", false},
                        Case{"/w/README.md", false}, Case{"/w/src/docs.md", false}}) {
    EXPECT_EQ(WrittenDown(c.path), c.written) << c.path;
  }
}

TEST(ServiceVectors, RepeatedTextInOneDocumentIsStoredOnce) {
  Rig rig;
  Context ctx;
  // 1200 times the same letter, so chunks of equal length have equal text.
  rig.files->docs = {{"twice", std::string(600, 'q') + std::string(600, 'q')}};
  rig.notes->docs.clear();
  Service svc(rig.Config(false));
  ASSERT_TRUE(svc.Reindex(ctx));
  // The repeats fall together into one chunk.
  EXPECT_EQ(svc.Stat().Chunks, 1u);
}

TEST(ServiceVectors, AChunkIsLeftOutOnlyWhenItsDocumentHasOneOfTheSameText) {
  // Many documents whose pieces repeat within each and across them: a
  // piece is kept once per document, and every document keeps its own.
  Rig rig;
  Context ctx;
  rig.files->docs.clear();
  rig.notes->docs.clear();
  std::set<std::pair<std::string, std::string>> want;
  for (int d = 0; d < 120; ++d) {
    std::string text;
    // The step through the letters depends on `d`: for d = 1 the lines run a, b, c, d, e and start
    // over, for d = 5 all 12 are 'a'. So some documents repeat one piece, others five, and the
    // same pieces turn up in many documents.
    for (int k = 0; k < 12; ++k) text += std::string(599, static_cast<char>('a' + (k * d) % 5)) + "\n";
    // Ending in `d` keeps the ids distinct although d % 40 repeats: 1 and 41 give "doc1-1" and
    // "doc1-41".
    const std::string id = "doc" + std::to_string(d % 40) + "-" + std::to_string(d);
    rig.files->docs[id] = text;
    // The set swallows repeats within a document, while the id in each pair keeps equal text of
    // different documents apart. This is the rule the service is held to.
    for (const auto& c : Split({"files", id, id, id, text, 0})) want.insert({id, c.Text});
  }
  Service svc(rig.Config(false));
  ASSERT_TRUE(svc.Reindex(ctx));
  EXPECT_EQ(svc.Stat().Chunks, want.size());
  std::set<std::pair<std::string, std::string>> got;
  // insert reports false for a pair already there, so a chunk stored twice fails here with its
  // key.
  for (const auto& c : rig.store->saved->chunks) EXPECT_TRUE(got.insert({c.DocID, c.Text}).second) << c.Key;
  EXPECT_EQ(got, want);
}

TEST(ServiceVectors, ALoadedIndexPastTheChunkLimitIsRefused) {
  // Both sides of the boundary: exactly the limit loads, one more is refused.
  for (size_t n : {kMaxChunks, kMaxChunks + 1}) {
    auto store = std::make_shared<testing::MemStore>();
    Saved s;
    for (size_t i = 0; i < n; ++i) s.chunks.push_back({"f:" + std::to_string(i) + "#0", "f", std::to_string(i), "", "", "w", 0, ""});
    store->saved = s;
    Service::Config c;
    // No sources and no embedder are needed, since Load works from the store.
    c.Store = store;
    Service svc(c);
    auto r = svc.Load();
    if (n == kMaxChunks) {
      EXPECT_TRUE(r);
      EXPECT_EQ(svc.Stat().Chunks, n);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), ErrIndexLimit));
      // A refused index is dropped whole, not cut down to the limit: the service stays empty and
      // LastError says why.
      EXPECT_EQ(svc.Stat().Chunks, 0u);
      EXPECT_EQ(svc.Stat().LastError, ErrIndexLimit.message);
    }
  }
}

}  // namespace
}  // namespace qvl::recall
