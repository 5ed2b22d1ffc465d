#include "runner/internal/capacity/claudequota/claudequota.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/fuzz_corpus.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/testutil/testutil.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::claudequota {
namespace {

TEST(ClaudeQuota, KeysTellTheDefaultFolderFromAnExplicitOne) {
  EXPECT_EQ(Key(""), "default");
  const std::string k = Key("/home/me/.claude");
  ASSERT_EQ(k.size(), 14u);
  EXPECT_TRUE(k.starts_with("p-"));
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef", 2), std::string::npos);
  // The path is cleaned first.
  EXPECT_EQ(Key("/home/me/./.claude/"), k);
  EXPECT_NE(Key("/home/me/.claude2"), k);
  EXPECT_EQ(Path("/h", ""), "/h/.qvl/quota/claude-default.json");
}

TEST(ClaudeQuota, ReadsAWholeReadingAndTellsAMissingOne) {
  testutil::TempDir tmp("cq");
  auto none = Read(tmp.path(), "");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNotExist));

  ASSERT_TRUE(base::MkdirAll(tmp.path() + "/.qvl/quota", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(Path(tmp.path(), ""),
                                    R"({"observedAt":"2026-12-19T09:00:00Z","rate_limits":{"seven_day":)"
                                    R"({"used_percentage":40,"resets_at":1766138400}}})"));
  auto r = Read(tmp.path(), "");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(base::FormatRFC3339(r->ObservedAt), "2026-12-19T09:00:00Z");
  EXPECT_FALSE(r->RateLimits.FiveHour);
  EXPECT_FALSE(r->RateLimits.SpendLimit);
  ASSERT_TRUE(r->RateLimits.SevenDay);
  EXPECT_EQ(r->RateLimits.SevenDay->UsedPercentage, 40);
  EXPECT_EQ(r->RateLimits.SevenDay->ResetsAt, 1766138400);
  // Another folder's reading is another file.
  EXPECT_FALSE(Read(tmp.path(), tmp.path() + "/.claude"));

  ASSERT_TRUE(base::WriteFileAtomic(Path(tmp.path(), ""), "not json"));
  auto bad = Read(tmp.path(), "");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(Is(bad.error(), ErrNotExist));
}

TEST(ClaudeQuota, FuzzCorpusReplays) {
  auto n = base::ReplayCorpus(base::BuiltPath("QVL_SOURCE_DIR") + "/fuzz/corpus", LLVMFuzzerTestOneInput);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_GT(*n, 0);
}

}  // namespace
}  // namespace qvl::claudequota
