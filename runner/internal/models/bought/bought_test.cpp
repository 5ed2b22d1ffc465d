#include "runner/internal/models/bought/bought.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/fuzz_corpus.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/testutil/testutil.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::bought {
namespace {

TEST(ActiveIn, FuzzCorpusReplays) {
  auto n = base::ReplayCorpus(base::BuiltPath("QVL_SOURCE_DIR") + "/fuzz/corpus", LLVMFuzzerTestOneInput);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_GT(*n, 0);
}

TEST(Access, Host) {
  struct Case {
    const char* base;
    const char* host;
  } cases[] = {
      {"https://api.seller.example/v1", "api.seller.example"},
      {"https://user:pw@api.seller.example:8443/v1", "api.seller.example"},
      {"http://[::1]:9000", "::1"},
      {"api.seller.example", "api.seller.example"},
      {"https:///nohost", "https:///nohost"},
  };
  for (const auto& c : cases) {
    Access a;
    a.BaseURL = c.base;
    EXPECT_EQ(a.Host(), c.host) << c.base;
  }
}

TEST(Active, ReadsTheChosenItem) {
  testutil::TempHome home;
  EXPECT_FALSE(Active());  // no store
  ASSERT_TRUE(base::MkdirAll(home.sub(".quorvel"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/bought-access.json"), "{not json", 0600));
  EXPECT_FALSE(Active());
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/bought-access.json"),
                                    R"({"items":[{"id":"a1","label":"A","baseUrl":"https://a.example","auth":"bearer"},)"
                                    R"({"id":"b2","label":"B","baseUrl":"https://b.example/v1","auth":"x-api-key",)"
                                    R"("model":"claude-opus-5","rpm":40,"addedAt":"2026-12-01T10:00:00Z"}],"active":"b2"})",
                                    0600));
  auto a = Active();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ID, "b2");
  EXPECT_EQ(a->Model, "claude-opus-5");
  EXPECT_EQ(a->RPM, 40);
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/bought-access.json"), R"({"items":[{"id":"a1"}],"active":"zz"})", 0600));
  EXPECT_FALSE(Active());
}

TEST(Views, ListStoredAccessesAndReleaseKeepsThem) {
  testutil::TempHome home;
  EXPECT_EQ(base::Marshal(Views()), "[]");
  EXPECT_TRUE(Release());  // nothing to release
  ASSERT_TRUE(base::MkdirAll(home.sub(".quorvel"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/bought-access.json"),
                                    R"({"items":[{"id":"a1","label":"A","baseUrl":"https://u:pw@a.example:8443/v1",)"
                                    R"("auth":"bearer","model":"m","rpm":5}],"active":"a1"})",
                                    0600));
  EXPECT_EQ(base::Marshal(Views()),
            R"([{"id":"a1","label":"A","host":"a.example","model":"m","rpm":5,"active":true}])");
  ASSERT_TRUE(Release());
  EXPECT_FALSE(Active());
  EXPECT_EQ(base::Marshal(Views()),
            R"([{"id":"a1","label":"A","host":"a.example","model":"m","rpm":5,"active":false}])");
}

TEST(Key, ReadsTheKeyFileAndRefusesBadIds) {
  testutil::TempHome home;
  ASSERT_TRUE(base::MkdirAll(home.sub(".quorvel/bought-keys"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/bought-keys/b2"), "sk-bought\n", 0600));
  auto k = Key(Context::Background(), "b2");
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ(*k, "sk-bought");
  for (const char* bad : {"../m2m.token", "", ".hidden", "a/b", "x y"}) {
    auto r = Key(Context::Background(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "bad id");
  }
  EXPECT_FALSE(Key(Context::Background(), "missing"));
}

}  // namespace
}  // namespace qvl::bought
