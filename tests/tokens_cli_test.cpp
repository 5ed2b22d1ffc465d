// qvl tokens, started as the built program over a temporary home holding
// one Claude Code journal.
#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace {

using qvl::base::Join;

// Runs the token commands against a home whose one journal is written anew before each test. The
// journal describes a single session of three turns with known token counts, and the tests compare
// the program's JSON, text and exit codes with figures that follow from them. A change to the
// counts in the setup therefore has to be carried into the expectations.
class TokensCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // An hour before now keeps the turns inside even the 24h window, whatever day the test runs.
    const std::string at = qvl::base::FormatRFC3339(qvl::base::Time::Now().Add(-std::chrono::hours(1)));
    std::string text;
    const int64_t reads[] = {0, 170000, 180000};
    // Each line gets its own uuid and message id, and the report below counts three calls. Input
    // plus cache read gives 20000, 170000 and 180000 tokens for the three turns.
    for (int i = 0; i < 3; ++i) {
      text += R"({"type":"assistant","timestamp":")" + at + R"(","sessionId":"s1","cwd":"/tmp/p","uuid":"u)" +
              std::to_string(i) + R"(","message":{"id":"m)" + std::to_string(i) +
              R"(","model":"claude-sonnet-4-5","usage":{"input_tokens":)" + (i == 0 ? "20000" : "0") +
              R"(,"cache_creation_input_tokens":0,"cache_read_input_tokens":)" + std::to_string(reads[i]) +
              R"(,"output_tokens":100}}})" "\n";
    }
    const std::string path = Join(home_.path(), ".claude/projects/-tmp-p/s1.jsonl");
    ASSERT_TRUE(qvl::base::MkdirAll(qvl::base::Dir(path), 0700));
    ASSERT_TRUE(qvl::base::WriteFileAtomic(path, text, 0600));
  }
  qvl::proc::Output Qvl(std::vector<std::string> args) {
    // The subcommand goes in front, so an empty list runs plain "qvl tokens".
    args.insert(args.begin(), "tokens");
    return qvl::e2e::RunOrFail(qvl::e2e::QvlCommand(home_.path(), home_.path(), std::move(args)));
  }
  qvl::testutil::TempDir home_{"tokens-cli-home-"};
};

TEST_F(TokensCli, WindowStudyOfTheJournal) {
  auto json = Qvl({"sources", "window", "--format", "json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto doc = qvl::base::Unmarshal(json.out);
  ASSERT_TRUE(doc) << json.out;
  EXPECT_EQ((*doc)["sessions"].as_int(), 1);
  EXPECT_EQ((*doc)["turns"].as_int(), 3);
  EXPECT_EQ((*doc)["floorMedian"].as_int(), 20000);
  ASSERT_EQ((*doc)["caps"].size(), 4u);
  // The three turns add up to 370000 tokens; with one fold the first cap is expected to come to
  // 270000.
  EXPECT_EQ((*doc)["caps"][0]["folds"].as_int(), 1);
  EXPECT_EQ((*doc)["caps"][0]["volume"].as_int(), 270000);

  auto text = Qvl({"window"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_TRUE(qvl::base::HasPrefix(text.out, "how long a token stays in the window: 1 sessions, 3 turns\n")) << text.out;
}

TEST_F(TokensCli, ReportAndErrors) {
  auto report = Qvl({});
  ASSERT_EQ(report.exit_code, 0) << report.err;
  EXPECT_TRUE(qvl::base::HasPrefix(report.out, "tokens, last 7d, this machine · prices ")) << report.out;
  EXPECT_NE(report.out.find("  3 calls; api-equivalent"), std::string::npos) << report.out;
  EXPECT_TRUE(qvl::base::Exists(Join(home_.path(), ".quorvel/tokens/index.json")));

  auto bad = Qvl({"--window=1h"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "tokens: window must be 24h, 7d, 30d or all\n");
  // Broken last, because the successful report above needs a home without this file.
  ASSERT_TRUE(qvl::base::WriteFileAtomic(Join(home_.path(), ".quorvel/prices.json"), "{broken", 0600));
  auto prices = Qvl({});
  EXPECT_EQ(prices.exit_code, 2);
  EXPECT_TRUE(qvl::base::HasPrefix(prices.err, "tokens: " + Join(home_.path(), ".quorvel/prices.json") + " does not parse: "))
      << prices.err;
}

}  // namespace
