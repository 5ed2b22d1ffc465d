#include "runner/internal/context/recallstore/recallstore.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "platform/base/files.hpp"
#include "platform/base/fuzz_corpus.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/memory/recall/sources.hpp"
#include "runner/internal/memory/recall/text.hpp"

namespace qvl::recallstore {
namespace {

TEST(Disk, AChunkLineHasItsFieldsInOrderAndEscaped) {
  // The line stores written before read back as they always did: fields in
  // this order, HTML and control bytes escaped, a broken byte as U+FFFD.
  recall::Chunk c{"files:/t/a.h#3", "files", "/t/a.h", "a.h", "a.h", "if (a<b && c>d)\n\t\"q\"\\ \xff\u2028", -12, "0123"};
  EXPECT_EQ(EncodeChunk(c),
            R"({"Key":"files:/t/a.h#3","Source":"files","DocID":"/t/a.h","Title":"a.h","Ref":"a.h",)"
            R"("Text":"if (a\u003cb \u0026\u0026 c\u003ed)\n\t\"q\"\\ \ufffd\u2028","At":-12,"Hash":"0123"})");
  recall::Chunk back;
  ASSERT_TRUE(DecodeChunk(EncodeChunk(c), back));
  EXPECT_EQ(back.Key, c.Key);
  EXPECT_EQ(back.At, -12);
  EXPECT_EQ(EncodeChunk(recall::Chunk{}), R"({"Key":"","Source":"","DocID":"","Title":"","Ref":"","Text":"","At":0,"Hash":""})");
}

TEST(Disk, ManyChunksAreSavedOneLineEachInOrder) {
  // Enough chunks for the lines to be encoded in several runs.
  testutil::TempDir dir("recallstore-many-");
  Disk d(base::Join(dir.path(), "recall"));
  recall::Saved s;
  std::string want;
  for (int i = 0; i < 3000; ++i) {
    const std::string id = "f" + std::to_string(i) + ".h";
    s.chunks.push_back({"files:" + id + "#0", "files", id, id, id, "text <" + std::to_string(i) + ">\n", i, ""});
    want += EncodeChunk(s.chunks.back()) + "\n";
  }
  ASSERT_TRUE(d.Save(s));
  auto c = base::ReadFile(base::Join(d.Dir(), "chunks.jsonl"));
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, want);
  auto back = d.Load();
  ASSERT_TRUE(back && *back);
  ASSERT_EQ((*back)->chunks.size(), 3000u);
  EXPECT_EQ((*back)->chunks[2999].DocID, "f2999.h");
  EXPECT_EQ((*back)->chunks[1500].At, 1500);
  // A bad line far in still ends the reading there, whichever thread read it.
  std::string broken;
  for (int i = 0; i < 3000; ++i) broken += (i == 2100 ? std::string("{broken") : EncodeChunk(s.chunks[i])) + "\n";
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(d.Dir(), "chunks.jsonl"), broken));
  back = d.Load();
  ASSERT_TRUE(back && *back);
  ASSERT_EQ((*back)->chunks.size(), 2100u);
  EXPECT_EQ((*back)->chunks[2099].DocID, "f2099.h");
}

TEST(Disk, SavesAndLoadsChunksWithTheManifestLast) {
  testutil::TempDir dir("recallstore-");
  Disk d(base::Join(dir.path(), "recall"));
  auto none = d.Load();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "no manifest: never saved";
  recall::Saved s;
  s.chunks = {{"code:a.go#0", "code", "a.go", "a.go", "a.go", "x <y> & z", 5, "h"}};
  s.updated_at = 7;
  s.doc_hashes = {{"code:a.go", "abc"}};
  ASSERT_TRUE(d.Save(s));
  EXPECT_FALSE(base::Exists(base::Join(d.Dir(), "vectors.f32")));
  auto m = base::ReadFile(base::Join(d.Dir(), "manifest.json"));
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "{\n  \"model\": \"\",\n  \"dim\": 0,\n  \"updated_at\": 7,\n  \"doc_hashes\": {\n    \"code:a.go\": \"abc\"\n  }\n}\n");
  auto c = base::ReadFile(base::Join(d.Dir(), "chunks.jsonl"));
  ASSERT_TRUE(c);
  EXPECT_TRUE(base::Contains(*c, "\\u003cy\\u003e \\u0026 z"));
  auto back = d.Load();
  ASSERT_TRUE(back && *back);
  ASSERT_EQ((*back)->chunks.size(), 1u);
  EXPECT_EQ((*back)->chunks[0].Text, "x <y> & z");
  recall::Chunk bare;
  ASSERT_TRUE(DecodeChunk(R"({"Key":"k","Text":"plain"})", bare));
  EXPECT_EQ(bare.Hash, recall::Hash("plain")) << "a line without its hash takes the text's";
  // The hashes come back, so the next reindex cuts only what changed.
  EXPECT_EQ((*back)->doc_hashes, (std::map<std::string, std::string>{{"code:a.go", "abc"}}));
  EXPECT_TRUE((*back)->doc_stamps.empty());
  s.doc_stamps = {{"code:a.go", "12:345"}};
  ASSERT_TRUE(d.Save(s));
  back = d.Load();
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->doc_stamps, s.doc_stamps);
  // A bad line ends the reading quietly; a manifest that is not JSON is an empty index.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(d.Dir(), "chunks.jsonl"), *c + "garbage\n" + *c));
  back = d.Load();
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->chunks.size(), 1u);
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(d.Dir(), "manifest.json"), "nope"));
  back = d.Load();
  ASSERT_TRUE(back);
  EXPECT_FALSE(*back);
}

TEST(Disk, AStoreFilePastItsLimitsIsRefused) {
  testutil::TempDir dir("recallstore-limit-");
  Disk d(dir.path());
  recall::Saved s;
  for (size_t i = 0; i < recall::kMaxChunks; ++i) s.chunks.push_back({"k" + std::to_string(i), "code", "a", "a", "a", "t", 0, "h"});
  ASSERT_TRUE(d.Save(s));
  auto r = d.Load();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->chunks.size(), recall::kMaxChunks) << "exactly the limit loads";
  // One line more is refused, also with empty lines between them.
  auto text = base::ReadFile(base::Join(dir.path(), "chunks.jsonl"));
  ASSERT_TRUE(text);
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(dir.path(), "chunks.jsonl"), "\n\n" + *text + "\n" +
                                        EncodeChunk(s.chunks[0]) + "\n"));
  r = d.Load();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), recall::ErrIndexLimit));
  // A file past 64 MiB is refused by its size: a sparse one is never read.
  const std::string big = base::Join(dir.path(), "chunks.jsonl");
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMaxChunksFile) + 1), 0);
  r = d.Load();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), recall::ErrIndexLimit));
}

recall::Saved WithVectors() {
  recall::Saved s;
  s.chunks = {{"files:a#0", "files", "a", "a", "a", "one", 1, "h1"}, {"files:b#0", "files", "b", "b", "b", "two", 1, "h2"}};
  s.model = "m1";
  s.dim = 3;
  s.updated_at = 9;
  s.doc_hashes = {{"files:a", "x"}, {"files:b", "y"}};
  s.vectors = recall::NewVectors(3, {{1, 0, 0}, {0, 3, 4}});
  return s;
}

TEST(Disk, VectorsAreSavedAsRowsAndComeBackOnlyWhenTheyFit) {
  testutil::TempDir dir("recallstore-vec-");
  Disk d(dir.path());
  ASSERT_TRUE(d.Save(WithVectors()));
  auto bytes = base::ReadFile(base::Join(dir.path(), "vectors.f32"));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 4u * 3 * 2);
  auto m = base::ReadFile(base::Join(dir.path(), "manifest.json"));
  EXPECT_TRUE(base::Contains(*m, "\"model\": \"m1\",\n  \"dim\": 3,")) << *m;
  auto back = d.Load();
  ASSERT_TRUE(back && *back && (*back)->vectors);
  EXPECT_EQ((*back)->vectors->Len(), 2u);
  EXPECT_EQ((*back)->vectors->Row(1), (std::vector<float>{0, 0.6f, 0.8f}));
  EXPECT_EQ((*back)->model, "m1");

  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const std::string vec = base::Join(dir.path(), "vectors.f32");
  std::vector<Case> cases = {
      {"another expected model", [&] { d.Expect("m2", 3); }},
      {"another expected dimension", [&] { d.Expect("m1", 4); }},
      {"a short file", [&] { ASSERT_TRUE(base::WriteFileAtomic(vec, bytes->substr(0, 12))); }},
      {"a link in place of the file", [&] {
         const std::string real = base::Join(dir.path(), "real.f32");
         ASSERT_TRUE(base::WriteFileAtomic(real, *bytes));
         ASSERT_TRUE(base::Remove(vec));
         ASSERT_EQ(::symlink(real.c_str(), vec.c_str()), 0);
       }},
      {"no file", [&] { ASSERT_TRUE(base::Remove(vec)); }},
  };
  for (const auto& c : cases) {
    Disk fresh(dir.path());
    ASSERT_TRUE(fresh.Save(WithVectors())) << c.name;
    d = fresh;
    c.spoil();
    auto r = d.Load();
    ASSERT_TRUE(r && *r) << c.name;
    EXPECT_FALSE((*r)->vectors) << c.name;
    EXPECT_EQ((*r)->model, "") << c.name;
    EXPECT_EQ((*r)->dim, 0) << c.name;
    EXPECT_EQ((*r)->chunks.size(), 2u) << c.name;
  }
  // Saved without rows, the vector file goes.
  Disk plain(dir.path());
  auto s = WithVectors();
  s.vectors.reset();
  ASSERT_TRUE(plain.Save(s));
  EXPECT_FALSE(base::Exists(vec));
  EXPECT_TRUE(base::Contains(*base::ReadFile(base::Join(dir.path(), "manifest.json")), "\"model\": \"\""));
}

// Each word adds 1 to one of 4 places: a stand-in for an embedding engine.
class CountingEmbedder : public recall::Embedder {
 public:
  int Dim() const override { return 4; }
  Result<std::vector<std::vector<float>>> Embed(const Context&, std::string_view kind,
                                                const std::vector<std::string>& texts) override {
    if (kind == "passage") passages += texts.size();
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) {
      std::vector<float> v(4, 0);
      for (const auto& w : recall::Tokens(t)) v[static_cast<size_t>(w[0]) % 4] += 1;
      out.push_back(v);
    }
    return out;
  }
  std::string Model() const override { return "count-4"; }
  bool Ready() const override { return true; }
  size_t passages = 0;
};

TEST(Disk, AWorkspaceIndexIsWrittenWholeAndAnUnchangedTreeIsNotRedone) {
  testutil::TempDir ws("recall-ws-");
  testutil::TempDir idx("recall-idx-");
  for (int i = 0; i < 30; ++i) {
    std::string text = "# Part " + std::to_string(i) + "\n";
    for (int l = 0; l < 40; ++l) text += "line " + std::to_string(l) + " of file " + std::to_string(i) + " speaks of retry\n";
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(ws.path(), "f" + std::to_string(i) + ".md"), text));
  }
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(ws.path(), "recall.txt"), "the recall of old notes\n"));
  Context ctx;
  auto emb = std::make_shared<CountingEmbedder>();
  auto store = std::make_shared<Disk>(idx.path());
  store->Expect(emb->Model(), emb->Dim());
  auto config = [&] {
    recall::Service::Config c;
    c.Sources = {recall::NewFiles([&] { return std::vector<std::string>{ws.path()}; })};
    c.Store = store;
    c.Embedder = emb;
    return c;
  };
  recall::Service svc(config());
  ASSERT_TRUE(svc.Reindex(ctx));
  const auto st = svc.Stat();
  ASSERT_GT(st.Chunks, 30u);
  EXPECT_EQ(st.Docs, 31u);
  EXPECT_EQ(st.Embedded, st.Chunks);
  EXPECT_EQ(emb->passages, st.Chunks);
  for (const char* f : {"manifest.json", "chunks.jsonl", "vectors.f32"})
    EXPECT_TRUE(base::Exists(base::Join(idx.path(), f))) << f;
  auto vec = base::Lstat(base::Join(idx.path(), "vectors.f32"));
  EXPECT_EQ(static_cast<size_t>(vec->size), 4u * 4 * st.Chunks);
  auto lines = base::ReadFile(base::Join(idx.path(), "chunks.jsonl"));
  EXPECT_EQ(static_cast<size_t>(std::count(lines->begin(), lines->end(), '\n')), st.Chunks);
  // Russian letters find the Latin word through its folded form.
  auto ru = svc.Recall(ctx, "\u0440\u0435\u043a\u043e\u043b\u043b", 3);
  ASSERT_TRUE(ru);
  ASSERT_FALSE(ru->Chunks.empty());
  EXPECT_TRUE(std::any_of(ru->Chunks.begin(), ru->Chunks.end(), [](const auto& c) { return c.Title == "recall.txt"; }));
  {
    // Lexically alone it is the only hit.
    recall::Service::Config c;
    c.Store = store;
    recall::Service lexical(c);
    ASSERT_TRUE(lexical.Load());
    auto only = lexical.Recall(ctx, "\u0440\u0435\u043a\u043e\u043b\u043b", 3);
    ASSERT_EQ(only->Chunks.size(), 1u);
    EXPECT_EQ(only->Chunks[0].Title, "recall.txt");
    EXPECT_FALSE(only->Vector);
  }

  // A new process over the same store: nothing is split, embedded or written.
  const auto before = base::Lstat(base::Join(idx.path(), "chunks.jsonl"))->mtime_unix_nano;
  recall::Service again(config());
  ASSERT_TRUE(again.Load());
  EXPECT_EQ(again.Stat().Embedded, st.Chunks);
  ASSERT_TRUE(again.Reindex(ctx));
  EXPECT_EQ(emb->passages, st.Chunks) << "nothing embedded again";
  EXPECT_EQ(base::Lstat(base::Join(idx.path(), "chunks.jsonl"))->mtime_unix_nano, before) << "nothing written again";
  EXPECT_EQ(again.Stat().Chunks, st.Chunks);
  EXPECT_TRUE(again.Stat().VectorReady);
}

}  // namespace
}  // namespace qvl::recallstore

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::recallstore {
namespace {

TEST(ChunkLineFuzz, CorpusReplays) {
  auto n = base::ReplayCorpus(base::BuiltPath("QVL_SOURCE_DIR") + "/fuzz/corpus/chunk_line", LLVMFuzzerTestOneInput);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_GT(*n, 0);
}

}  // namespace
}  // namespace qvl::recallstore
