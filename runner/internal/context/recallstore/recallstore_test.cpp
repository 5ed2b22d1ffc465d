#include "runner/internal/context/recallstore/recallstore.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/fuzz_corpus.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::recallstore {
namespace {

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

TEST(Disk, PastTheChunkLimitWhatFitsIsKept) {
  testutil::TempDir dir("recallstore-limit-");
  Disk d(dir.path());
  recall::Saved s;
  for (int i = 0; i < 20001; ++i) s.chunks.push_back({"k" + std::to_string(i), "code", "a", "a", "a", "t", 0, "h"});
  ASSERT_TRUE(d.Save(s));
  auto r = d.Load();
  ASSERT_TRUE(r && *r);
  ASSERT_EQ((*r)->chunks.size(), recall::kMaxChunks);
  EXPECT_EQ((*r)->chunks.back().Key, "k19999");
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
