/*
 * Checks the key, the stored file and the round trip of a quota reading in a temporary home
 * folder. The tests write either through Record or directly at Path and look at the result through
 * Read, so both sides have to agree on file name and format. The last test replays the fuzz corpus
 * through the fuzz entry point, which has to be linked in.
 */
#include "runner/internal/capacity/claudequota/claudequota.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"

// Declared at global scope with C linkage to match the fuzz target's definition, so the corpus
// test runs the same function as the fuzzer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::claudequota {
namespace {

TEST(ClaudeQuota, KeysTellTheDefaultFolderFromAnExplicitOne) {
  EXPECT_EQ(Key(""), "default");
  const std::string k = Key("/home/me/.claude");
  ASSERT_EQ(k.size(), 14u);
  EXPECT_TRUE(k.starts_with("p-"));
  // The search starts at index 2, past the prefix, whose `p` is not a hex digit.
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

  // A file that exists but does not parse has to fail with another kind of error than a missing
  // one, or callers could not tell the two apart.
  ASSERT_TRUE(base::WriteFileAtomic(Path(tmp.path(), ""), "not json"));
  auto bad = Read(tmp.path(), "");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(Is(bad.error(), ErrNotExist));
}

TEST(ClaudeQuota, RecordKeepsTheStatusLinesWindowsUnderTheFoldersKey) {
  testutil::TempDir tmp("cq");
  const base::Time now = *base::ParseRFC3339("2026-12-19T10:00:00.5+02:00");
  const std::string input =
      R"({"session_id":"s","rate_limits":{"five_hour":{"used_percentage":12.5,"resets_at":1766150000}}})";
  // Inputs that hold no window write nothing.
  for (std::string_view none : {"", "not json", R"({"session_id":"s"})", R"({"rate_limits":{}})",
                                R"({"rate_limits":{"five_hour":"x"}})"}) {
    // Unusable input is a success holding false: the first check is on the Result, the second on
    // the bool inside it.
    auto r = Record(tmp.path(), "", none, now);
    ASSERT_TRUE(r) << none;
    EXPECT_FALSE(*r) << none;
  }
  EXPECT_FALSE(base::Exists(Path(tmp.path(), "")));

  auto w = Record(tmp.path(), "", input, now);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_TRUE(*w);
  auto r = Read(tmp.path(), "");
  ASSERT_TRUE(r) << r.error().Message();
  // 10:00:00.5 at +02:00 is stored as 08:00:00.5Z, with the fraction kept.
  EXPECT_EQ(base::FormatRFC3339Nano(r->ObservedAt), "2026-12-19T08:00:00.5Z");
  ASSERT_TRUE(r->RateLimits.FiveHour);
  EXPECT_EQ(r->RateLimits.FiveHour->UsedPercentage, 12.5);
  EXPECT_FALSE(r->RateLimits.SevenDay);

  // A folder written with a trailing slash is the same folder; the reading
  // names it, and an input without windows leaves the reading alone.
  const std::string cfg = tmp.path() + "/cfg";
  ASSERT_TRUE(Record(tmp.path(), cfg + "/", input, now));
  auto named = Read(tmp.path(), cfg);
  ASSERT_TRUE(named) << named.error().Message();
  // Key cleans the path, but the reading keeps the folder as it was handed in, slash included.
  EXPECT_EQ(named->ConfigDir, cfg + "/");
  ASSERT_TRUE(Record(tmp.path(), cfg, R"({"cwd":"/x"})", now));
  EXPECT_TRUE(Read(tmp.path(), cfg));
  auto entries = base::ReadDir(tmp.path() + "/.qvl/quota");
  ASSERT_TRUE(entries);
  // One file is the default folder's, the other is shared by both spellings of `cfg`.
  EXPECT_EQ(entries->size(), 2u);  // no temporary left behind
}

TEST(ClaudeQuota, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::claudequota
