#include "runner/internal/context/recallstore/recallstore.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <functional>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/memory/recall/bytes.hpp"
#include "runner/internal/memory/recall/sources.hpp"
#include "runner/internal/memory/recall/text.hpp"

namespace qvl::recallstore {
namespace {

// The manifest of `dir` without the checksums of the chunks file, as an
// older save left it (its chunks file was synced and is taken as it is):
// a chunks file changed by hand then reaches the reading of its lines.
void ForgetRuns(const std::string& dir) {
  const std::string path = base::Join(dir, "manifest.json");
  auto t = base::ReadFile(path);
  ASSERT_TRUE(t);
  const size_t at = t->find(",\n  \"chunks\": [");
  ASSERT_NE(at, std::string::npos);
  t->erase(at, t->find("\n  ]", at) + 4 - at);
  ASSERT_TRUE(base::WriteFileAtomic(path, *t));
}

// A repository's index folder is inside it on a personal machine; on a
// work machine, where git does not ignore it there, it moves under the
// home, named by the repository's path.
TEST(RepoStateDir, InTheRepositoryUnlessAWorkMachineMayNotWriteThere) {
  testutil::TempHome home("recall-home-");
  testutil::TempDir repo("recall-repo-");
  auto personal = RepoStateDir(Context::Background(), repo.path(), "recall");
  ASSERT_TRUE(personal) << personal.error().Message();
  EXPECT_EQ(*personal, base::Join(repo.path(), ".quorvel", "recall"));

  const std::string product = homedir::ProductHome(home.path());
  ASSERT_TRUE(base::MkdirAll(product));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(product, "profile.json"), "{\"privacy\":\"work\"}\n", 0600));
  auto work = RepoStateDir(Context::Background(), repo.path(), "context");
  ASSERT_TRUE(work) << work.error().Message();
  EXPECT_EQ(*work, base::Join(homedir::Dir(home.path(), "context"), base::Sha256Hex(repo.path())));
}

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
  ForgetRuns(d.Dir());
  back = d.Load();
  ASSERT_TRUE(back && *back);
  ASSERT_EQ((*back)->chunks.size(), 2100u);
  EXPECT_EQ((*back)->chunks[2099].DocID, "f2099.h");
}

TEST(Checksum, OfPartsIsTheChecksumOfThemJoined) {
  // Every way of cutting texts around the 32-byte blocks and 8-byte words
  // the checksum takes, into two parts and into three.
  std::string data;
  for (int i = 0; i < 131; ++i) data += static_cast<char>((i * 37 + 11) & 0xff);
  for (size_t n : {0u, 1u, 7u, 8u, 31u, 32u, 33u, 64u, 95u, 131u}) {
    const std::string_view d = std::string_view(data).substr(0, n);
    const uint64_t want = Checksum(d);
    for (size_t a = 0; a <= n; ++a) {
      EXPECT_EQ(ChecksumParts({d.substr(0, a), d.substr(a)}), want) << n << " at " << a;
      for (size_t b = a; b <= n; b += 5)
        EXPECT_EQ(ChecksumParts({d.substr(0, a), d.substr(a, b - a), d.substr(b)}), want) << n << " at " << a << ", " << b;
    }
  }
  EXPECT_NE(ChecksumParts({"ab", "c"}), ChecksumParts({"ab", "d"}));
}

TEST(Disk, AStagedSaveWritesTheSameFilesAndAStagingNotSavedLeavesNothing) {
  testutil::TempDir dir("recallstore-staged-");
  recall::Saved s;
  for (int i = 0; i < 3000; ++i) {
    const std::string id = "f" + std::to_string(i) + ".h";
    s.chunks.push_back({"files:" + id + "#0", "files", id, id, id, "word" + std::to_string(i % 97) + " text\n", i,
                        recall::Hash(id)});
  }
  recall::Lexical lex(s.chunks);
  std::tie(s.words, s.words_at) = lex.Encoded();
  auto files = [](const std::string& d) {
    std::vector<std::string> names;
    if (auto es = base::ReadDir(d))
      for (const auto& e : *es) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
  };
  auto bytes = [](const std::string& d, const char* name) { return base::ReadFile(base::Join(d, name)).value_or("?"); };
  Disk plain(base::Join(dir.path(), "plain"));
  ASSERT_TRUE(plain.Save(s));
  const std::vector<std::string> three = {"chunks.jsonl", "manifest.json", "words.bin"};
  ASSERT_EQ(files(plain.Dir()), three);

  // Staged first: nothing is in place before the save, which then writes
  // the same bytes and leaves no other file.
  Disk staged(base::Join(dir.path(), "staged"));
  recall::Saved t = s;
  t.staged = staged.Stage(s.chunks);
  ASSERT_TRUE(t.staged);
  EXPECT_FALSE(base::Exists(base::Join(staged.Dir(), "chunks.jsonl")));
  ASSERT_TRUE(staged.Save(t));
  EXPECT_EQ(files(staged.Dir()), three);  // the staged file was the one put in place
  t.staged.reset();
  for (const char* name : {"chunks.jsonl", "words.bin"}) EXPECT_EQ(bytes(staged.Dir(), name), bytes(plain.Dir(), name)) << name;
  auto back = staged.Load();
  ASSERT_TRUE(back && *back && (*back)->words);
  EXPECT_EQ((*back)->chunks.size(), 3000u);

  // A staging of other chunks is not taken by the save, and one that is
  // dropped unsaved removes its file, leaving the saved index as it was.
  recall::Saved fewer;
  fewer.chunks.assign(s.chunks.begin(), s.chunks.begin() + 10);
  fewer.staged = staged.Stage(s.chunks);
  ASSERT_TRUE(staged.Save(fewer));
  fewer.staged.reset();
  EXPECT_EQ(files(staged.Dir()), (std::vector<std::string>{"chunks.jsonl", "manifest.json"}));
  std::string want;
  for (const auto& c : fewer.chunks) want += EncodeChunk(c) + "\n";
  EXPECT_EQ(bytes(staged.Dir(), "chunks.jsonl"), want);
  {
    auto dropped = staged.Stage(s.chunks);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(files(staged.Dir()).size(), 4u);  // the staged chunks and word records beside the saved two
  }
  EXPECT_EQ(files(staged.Dir()), (std::vector<std::string>{"chunks.jsonl", "manifest.json"}));
  EXPECT_EQ(bytes(staged.Dir(), "chunks.jsonl"), want);

  // The word records written ahead are gone by the save (or were never
  // written): words.bin is written whole, to the same bytes.
  Disk again(base::Join(dir.path(), "again"));
  recall::Saved u = s;
  u.staged = again.Stage(s.chunks);
  ASSERT_TRUE(u.staged);
  for (const auto& name : files(again.Dir())) {
    if (name.starts_with("words.bin.tmp-staged-")) {
      ASSERT_TRUE(base::Remove(base::Join(again.Dir(), name)));
    }
  }
  ASSERT_TRUE(again.Save(u));
  u.staged.reset();
  EXPECT_EQ(files(again.Dir()), three);
  for (const char* name : {"chunks.jsonl", "words.bin"}) EXPECT_EQ(bytes(again.Dir(), name), bytes(plain.Dir(), name)) << name;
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
  auto c = base::ReadFile(base::Join(d.Dir(), "chunks.jsonl"));
  ASSERT_TRUE(c);
  EXPECT_EQ(*m, fmt::format("{{\n  \"model\": \"\",\n  \"dim\": 0,\n  \"updated_at\": 7,\n  \"doc_hashes\": {{\n"
                            "    \"code:a.go\": \"abc\"\n  }},\n  \"chunks\": [\n    {{\n      \"size\": {},\n"
                            "      \"sum\": \"{:016x}\"\n    }}\n  ]\n}}\n",
                            c->size(), Checksum(*c)));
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
  ForgetRuns(d.Dir());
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
  ForgetRuns(dir.path());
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

TEST(Disk, TheTextsOfASaveAreReadBackFromTheFileItWrote) {
  testutil::TempDir dir("recall-texts-");
  Disk d(base::Join(dir.path(), "recall"));
  EXPECT_EQ(d.SavedTexts(), nullptr);
  recall::Saved s;
  for (int i = 0; i < 40; ++i) {
    recall::Doc doc{"files", "/w/f" + std::to_string(i) + ".go", "f.go", "f.go",
                    "line \"" + std::to_string(i) + "\"\n\tand a second\n", 0, ""};
    for (auto& c : recall::Split(doc)) s.chunks.push_back(std::move(c));
  }
  for (bool staged : {false, true}) {
    s.staged = staged ? d.Stage(s.chunks) : nullptr;
    ASSERT_TRUE(d.Save(s));
    auto texts = d.SavedTexts();
    ASSERT_NE(texts, nullptr) << staged;
    for (size_t i = 0; i < s.chunks.size(); ++i) EXPECT_EQ(texts->Text(i), s.chunks[i].Text) << i;
    EXPECT_EQ(texts->Text(s.chunks.size()), std::nullopt);
    // A later save of other chunks replaces the file; these texts still
    // come from the one they were written to.
    recall::Saved other;
    other.chunks = recall::Split({"files", "/w/x.go", "x.go", "x.go", "other text\n", 0, ""});
    ASSERT_TRUE(d.Save(other));
    EXPECT_EQ(texts->Text(0), s.chunks[0].Text);
    EXPECT_EQ(d.SavedTexts()->Text(0), "other text");
    EXPECT_EQ(d.SavedTexts()->Text(1), std::nullopt);
  }
  // A save that fails leaves none.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(dir.path(), "file"), "x"));
  Disk bad(base::Join(dir.path(), "file/recall"));
  EXPECT_FALSE(bad.Save(s));
  EXPECT_EQ(bad.SavedTexts(), nullptr);
}

// A lexical index keeps its chunks' texts in the store's file once it has
// saved them: a query still finds every document, by its words and within
// folders, and answers with the text as it was indexed, even when the file
// has changed since; the next rebuild reads the unchanged texts back.
TEST(Disk, AnIndexWhoseTextsStayWithTheStoreAnswersWithTheIndexedTexts) {
  testutil::TempDir ws("recall-ws-");
  testutil::TempDir idx("recall-idx-");
  ASSERT_TRUE(base::MkdirAll(base::Join(ws.path(), "sub"), 0755));
  // One word of each file is in no other.
  static const char* const kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf",
                                       "hotel", "india", "juliet", "kilo", "lima", "mike", "november",
                                       "oscar", "papa", "quebec", "romeo", "sierra", "tango"};
  auto word = [](int i) { return std::string(kWords[i]); };
  auto text_of = [&](int i) { return "package p\n\n// It holds the word " + word(i) + "\n"; };
  auto path_of = [&](int i) { return base::Join(ws.path(), (i % 2 ? "sub/f" : "f") + std::to_string(i) + ".go"); };
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(base::WriteFileAtomic(path_of(i), text_of(i)));
  Context ctx;
  recall::Service::Config c;
  c.Sources = {recall::NewFiles([&] { return std::vector<std::string>{ws.path()}; })};
  c.Store = std::make_shared<Disk>(idx.path());
  recall::Service svc(c);
  ASSERT_TRUE(svc.Reindex(ctx));
  ASSERT_EQ(svc.Stat().Chunks, 20u);
  auto answer = [&](const std::string& q, const std::vector<std::string>& within = {}) {
    auto r = within.empty() ? svc.Recall(ctx, q, 3) : svc.RecallWithin(ctx, q, 3, within);
    EXPECT_TRUE(r);
    return r ? r->Chunks : std::vector<recall::Chunk>{};
  };
  for (int i = 0; i < 20; ++i) {
    auto got = answer(word(i));
    ASSERT_EQ(got.size(), 1u) << i;
    EXPECT_EQ(got[0].DocID, path_of(i));
    EXPECT_EQ(got[0].Text, base::TrimSpace(text_of(i)));
    EXPECT_EQ(got[0].Hash, recall::Hash(got[0].Text));
  }
  auto in_sub = answer(word(3), {base::Join(ws.path(), "sub")});
  ASSERT_EQ(in_sub.size(), 1u);
  EXPECT_EQ(in_sub[0].Text, base::TrimSpace(text_of(3)));
  EXPECT_TRUE(answer(word(4), {base::Join(ws.path(), "sub")}).empty());
  EXPECT_EQ(svc.DocsWith({word(5)}), std::vector<std::string>{path_of(5)});
  // The file changes; until the next rebuild the answer is what was indexed.
  ASSERT_TRUE(base::WriteFileAtomic(path_of(7), "package p\n\n// now it speaks of a ballot\n"));
  auto seven = answer(word(7));
  ASSERT_EQ(seven.size(), 1u);
  EXPECT_EQ(seven[0].Text, base::TrimSpace(text_of(7)));
  EXPECT_TRUE(answer("ballot").empty());
  // The rebuild reads the other texts back from the store and the changed file anew.
  ASSERT_TRUE(svc.Reindex(ctx));
  EXPECT_EQ(svc.Stat().Chunks, 20u);
  EXPECT_TRUE(answer(word(7)).empty());
  ASSERT_EQ(answer("ballot").size(), 1u);
  for (int i : {0, 6, 8, 19}) {
    auto got = answer(word(i));
    ASSERT_EQ(got.size(), 1u) << i;
    EXPECT_EQ(got[0].Text, base::TrimSpace(text_of(i)));
  }
  // The texts are the store's: spoiled in place, a hit whose text cannot
  // be read back as its chunk is dropped rather than answered wrongly.
  const std::string chunks_path = base::Join(idx.path(), "chunks.jsonl");
  const auto size = base::Lstat(chunks_path)->size;
  const int fd = ::open(chunks_path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string spoiled(static_cast<size_t>(size), '#');
  ASSERT_EQ(::pwrite(fd, spoiled.data(), spoiled.size(), 0), static_cast<ssize_t>(spoiled.size()));
  ::close(fd);
  EXPECT_TRUE(answer(word(0)).empty());
  EXPECT_EQ(svc.DocsWith({word(0)}), std::vector<std::string>{path_of(0)});
}

// A small tree of source files: "backoff" is in f3.go alone, "retry" in all.
void WriteTree(const std::string& root) {
  for (int i = 0; i < 12; ++i) {
    std::string text = "package p\n\n";
    for (int l = 0; l < 30; ++l)
      text += "// Retry" + std::to_string(i) + " line " + std::to_string(l) + " waits and tries again\n";
    if (i == 3) text += "func wait() { backoff() }\n";
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(root, "f" + std::to_string(i) + ".go"), text));
  }
}

recall::Service::Config CodeConfig(const std::string& root, std::shared_ptr<Disk> store) {
  recall::Service::Config c;
  c.Sources = {recall::NewCode(root)};
  c.Store = std::move(store);
  return c;
}

// WriteTree's tree and an index folder of their own, with the store on the
// folder; `settled` stores vouch for files however new they are.
struct TreeAndIndex {
  TreeAndIndex(const std::string& name, bool settled = false)
      : tree("recall-" + name + "-tree-"), idx("recall-" + name + "-idx-"), store(std::make_shared<Disk>(idx.path())) {
    WriteTree(tree.path());
    if (settled) store->SettleFor(base::Duration(0));
  }
  testutil::TempDir tree;
  testutil::TempDir idx;
  std::shared_ptr<Disk> store;
};

// Builds and saves the index of `t` with a service that is gone after.
bool BuildOnce(const TreeAndIndex& t, const Context& ctx) {
  recall::Service svc(CodeConfig(t.tree.path(), t.store));
  return static_cast<bool>(svc.Reindex(ctx));
}

// Asks `svc` for "backoff", which of the tree's files only f3.go holds.
void ExpectBackoffInF3(recall::Service& svc, const Context& ctx, std::string_view what) {
  auto r = svc.Recall(ctx, "backoff", 6);
  ASSERT_TRUE(r) << what;
  ASSERT_EQ(r->Chunks.size(), 1u) << what;
  EXPECT_EQ(r->Chunks[0].DocID, "f3.go") << what;
}

std::vector<std::string> KeysOf(const recall::RecallResult& r) {
  std::vector<std::string> keys;
  for (const auto& c : r.Chunks) keys.push_back(c.Key + "\n" + c.Text);
  return keys;
}

TEST(Disk, ANewProcessAnswersFromTheSavedWordIndexAndTakesNoChangedText) {
  TreeAndIndex fx("words");
  auto& [tree, idx, store] = fx;
  Context ctx;
  recall::Service first(CodeConfig(tree.path(), store));
  ASSERT_TRUE(first.Reindex(ctx));
  auto want = first.Recall(ctx, "backoff", 6);
  ASSERT_TRUE(want);
  ASSERT_EQ(want->Chunks.size(), 1u);
  EXPECT_EQ(want->Chunks[0].DocID, "f3.go");
  auto manifest = base::ReadFile(base::Join(idx.path(), "manifest.json"));
  ASSERT_TRUE(manifest);
  EXPECT_TRUE(base::Contains(*manifest, "\"words\": \"")) << *manifest;

  // Loaded back, the chunks come without their texts: they stay on disk.
  auto loaded = store->Load();
  ASSERT_TRUE(loaded && *loaded);
  ASSERT_TRUE((*loaded)->texts);
  ASSERT_EQ((*loaded)->chunks.size(), first.Stat().Chunks);
  for (const auto& c : (*loaded)->chunks) EXPECT_TRUE(c.Text.empty()) << c.Key;

  recall::Service again(CodeConfig(tree.path(), store));
  ASSERT_TRUE(again.Load());
  for (const char* q : {"backoff", "retry waits", "Retry7"}) {
    auto a = first.Recall(ctx, q, 6);
    auto b = again.Recall(ctx, q, 6);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(KeysOf(*b), KeysOf(*a)) << q;
  }
  EXPECT_EQ(again.DocsWith({"backoff"}), (std::vector<std::string>{"f3.go"}));

  // A line changed on disk, keeping its length, to hold a new word: the
  // saved word index answers (it never had the word), and the chunk whose
  // text no longer matches its hash is not handed out.
  const std::string chunks_path = base::Join(idx.path(), "chunks.jsonl");
  auto text = base::ReadFile(chunks_path);
  ASSERT_TRUE(text);
  const size_t line = text->find("\"DocID\":\"f0.go\"");
  ASSERT_NE(line, std::string::npos);
  const size_t word = text->find("waits", line);
  ASSERT_NE(word, std::string::npos);
  text->replace(word, 5, "zebra");
  const size_t from = text->rfind('\n', word) + 1;
  recall::Chunk changed;
  ASSERT_TRUE(DecodeChunk(std::string_view(*text).substr(from, text->find('\n', word) - from), changed));
  ASSERT_TRUE(base::WriteFileAtomic(chunks_path, *text));
  ForgetRuns(idx.path());
  recall::Service third(CodeConfig(tree.path(), store));
  ASSERT_TRUE(third.Load());
  auto zebra = third.Recall(ctx, "zebra", 6);
  ASSERT_TRUE(zebra);
  EXPECT_TRUE(zebra->Chunks.empty());
  auto waits = third.Recall(ctx, "waits", 24);
  ASSERT_TRUE(waits);
  EXPECT_FALSE(waits->Chunks.empty());
  for (const auto& c : waits->Chunks) {
    EXPECT_NE(c.Key, changed.Key) << "a changed text is not taken";
    EXPECT_FALSE(base::Contains(c.Text, "zebra"));
    EXPECT_FALSE(c.Text.empty());
  }
  // The tree is unchanged: its refresh writes nothing.
  const auto before = base::Lstat(base::Join(idx.path(), "words.bin"))->mtime_unix_nano;
  ASSERT_TRUE(third.Reindex(ctx));
  EXPECT_EQ(base::Lstat(base::Join(idx.path(), "words.bin"))->mtime_unix_nano, before);

  // A changed file: the refresh reads the saved texts, the document whose
  // saved text no longer matches is read again from its file, and a new
  // word index is saved.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(tree.path(), "f5.go"), "package p\n\nfunc jitter() {}\n"));
  ASSERT_TRUE(third.Reindex(ctx));
  auto jitter = third.Recall(ctx, "jitter", 6);
  ASSERT_TRUE(jitter);
  ASSERT_EQ(jitter->Chunks.size(), 1u);
  EXPECT_EQ(jitter->Chunks[0].DocID, "f5.go");
  auto zebra_again = third.Recall(ctx, "zebra", 6);
  ASSERT_TRUE(zebra_again);
  EXPECT_TRUE(zebra_again->Chunks.empty());
  recall::Service fourth(CodeConfig(tree.path(), store));
  ASSERT_TRUE(fourth.Load());
  auto f0 = third.Recall(ctx, "Retry0", 24);
  ASSERT_TRUE(f0);
  ASSERT_FALSE(f0->Chunks.empty()) << "the document whose saved text was changed is indexed again";
  for (const auto& c : f0->Chunks) EXPECT_FALSE(base::Contains(c.Text, "zebra"));
  EXPECT_EQ(KeysOf(*fourth.Recall(ctx, "jitter", 6)), KeysOf(*jitter));
  EXPECT_EQ(KeysOf(*fourth.Recall(ctx, "Retry0", 24)), KeysOf(*f0)) << "the new word index was saved";
}

// Rewrites `path` as `f` changes its text, as a new file in its place.
void Edit(const std::string& path, const std::function<void(std::string&)>& f) {
  auto t = base::ReadFile(path);
  ASSERT_TRUE(t);
  f(*t);
  ASSERT_TRUE(base::WriteFileAtomic(path, *t));
}

TEST(Disk, ADamagedOrStaleWordIndexIsBuiltAgainAndSavedByTheNextRefresh) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> spoil;
  };
  const std::vector<Case> cases = {
      {"a byte of the word index changed",
       [](const std::string& d) { Edit(base::Join(d, "words.bin"), [](std::string& t) { t[t.size() / 2] ^= 0x5a; }); }},
      {"the word index cut short",
       [](const std::string& d) { Edit(base::Join(d, "words.bin"), [](std::string& t) { t.resize(t.size() - 9); }); }},
      {"a manifest that does not name it, as an older writer leaves it",
       [](const std::string& d) {
         ForgetRuns(d);  // nor the chunks file's checksums
         Edit(base::Join(d, "manifest.json"), [](std::string& t) {
           const size_t at = t.find(",\n  \"words\"");
           ASSERT_NE(at, std::string::npos);
           t.erase(at, t.find('\n', at + 2) - at);
         });
       }},
      {"a chunks file written since, under a manifest that names no checksums of it", [](const std::string& d) {
         Edit(base::Join(d, "chunks.jsonl"), [](std::string& t) { t += "\n"; });
         ForgetRuns(d);
       }},
      {"no word index at all", [](const std::string& d) { ASSERT_TRUE(base::Remove(base::Join(d, "words.bin"))); }},
  };
  Context ctx;
  for (const auto& c : cases) {
    TreeAndIndex fx("stale");
    auto& [tree, idx, store] = fx;
    ASSERT_TRUE(BuildOnce(fx, ctx)) << c.what;
    c.spoil(idx.path());
    auto loaded = store->Load();
    ASSERT_TRUE(loaded && *loaded) << c.what;
    EXPECT_FALSE((*loaded)->texts) << c.what << ": the chunks are read whole";
    ASSERT_FALSE((*loaded)->chunks.empty()) << c.what;
    EXPECT_FALSE((*loaded)->chunks[0].Text.empty()) << c.what;
    recall::Service svc(CodeConfig(tree.path(), store));
    ASSERT_TRUE(svc.Load()) << c.what;
    ExpectBackoffInF3(svc, ctx, c.what);
    // The refresh of the unchanged tree saves the word index it built.
    ASSERT_TRUE(svc.Reindex(ctx)) << c.what;
    loaded = store->Load();
    ASSERT_TRUE(loaded && *loaded) << c.what;
    EXPECT_TRUE((*loaded)->texts) << c.what << ": a new word index was saved";
  }
}

// Changes one byte of `path` where it is, keeping its inode and size, once
// the coarse clock (the one file times take) has passed its change time.
void FlipInPlace(const std::string& path, double where) {
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  const int64_t changed = ns(st.st_ctim);
  for (int i = 0; i < 2000; ++i) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (ns(now) > changed + 50'000'000) break;
    ::usleep(5000);
  }
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const off_t at = static_cast<off_t>(static_cast<double>(st.st_size) * where);
  char b = 0;
  ASSERT_EQ(::pread(fd, &b, 1, at), 1);
  b ^= 0x5a;
  ASSERT_EQ(::pwrite(fd, &b, 1, at), 1);
  ::close(fd);
}

TEST(Disk, ALoadTakesFilesCheckedWholeBeforeAsTheyAreOnlyWhileTheyAreTheOnesChecked) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> spoil;  // none: left as it is
    int want;  // 0: taken with the word index, 1: word index refused (chunks read whole), 2: refused whole
  };
  const std::vector<Case> cases = {
      {"nothing changed", nullptr, 0},
      {"a byte of the word index changed in place",
       [](const std::string& d) { FlipInPlace(base::Join(d, "words.bin"), 0.5); }, 1},
      {"a byte of the word index changed, the file replaced",
       [](const std::string& d) { Edit(base::Join(d, "words.bin"), [](std::string& t) { t[t.size() / 2] ^= 0x5a; }); },
       1},
      {"a byte of the chunks file changed in place",
       [](const std::string& d) { FlipInPlace(base::Join(d, "chunks.jsonl"), 0.3); }, 2},
      {"a byte of the chunks file changed, the file replaced",
       [](const std::string& d) {
         Edit(base::Join(d, "chunks.jsonl"), [](std::string& t) { t[t.size() / 3] ^= 0x20; });
       },
       2},
      {"a proof made under another manifest",
       [](const std::string& d) {
         Edit(base::Join(d, "checked.json"), [](std::string& t) {
           const size_t at = t.find("\"manifest\":\"") + 12;
           t[at] = t[at] == '0' ? '1' : '0';
         });
         FlipInPlace(base::Join(d, "chunks.jsonl"), 0.3);
       },
       2},
      {"a proof that is not one",
       [](const std::string& d) {
         ASSERT_TRUE(base::WriteFileAtomic(base::Join(d, "checked.json"), "{\"manifest\":1"));
         FlipInPlace(base::Join(d, "chunks.jsonl"), 0.3);
       },
       2},
  };
  Context ctx;
  for (const auto& c : cases) {
    TreeAndIndex fx("proof");
    auto& [tree, idx, store] = fx;
    ASSERT_TRUE(BuildOnce(fx, ctx)) << c.what;
    const std::string proof = base::Join(idx.path(), "checked.json");
    // Files changed within the settling time are not vouched for.
    store->SettleFor(std::chrono::hours(1));
    auto whole = store->Load();
    ASSERT_TRUE(whole && *whole && (*whole)->texts) << c.what;
    EXPECT_FALSE(base::Exists(proof)) << c.what;
    store->SettleFor(base::Duration(0));
    whole = store->Load();
    ASSERT_TRUE(whole && *whole && (*whole)->texts) << c.what;
    ASSERT_TRUE(base::Exists(proof)) << c.what << ": a load that checked the files whole keeps a proof";
    // The proof is replaced by a rename when it is written again.
    auto inode = [&] {
      struct stat st{};
      return ::stat(proof.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const auto proved = inode();
    if (c.spoil) c.spoil(idx.path());
    auto loaded = store->Load();
    ASSERT_TRUE(loaded) << c.what;
    if (c.want == 2) {
      EXPECT_FALSE(*loaded) << c.what << ": refused, as if never saved";
      continue;
    }
    ASSERT_TRUE(*loaded) << c.what;
    EXPECT_EQ(static_cast<bool>((*loaded)->texts), c.want == 0) << c.what;
    if (c.want == 0) {
      EXPECT_EQ(inode(), proved) << "the files were taken on the proof, not checked again";
      // Taken on the proof, the files are left on disk, and what is read
      // from them is what a whole check makes.
      ASSERT_TRUE((*loaded)->records && (*loaded)->lexical) << c.what;
      EXPECT_TRUE((*loaded)->chunks.empty() && !(*loaded)->words) << c.what;
      ASSERT_EQ((*loaded)->records->Size(), (*whole)->chunks.size()) << c.what;
      EXPECT_EQ((*loaded)->lexical->Encode(), std::string_view(*(*whole)->words).substr((*whole)->words_at));
      for (size_t i = 0; i < (*whole)->chunks.size(); ++i) {
        const auto a = (*loaded)->records->At(i);
        const auto& b = (*whole)->chunks[i];
        EXPECT_EQ(std::tie(a.Key, a.Source, a.DocID, a.Title, a.Ref, a.Hash, a.At),
                  std::tie(b.Key, b.Source, b.DocID, b.Title, b.Ref, b.Hash, b.At));
        EXPECT_EQ((*loaded)->records->Key(i), b.Key);
        EXPECT_EQ((*loaded)->records->DocOf(i), b.DocID);
        EXPECT_EQ((*loaded)->records->SourceOf(i), b.Source);
        EXPECT_EQ((*loaded)->texts->Text(i), (*whole)->texts->Text(i));
      }
    } else {
      EXPECT_FALSE((*loaded)->words || (*loaded)->lexical || (*loaded)->records) << c.what;
      ASSERT_EQ((*loaded)->chunks.size(), (*whole)->chunks.size()) << c.what;
      EXPECT_FALSE((*loaded)->chunks[0].Text.empty()) << c.what;
    }
    recall::Service svc(CodeConfig(tree.path(), store));
    ASSERT_TRUE(svc.Load()) << c.what;
    ExpectBackoffInF3(svc, ctx, c.what);
  }
  // A save puts other files in place: the proof of the old ones goes.
  TreeAndIndex fx("proof", true);
  auto& [tree, idx, store] = fx;
  recall::Service svc(CodeConfig(tree.path(), store));
  ASSERT_TRUE(svc.Reindex(ctx));
  ASSERT_TRUE(store->Load());
  ASSERT_TRUE(base::Exists(base::Join(idx.path(), "checked.json")));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(tree.path(), "f5.go"), "package p\n\nfunc jitter() {}\n"));
  ASSERT_TRUE(svc.Reindex(ctx));
  EXPECT_FALSE(base::Exists(base::Join(idx.path(), "checked.json")));
}

// The proof of `dir` made to vouch for its words.bin as it is now, as a
// hand that changed the file could make it.
void Vouch(const std::string& dir) {
  const std::string proof = base::Join(dir, "checked.json");
  auto t = base::ReadFile(proof);
  ASSERT_TRUE(t);
  struct stat st{};
  ASSERT_EQ(::stat(base::Join(dir, "words.bin").c_str(), &st), 0);
  const std::string stamp = fmt::format(
      "{}:{}:{}:{}.{:09}:{}.{:09}", static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
      static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
      static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<int64_t>(st.st_ctim.tv_sec),
      static_cast<int64_t>(st.st_ctim.tv_nsec));
  const size_t at = t->find("\"words\":\"");
  ASSERT_NE(at, std::string::npos);
  const size_t from = at + 9, to = t->find('"', from);
  t->replace(from, to - from, stamp);
  ASSERT_TRUE(base::WriteFileAtomic(proof, *t));
}

// Writes `bytes` over words.bin of `dir` at `at` (from its end when below
// zero), keeping the file where it is.
void Overwrite(const std::string& dir, int64_t at, std::string_view bytes) {
  const std::string path = base::Join(dir, "words.bin");
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct stat st{};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const off_t where = at < 0 ? st.st_size + at : at;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), where), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

uint64_t WordsU64(const std::string& dir, size_t at) {
  auto t = base::ReadFile(base::Join(dir, "words.bin"));
  uint64_t v = 0;
  if (t && t->size() >= at + 8) v = recall::GetU64(t->data() + at);
  return v;
}

std::string U64Bytes(uint64_t v) {
  std::string out;
  recall::PutU64(out, v);
  return out;
}

TEST(Disk, AnIndexLeftOnDiskAnswersAsOneReadWholeAndARefreshBuildsOnIt) {
  TreeAndIndex fx("left", true);
  auto& [tree, idx, store] = fx;
  Context ctx;
  recall::Service first(CodeConfig(tree.path(), store));
  ASSERT_TRUE(first.Reindex(ctx));
  recall::Service whole(CodeConfig(tree.path(), store));
  ASSERT_TRUE(whole.Load());  // checks the files whole and keeps the proof
  ASSERT_TRUE(base::Exists(base::Join(idx.path(), "checked.json")));
  auto left = store->Load();
  ASSERT_TRUE(left && *left && (*left)->records) << "taken on the proof, left on disk";
  recall::Service again(CodeConfig(tree.path(), store));
  ASSERT_TRUE(again.Load());
  for (const char* q : {"backoff", "retry waits", "Retry7", "tries", "nothing-like-it"}) {
    for (int limit : {1, 6, 24}) {
      auto a = first.Recall(ctx, q, limit);
      auto b = again.Recall(ctx, q, limit);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(KeysOf(*b), KeysOf(*a)) << q << " " << limit;
    }
    EXPECT_EQ(again.DocsWith({q}), first.DocsWith({q})) << q;
  }
  EXPECT_EQ(again.Stat().Chunks, first.Stat().Chunks);
  EXPECT_EQ(again.Stat().Docs, first.Stat().Docs);
  // The tree unchanged, the refresh writes nothing.
  const auto before = base::Lstat(base::Join(idx.path(), "words.bin"))->mtime_unix_nano;
  ASSERT_TRUE(again.Reindex(ctx));
  EXPECT_EQ(base::Lstat(base::Join(idx.path(), "words.bin"))->mtime_unix_nano, before);
  // A changed file: the refresh builds the chunks and the word index from
  // what was left on disk, and the new index answers as a first build does.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(tree.path(), "f5.go"), "package p\n\nfunc jitter() {}\n"));
  ASSERT_TRUE(again.Reindex(ctx));
  testutil::TempDir idx2("recall-left-idx2-");
  recall::Service fresh(CodeConfig(tree.path(), std::make_shared<Disk>(idx2.path())));
  ASSERT_TRUE(fresh.Reindex(ctx));
  for (const char* q : {"jitter", "backoff", "Retry5", "Retry0 waits"}) {
    auto a = fresh.Recall(ctx, q, 24);
    auto b = again.Recall(ctx, q, 24);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(KeysOf(*b), KeysOf(*a)) << q;
  }
  recall::Service reloaded(CodeConfig(tree.path(), store));
  ASSERT_TRUE(reloaded.Load());
  EXPECT_EQ(KeysOf(*reloaded.Recall(ctx, "jitter", 6)), KeysOf(*fresh.Recall(ctx, "jitter", 6)));
}

TEST(Disk, AWordsFileThatDoesNotHoldIsNotTakenEvenWhenAProofVouchesForIt) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> spoil;
    bool left;  // still left on disk: the damage is met when a value is read
  };
  const std::vector<Case> cases = {
      {"the word index said to begin past the end",
       [](const std::string& d) { Overwrite(d, 40, U64Bytes(uint64_t(1) << 40)); }, false},
      {"the word index said to begin among the records", [](const std::string& d) { Overwrite(d, 40, U64Bytes(64)); },
       false},
      {"the word index said to begin one byte late",
       [](const std::string& d) { Overwrite(d, 40, U64Bytes(WordsU64(d, 40) + 1)); }, false},
      {"a count of chunks that is not the records'",
       [](const std::string& d) { Overwrite(d, 12, std::string("\x01\x00\x00\x00", 4)); }, false},
      {"a record's field running past the records",
       [](const std::string& d) { Overwrite(d, 56 + 20, std::string("\xff\xff\xff\x00", 4)); }, false},
      {"the word index cut short", [](const std::string& d) {
         ASSERT_EQ(::truncate(base::Join(d, "words.bin").c_str(), static_cast<off_t>(WordsU64(d, 40) + 40)), 0);
       }, false},
      {"a posting naming a chunk there is not, and a word's postings past the table",
       [](const std::string& d) {
         const uint64_t at = WordsU64(d, 40);
         auto t = base::ReadFile(base::Join(d, "words.bin"));
         ASSERT_TRUE(t);
         const uint64_t n = recall::GetU32(t->data() + at), terms = recall::GetU32(t->data() + at + 4);
         const uint64_t post_off = at + 32 + 4 * n + 4 * (terms + 1);
         // The first posting names chunk 0xffffffff; the last word's
         // postings are said to end far past the table.
         Overwrite(d, static_cast<int64_t>(post_off + 4 * (terms + 1)), std::string("\xff\xff\xff\xff", 4));
         Overwrite(d, static_cast<int64_t>(post_off + 4 * terms), std::string("\xff\xff\xff\x7f", 4));
       },
       true},
  };
  Context ctx;
  for (const auto& c : cases) {
    TreeAndIndex fx("spoil", true);
    auto& [tree, idx, store] = fx;
    recall::Service first(CodeConfig(tree.path(), store));
    ASSERT_TRUE(first.Reindex(ctx)) << c.what;
    ASSERT_TRUE(store->Load()) << c.what;  // keeps the proof
    c.spoil(idx.path());
    Vouch(idx.path());
    auto loaded = store->Load();
    ASSERT_TRUE(loaded && *loaded) << c.what;
    EXPECT_EQ(static_cast<bool>((*loaded)->records), c.left) << c.what;
    if (!c.left) EXPECT_FALSE((*loaded)->chunks.empty()) << c.what << ": the chunks are read whole";
    recall::Service svc(CodeConfig(tree.path(), store));
    ASSERT_TRUE(svc.Load()) << c.what;
    for (const char* q : {"backoff", "retry", "zzzz", "package"}) {
      auto r = svc.Recall(ctx, q, 24);
      ASSERT_TRUE(r) << c.what;
      for (const auto& ch : r->Chunks) EXPECT_FALSE(ch.Text.empty()) << c.what;
      for (const auto& doc : svc.DocsWith({q})) EXPECT_TRUE(base::Exists(base::Join(tree.path(), doc))) << c.what;
    }
    if (!c.left) {
      auto r = svc.Recall(ctx, "backoff", 6);
      ASSERT_TRUE(r && r->Chunks.size() == 1u) << c.what;
      EXPECT_EQ(r->Chunks[0].DocID, "f3.go") << c.what;
      // The refresh of the unchanged tree saves the word index it built again.
      ASSERT_TRUE(svc.Reindex(ctx)) << c.what;
      auto again = store->Load();
      ASSERT_TRUE(again && *again && (*again)->texts) << c.what;
    }
  }
}

TEST(Disk, AChunksFileThatIsNotTheOneTheManifestNamesIsRefusedAndBuiltAgain) {
  // The chunks file is put in place unsynced: after a crash it may hold
  // other bytes than the ones the manifest, synced and written last, names.
  struct Case {
    const char* what;
    bool words;  // a word index is saved, so the load takes the texts from the file lazily
    std::function<void(std::string&)> spoil;  // none: the file is removed
  };
  const std::vector<Case> cases = {
      {"a byte changed, keeping the length", true, [](std::string& t) { t[t.size() / 3] ^= 0x20; }},
      {"a byte changed, read whole", false, [](std::string& t) { t[t.size() / 3] ^= 0x20; }},
      {"zeros where the last lines were", true, [](std::string& t) { std::fill(t.end() - 300, t.end(), '\0'); }},
      {"cut short", false, [](std::string& t) { t.resize(t.size() / 2); }},
      {"empty", true, [](std::string& t) { t.clear(); }},
      {"gone", false, nullptr},
  };
  Context ctx;
  for (const auto& c : cases) {
    TreeAndIndex fx("torn");
    auto& [tree, idx, store] = fx;
    // Files enough for a chunks file checked in several pieces.
    for (int i = 0; i < 12; ++i) {
      std::string text = "package q\n\n";
      for (int l = 0; l < 2400; ++l) text += "// Pad" + std::to_string(i) + " line " + std::to_string(l) + " of filler words\n";
      ASSERT_TRUE(base::WriteFileAtomic(base::Join(tree.path(), "pad" + std::to_string(i) + ".go"), text));
    }
    ASSERT_TRUE(BuildOnce(fx, ctx)) << c.what;
    if (!c.words) {
      ASSERT_TRUE(base::Remove(base::Join(idx.path(), "words.bin"))) << c.what;
    }
    ASSERT_GT(base::Lstat(base::Join(idx.path(), "chunks.jsonl"))->size, 1 << 20) << c.what;
    auto whole = store->Load();
    ASSERT_TRUE(whole && *whole) << c.what;
    EXPECT_EQ(static_cast<bool>((*whole)->texts), c.words) << c.what;
    const std::string path = base::Join(idx.path(), "chunks.jsonl");
    if (c.spoil) {
      auto t = base::ReadFile(path);
      ASSERT_TRUE(t) << c.what;
      c.spoil(*t);
      ASSERT_TRUE(base::WriteFileAtomic(path, *t)) << c.what;
    } else {
      ASSERT_TRUE(base::Remove(path)) << c.what;
    }
    auto loaded = store->Load();
    ASSERT_TRUE(loaded) << c.what;
    EXPECT_FALSE(*loaded) << c.what << ": refused, as if never saved";
    // The next service builds the index again and saves it whole.
    recall::Service svc(CodeConfig(tree.path(), store));
    ASSERT_TRUE(svc.Load()) << c.what;
    ASSERT_TRUE(svc.Reindex(ctx)) << c.what;
    ExpectBackoffInF3(svc, ctx, c.what);
    loaded = store->Load();
    ASSERT_TRUE(loaded && *loaded) << c.what;
    EXPECT_EQ((*loaded)->chunks.size(), (*whole)->chunks.size()) << c.what;
  }
}

}  // namespace
}  // namespace qvl::recallstore

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::recallstore {
namespace {

TEST(ChunkLineFuzz, CorpusReplays) {
  ASSERT_NO_FATAL_FAILURE(testutil::ExpectCorpusReplays("/fuzz/corpus/chunk_line", LLVMFuzzerTestOneInput));
  const std::string corpus = base::BuiltPath("QVL_SOURCE_DIR") + "/fuzz/corpus/chunk_line";
  // The seeds of the word index readers are read as this version writes
  // them, so the fuzzer starts from inputs that reach past the checks.
  auto words = base::ReadFile(base::Join(corpus, "words"));
  ASSERT_TRUE(words);
  auto w = DecodeWords(*words, 1u << 16);
  ASSERT_TRUE(w);
  std::vector<std::string> keys;
  for (const auto& c : w->chunks) keys.push_back(c.Key);
  auto lex = recall::Lexical::Decode(std::make_shared<const std::string>(*words), w->index_at, keys);
  ASSERT_TRUE(lex);
  EXPECT_FALSE(lex->Search("retry", 3).empty());
  // And left in its file, it answers as read whole.
  struct Bytes : recall::FileBytes {
    std::string b;
    bool ReadAt(uint64_t at, size_t n, char* out) const override {
      if (at > b.size() || n > b.size() - at) return false;
      std::memcpy(out, b.data() + at, n);
      return true;
    }
  };
  auto file = std::make_shared<Bytes>();
  file->b = *words;
  auto chunks = std::make_shared<Bytes>();
  chunks->b.assign(1u << 16, '\n');
  auto left = OpenWords(file, words->size(), 1u << 16, chunks);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->records->Size(), w->chunks.size());
  for (const char* q : {"retry", "backoff", "wait"}) {
    std::vector<std::pair<size_t, double>> a, b;
    for (const auto& h : lex->Search(q, 8)) a.emplace_back(h.index, h.Score);
    for (const auto& h : left->lexical->Search(q, 8)) b.emplace_back(h.index, h.Score);
    EXPECT_EQ(b, a) << q;
    EXPECT_EQ(left->lexical->ChunksWith(q), lex->ChunksWith(q)) << q;
  }
  EXPECT_FALSE(OpenWords(file, words->size() - 1, 1u << 16, chunks)) << "a size that is not the file's";
  EXPECT_FALSE(OpenWords(file, words->size(), 1u << 15, chunks)) << "made for another chunks file";
  auto alone = base::ReadFile(base::Join(corpus, "word_index"));
  ASSERT_TRUE(alone && !alone->empty());
  keys.clear();
  for (int i = 0; i < static_cast<unsigned char>((*alone)[0]) % 64; ++i) keys.push_back("c:" + std::to_string(i));
  EXPECT_TRUE(recall::Lexical::Decode(std::make_shared<const std::string>(alone->substr(1)), 0, keys));
}

}  // namespace
}  // namespace qvl::recallstore
