/*
 * Runs ReadStringMember on members found in decoded documents, checking both its result and what
 * it leaves in the output string.
 */
#include "platform/base/json_string_member.hpp"

#include <gtest/gtest.h>

namespace qvl::base {
namespace {

TEST(ReadStringMember, AbsentNullStringAndOtherKinds) {
  struct Case {
    const char* doc;
    bool ok;
    const char* out;
  } cases[] = {
      {R"({})", true, "kept"},
      {R"({"k":null})", true, "kept"},
      {R"({"k":""})", true, ""},
      {R"({"k":"v"})", true, "v"},
      {R"({"k":1})", false, "kept"},
      {R"({"k":false})", false, "kept"},
      {R"({"k":["v"]})", false, "kept"},
      {R"({"k":{"v":1}})", false, "kept"},
  };
  for (const auto& c : cases) {
    auto doc = Unmarshal(c.doc);
    ASSERT_TRUE(doc) << c.doc;
    // A starting value that no document holds tells an output left alone from one set to the empty
    // string.
    std::string out = "kept";
    EXPECT_EQ(ReadStringMember(doc->find("k"), out), c.ok) << c.doc;
    EXPECT_EQ(out, c.out) << c.doc;
  }
}

// ReadStringMember sees only the pointer it is given: find misses "Tool" when asked for "tool",
// which reads as absent and still succeeds, while Field folds case and finds it.
TEST(ReadStringMember, TheLookupDecidesHowKeysMatch) {
  auto doc = Unmarshal(R"({"Tool":"Bash"})");
  ASSERT_TRUE(doc);
  std::string exact = "none";
  EXPECT_TRUE(ReadStringMember(doc->find("tool"), exact));
  EXPECT_EQ(exact, "none");
  std::string folded = "none";
  EXPECT_TRUE(ReadStringMember(Field(*doc, "tool"), folded));
  EXPECT_EQ(folded, "Bash");
}

}  // namespace
}  // namespace qvl::base
