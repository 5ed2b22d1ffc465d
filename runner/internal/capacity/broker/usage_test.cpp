/*
 * Tests the usage readers, the JSON form of an event and the file ledger. The readers are driven
 * by one table of drivers, output lines and expected observations. The ledger tests share a
 * fixture that opens a fresh ledger in a temporary folder, and build their events with a helper
 * whose times follow the run number, so expected windows and orders can be worked out from it. The
 * last test replays the fuzz corpus through the fuzzer's entry point.
 */
#include "runner/internal/capacity/broker/usage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"

// Declared outside the namespaces with C linkage to match the libFuzzer entry point; its
// definition has to be linked into this test program.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::broker {
namespace {

// Run i starts at 1000+i and finishes at 2000+i Unix seconds, which the window tests rely on.
// Model, counts and cost are left unset, so a test adds just what it checks.
UsageEvent event(int i, std::string provider = "anthropic") {
  UsageEvent ev;
  ev.ID = "run-" + std::to_string(i) + "@1";
  ev.RunID = "run-" + std::to_string(i);
  ev.ConnectionID = "claude-cli";
  ev.Provider = std::move(provider);
  ev.Surface = "headless_cli";
  ev.StartedAt = base::Time::FromUnix(1000 + i);
  ev.FinishedAt = base::Time::FromUnix(2000 + i);
  ev.DurationMs = 1000;
  ev.ResultStatus = "succeeded";
  ev.Source = "unknown";
  return ev;
}

TEST(Observe, ReadersByDriver) {
  struct Case {
    std::string driver;
    std::vector<std::string> lines;
    std::string provider, model, source;
    // An empty {} in the table means absent, which the comparisons below keep apart from 0. The
    // order is input, output, cached, cache write, then cost.
    std::optional<int64_t> in, out, cached, write;
    std::optional<double> cost;
  };
  const std::vector<Case> cases = {
      // A program without a reader names its provider and reads nothing.
      {"claude-p", {R"({"type":"result","usage":{"input_tokens":5}})"}, "anthropic", "", "unknown", {}, {}, {}, {}, {}},
      {"google-cli", {}, "google", "", "unknown", {}, {}, {}, {}, {}},
      {"api-byok", {}, "unknown", "", "unknown", {}, {}, {}, {}, {}},
      // Only the cache-creation count: cached and cache-write both 10, the rest absent.
      {"claude-cli",
       {R"({"type":"system","subtype":"init","model":"claude-sonnet"})",
        R"({"type":"result","usage":{"cache_creation_input_tokens":10}})"},
       "anthropic", "claude-sonnet", "runtime_exact", {}, {}, 10, 10, {}},
      // The later result replaces the counts; the cost falls back to cost_usd,
      // then to an earlier result's.
      {"claude-chat",
       {R"({"type":"result","total_cost_usd":0.5,"usage":{"input_tokens":1,"output_tokens":2}})", "not json",
        R"({"type":"result","usage":{"input_tokens":7,"output_tokens":8,"cache_read_input_tokens":3}})"},
       "anthropic", "", "runtime_exact", 7, 8, 3, {}, 0.5},
      // A mistyped line is skipped whole.
      {"claude-cli", {R"({"type":"result","usage":{"input_tokens":"many"}})"}, "anthropic", "", "unknown", {}, {}, {}, {}, {}},
      // Codex sums its turns; cached counts of 0 stay absent.
      {"codex-cli",
       {R"({"type":"thread.started","model":" gpt-5 "})",
        R"({"type":"turn.completed","usage":{"input_tokens":100,"cached_input_tokens":0,"output_tokens":4}})",
        R"({"type":"turn.completed","usage":{"input_tokens":50,"output_tokens":1}})"},
       "openai", " gpt-5 ", "runtime_exact", 150, 5, {}, {}, {}},
      // Grok: only the last "end" line counts, even without usage.
      {"grok-cli",
       {R"({"type":"end","usage":{"input_tokens":9,"output_tokens":9}})",
        R"({"type":"end","total_cost_usd":0.25,"modelUsage":{"grok-b":{},"grok-a":{}}})"},
       "xai", "grok-a", "unknown", {}, {}, {}, {}, 0.25},
      {"grok-chat",
       {R"({"type":"end","usage":{"output_tokens":3,"cache_read_input_tokens":2,"cache_creation_input_tokens":1}})",
        R"({"type":"message"})"},
       "xai", "", "runtime_exact", 0, 3, 3, 1, {}},
      {"opencode-local", {R"({"type":"text"})"}, "local", "", "unknown", {}, {}, {}, {}, {}},
      {"opencode-local-chat",
       {R"({"type":"step_finish","part":{"tokens":{"input":4,"output":2,"cache":{"read":1}}}})",
        R"({"type":"step_finish","part":{"tokens":{"input":6,"output":3}}})"},
       "local", "", "runtime_exact", 10, 5, 1, {}, {}},
      // Counts written by another program may be as large as int64 goes:
      // summed over turns or added to each other they hold at the bound.
      {"codex-cli",
       {R"({"type":"turn.completed","usage":{"input_tokens":9223372036854775807,"cached_input_tokens":9223372036854775807,"output_tokens":1}})",
        R"({"type":"turn.completed","usage":{"input_tokens":9223372036854775807,"cached_input_tokens":1,"output_tokens":9223372036854775807}})"},
       "openai", "", "runtime_exact", INT64_MAX, INT64_MAX, INT64_MAX, {}, {}},
      {"claude-cli",
       {R"({"type":"result","usage":{"cache_read_input_tokens":9223372036854775807,"cache_creation_input_tokens":2}})"},
       "anthropic", "", "runtime_exact", {}, {}, INT64_MAX, 2, {}},
      {"grok-cli",
       {R"({"type":"end","usage":{"input_tokens":1,"cache_read_input_tokens":9223372036854775807,"cache_creation_input_tokens":9223372036854775807}})"},
       "xai", "", "runtime_exact", 1, 0, INT64_MAX, INT64_MAX, {}},
      {"opencode-local",
       {R"({"type":"step_finish","part":{"tokens":{"input":9223372036854775807,"output":1,"cache":{"read":9223372036854775807}}}})",
        R"({"type":"step_finish","part":{"tokens":{"input":5,"output":9223372036854775807,"cache":{"read":5}}}})"},
       "local", "", "runtime_exact", INT64_MAX, INT64_MAX, INT64_MAX, {}, {}},
  };
  for (const auto& c : cases) {
    // Several cases share a driver, so the last output line is added to tell which one failed.
    SCOPED_TRACE(c.driver + " " + (c.lines.empty() ? "" : c.lines.back()));
    const Observation o = Observe(c.driver, c.lines);
    EXPECT_EQ(o.Provider, c.provider);
    EXPECT_EQ(o.Model, c.model);
    EXPECT_EQ(o.Source, c.source);
    // Derived from the source instead of listed per case, as the two are set together.
    EXPECT_EQ(o.Confidence, c.source == "runtime_exact" ? 1.0 : 0.0);
    // Compares optionals, so a reader that writes 0 where the table says absent fails.
    EXPECT_EQ(o.InputTokens, c.in);
    EXPECT_EQ(o.OutputTokens, c.out);
    EXPECT_EQ(o.CachedInputTokens, c.cached);
    EXPECT_EQ(o.CacheWriteTokens, c.write);
    EXPECT_EQ(o.EquivalentAPICostUSD, c.cost);
  }
}

TEST(UsageEvent, JSONLeavesOutWhatWasNotReported) {
  UsageEvent ev = event(1);
  // A reported 0 must be written out, while the output count, never set, must leave no key.
  ev.InputTokens = 0;
  ev.EquivalentAPICostUSD = 0.125;
  ev.CostBasis = "cli_reported";
  // The whole text is compared, so key order is pinned too. Run 1 starts at second 1001, which is
  // 16 minutes 41 seconds past the epoch, and finishes at 2001, which is 33 minutes 21 seconds.
  EXPECT_EQ(base::Marshal(ToJSON(ev)),
            R"({"id":"run-1@1","runId":"run-1","connectionId":"claude-cli","provider":"anthropic",)"
            R"("surface":"headless_cli","startedAt":"1970-01-01T00:16:41Z","finishedAt":"1970-01-01T00:33:21Z",)"
            R"("durationMs":1000,"inputTokens":0,"equivalentApiCostUsd":0.125,"costBasis":"cli_reported",)"
            R"("resultStatus":"succeeded","source":"unknown","confidence":0})");
  auto back = DecodeUsageLine(base::Marshal(ToJSON(ev)));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->InputTokens, 0);
  EXPECT_FALSE(back->OutputTokens);
  // Encoding the decoded event again compares every written field at once.
  EXPECT_EQ(base::Marshal(ToJSON(*back)), base::Marshal(ToJSON(ev)));
}

TEST(UsageEvent, JSONWritesTimesInUTC) {
  UsageEvent ev = event(1);
  // Changes the offset the time is shown in, not the instant, so the expected UTC text is the same
  // as for an unshifted event.
  ev.StartedAt = ev.StartedAt.In(3600);
  ev.FinishedAt = ev.FinishedAt.In(-7200);
  const std::string line = base::Marshal(ToJSON(ev));
  EXPECT_NE(line.find(R"("startedAt":"1970-01-01T00:16:41Z")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("finishedAt":"1970-01-01T00:33:21Z")"), std::string::npos) << line;
}

// Gives each test its own folder and an open ledger, with no ledger file yet. The path is built
// from tmp, so tmp must stay declared before it; members are destroyed in reverse, so the ledger
// goes before its folder.
struct LedgerTest : ::testing::Test {
  testutil::TempDir tmp{"ledger"};
  // The "deep" folder doesn't exist beforehand, so opening the ledger has to create it.
  std::string path = base::Join(tmp.path(), "deep", "usage.jsonl");
  std::unique_ptr<FileLedger> ledger;
  void SetUp() override {
    auto l = OpenFileLedger(path);
    // A fatal failure in SetUp keeps the test body from running, so no test dereferences a null
    // ledger.
    ASSERT_TRUE(l) << l.error().Message();
    ledger = std::move(*l);
  }
};

TEST_F(LedgerTest, MissingFileAndJunkListEmpty) {
  // Opening made only the folder, so this listing meets a missing file.
  auto none = ledger->List({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Three ways to be undecodable: text that isn't JSON, then two objects with a mistyped member.
  // None may fail the listing.
  ASSERT_TRUE(base::WriteFileAtomic(path, "junk\n{\"id\":5}\n{\"durationMs\":\"x\"}\n", 0600));
  auto junk = ledger->List({});
  ASSERT_TRUE(junk);
  // {"id":5} mistypes the id; the last line mistypes the duration.
  EXPECT_TRUE(junk->empty());
}

// A pipe in the ledger's place lists as no ledger, at once, and takes no
// line; it stays a pipe.
TEST_F(LedgerTest, APipeInItsPlaceListsEmptyAndTakesNoLine) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // A plain blocking open of a pipe with no writer would wait forever, so a regression here shows
  // as a hang, not as a failed check.
  auto none = ledger->List({});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  auto wrote = ledger->Append(event(1));
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().Message(), "write " + path + ": not a regular file");
  struct stat st {};
  // lstat looks at the path itself, which shows that the refused append didn't put a regular file
  // in the pipe's place.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(LedgerTest, AppendsWholeLinesAndListsTheNewestOldestFirst) {
  // Odd runs are "openai" and even ones "anthropic", appended in order of finish time.
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(ledger->Append(event(i, i % 2 ? "openai" : "anthropic")));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  struct stat dir {};
  ASSERT_EQ(::stat(base::Dir(path).c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  // One line feed per event shows that no append wrote a partial or doubled line.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 250);

  auto all = ledger->List({});
  ASSERT_TRUE(all);
  // A limit of 0 means 100, so of runs 0 to 249 the listing keeps 150 to 249.
  ASSERT_EQ(all->size(), 100u);
  EXPECT_EQ(all->front().RunID, "run-150");
  EXPECT_EQ(all->back().RunID, "run-249");

  // Both bounds are inclusive; the provider compares exactly.
  auto window = ledger->List({.From = base::Time::FromUnix(2010), .To = base::Time::FromUnix(2013),
                              .Provider = "", .RepoID = "", .Limit = 0});
  ASSERT_TRUE(window);
  // Finish times 2010 to 2013 belong to runs 10 to 13; an exclusive bound would give fewer than 4.
  ASSERT_EQ(window->size(), 4u);
  EXPECT_EQ(window->front().RunID, "run-10");
  auto upper = ledger->List({.From = {}, .To = {}, .Provider = "OpenAI", .RepoID = "", .Limit = 0});
  ASSERT_TRUE(upper);
  EXPECT_TRUE(upper->empty());
  auto two = ledger->List({.From = {}, .To = {}, .Provider = "openai", .RepoID = "", .Limit = 2});
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  // The two newest odd runs are 247 and 249, and the newest comes last.
  EXPECT_EQ(two->back().RunID, "run-249");
}

TEST_F(LedgerTest, ATornLastLineIsSkippedAndAnOverlongLineFails) {
  ASSERT_TRUE(ledger->Append(event(1)));
  // Written around the ledger, as it stands for a record cut off in the middle: the JSON never
  // closes, so the line is skipped and run 1 still lists.
  ASSERT_TRUE(base::AppendLine(path, R"({"id":"torn","runId":)", 0600));
  auto listed = ledger->List({});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  // Also bypasses the ledger, whose own Append would refuse this line. It is one byte past the
  // limit, and it fails the listing where a short undecodable line is merely skipped.
  ASSERT_TRUE(base::AppendLine(path, std::string(kMaxLedgerLine + 1, 'x'), 0600));
  EXPECT_FALSE(ledger->List({}));
}

// Appended, an event past the line a listing reads made every later
// listing fail: the ledger never read again.
TEST_F(LedgerTest, AnEventLongerThanAListingReadsIsRefusedAndTheLedgerStillLists) {
  ASSERT_TRUE(ledger->Append(event(1)));
  UsageEvent big = event(2);
  // The model alone fills the whole limit, so the keys and quotes around it push the encoded line
  // past it.
  big.Model = std::string(kMaxLedgerLine, 'm');
  auto refused = ledger->Append(big);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("nothing is written"), std::string::npos) << refused.error().Message();
  // Appending after the refusal shows that the ledger still takes events and that the big one left
  // nothing behind: runs 1 and 3 are listed.
  ASSERT_TRUE(ledger->Append(event(3)));
  auto listed = ledger->List({});
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->back().RunID, "run-3");
}

TEST(Ledger, OpenFailsWhenTheFolderCannotBeMade) {
  testutil::TempDir tmp{"ledger"};
  // A regular file stands where the ledger's folder would have to be, so making the folder fails
  // whatever the user's permissions.
  ASSERT_TRUE(base::WriteFileAtomic(tmp.sub("file"), "x", 0600));
  auto l = OpenFileLedger(base::Join(tmp.sub("file"), "usage.jsonl"));
  ASSERT_FALSE(l);
  // Only the prefix is compared, since the rest of the message comes from the failed folder
  // creation.
  EXPECT_TRUE(l.error().Message().starts_with("usage ledger dir: ")) << l.error().Message();
}

// Runs the stored inputs through the fuzz entry point as an ordinary test, without a fuzzing
// engine.
TEST(Ledger, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::broker
