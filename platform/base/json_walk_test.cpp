#include "platform/base/json_walk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/testutil/small_stack.hpp"

namespace qvl::base {
namespace {

TEST(WalkValues, EveryValueEachBeforeWhatItHolds) {
  auto doc = Unmarshal(R"({"a":[1,{"b":"x"}],"c":null})");
  ASSERT_TRUE(doc);
  std::vector<std::string> seen;
  EXPECT_TRUE(WalkValues(*doc, [&](Json& node) { seen.push_back(Marshal(node)); }));
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0], R"({"a":[1,{"b":"x"}],"c":null})");
  // Every value is seen once, and a holder before what it holds.
  const auto at = [&](const std::string& v) { return std::find(seen.begin(), seen.end(), v) - seen.begin(); };
  EXPECT_LT(at(R"([1,{"b":"x"}])"), at("1"));
  EXPECT_LT(at(R"([1,{"b":"x"}])"), at(R"({"b":"x"})"));
  EXPECT_LT(at(R"({"b":"x"})"), at(R"("x")"));
  EXPECT_LT(at("null"), static_cast<std::ptrdiff_t>(seen.size()));
}

// What a visit makes of a value is what the walk goes on into.
TEST(WalkValues, AChangedValueIsWalkedAsItNowIs) {
  Json doc = Json::array({"open"});
  int strings = 0;
  WalkValues(doc, [&](Json& node) {
    if (node.is_string()) {
      ++strings;
      if (node.as_string() == "open") node = Json::array({"inside"});
    }
  });
  EXPECT_EQ(strings, 2);
  EXPECT_EQ(Marshal(doc), R"([["inside"]])");
}

TEST(WalkValues, AVisitThatAnswersFalseStopsTheWalk) {
  auto doc = Unmarshal(R"([1,2,"stop",3,4])");
  ASSERT_TRUE(doc);
  int visits = 0;
  EXPECT_FALSE(WalkValues(*doc, [&](Json& node) {
    ++visits;
    return !node.is_string();
  }));
  EXPECT_LT(visits, 6);
  int all = 0;
  EXPECT_TRUE(WalkValues(*doc, [&](Json&) { return ++all > 0; }));
  EXPECT_EQ(all, 6);
}

// As deep as the decoder lets a value nest, on a stack too small for a
// call per level.
TEST(WalkValues, ADeepValueNeedsNoDeepStack) {
  constexpr int kDepth = 10000;
  auto doc = Unmarshal(std::string(kDepth, '[') + std::string(kDepth, ']'));
  ASSERT_TRUE(doc) << doc.error().Message();
  int visits = 0;
  testutil::OnSmallStack(256 * 1024, [&] { EXPECT_TRUE(WalkValues(*doc, [&](Json&) { ++visits; })); });
  EXPECT_EQ(visits, kDepth);
}

}  // namespace
}  // namespace qvl::base
