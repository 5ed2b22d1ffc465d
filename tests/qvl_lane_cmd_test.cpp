// The built qvl shows a working copy's delivery lanes without a runner:
// a card key is checked before anything is read, and the report says
// which sources it could not read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/proc/proc.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

proc::Output lane(const std::string& home, std::vector<std::string> words) {
  words.insert(words.begin(), "lane");
  return e2e::RunOrFail(e2e::QvlCommand(home, home, std::move(words)));
}

TEST(QvlLane, KeyCheckJsonAndText) {
  testutil::TempDir home("qvl-lane-");
  auto refused = lane(home.path(), {"42"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.err, "qvl lane: \"42\" is not a card key (QVL-42)\n");

  auto json = lane(home.path(), {"--json", "--dir", home.path(), "qvl-7"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  auto doc = base::Unmarshal(json.out);
  ASSERT_TRUE(doc) << json.out;
  EXPECT_TRUE((*doc)["lanes"].is_array());
  EXPECT_TRUE((*doc)["unlinked"].empty());
  EXPECT_FALSE((*doc)["gaps"].empty()) << json.out;  // nothing signed in here
  EXPECT_EQ(json.out.substr(0, 4), "{\n  ");

  auto text = lane(home.path(), {});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out.rfind("lanes ", 0), 0u) << text.out;
  EXPECT_NE(text.out.find("not read: "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("no task is moving\n"), std::string::npos) << text.out;

  auto help = lane(home.path(), {"-h"});
  EXPECT_EQ(help.exit_code, 2);
  EXPECT_NE(help.err.find("answer as JSON"), std::string::npos) << help.err;
}

}  // namespace
}  // namespace qvl
