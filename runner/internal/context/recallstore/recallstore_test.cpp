#include "runner/internal/context/recallstore/recallstore.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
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
  EXPECT_TRUE((*back)->doc_hashes.empty()) << "a lexical-only index hands back no hashes";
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

TEST(Disk, TooManyChunksIsTheWorkingIndexLimit) {
  testutil::TempDir dir("recallstore-limit-");
  Disk d(dir.path());
  recall::Saved s;
  for (int i = 0; i < 20001; ++i) s.chunks.push_back({"k" + std::to_string(i), "code", "a", "a", "a", "t", 0, "h"});
  ASSERT_TRUE(d.Save(s));
  auto r = d.Load();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), recall::ErrIndexLimit));
}

}  // namespace
}  // namespace qvl::recallstore
