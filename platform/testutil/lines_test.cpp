/*
 * Checks both the verdict and the exact failure text of LinesAre and HasAll. Passing inputs are
 * asserted directly, while failing ones sit in tables whose loops compare the whole message, so
 * rewording a message in lines.hpp means changing the tables too.
 */
#include "platform/testutil/lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvl::testutil {
namespace {

// The empty entry tells an empty line from a missing one; the quotes show up escaped in failure
// messages.
const std::vector<std::string> kLines = {"first", "", "third \"quoted\""};

TEST(LinesAre, EveryNamedLineInPlaceIsASuccess) {
  EXPECT_TRUE(LinesAre(kLines, {{0, "first"}, {1, ""}, {2, "third \"quoted\""}}));
  // Expected lines may come in any order, since each is looked up by its own number.
  EXPECT_TRUE(LinesAre(kLines, {{2, "third \"quoted\""}, {0, "first"}}));
  EXPECT_TRUE(LinesAre({}, {}));
}

TEST(LinesAre, EachDifferingOrMissingLineIsNamed) {
  struct Case {
    std::vector<LineAt> want;
    std::string message;
  } cases[] = {
      {{{0, "First"}}, "the lines differ:\nline 0 is \"first\", expected \"First\""},
      {{{1, " "}}, "the lines differ:\nline 1 is \"\", expected \" \""},
      {{{3, "fourth"}}, "the lines differ:\nline 3 is missing (3 lines), expected \"fourth\""},
      // Every line is checked: one that differs does not hide the next.
      {{{0, "first"}, {2, "third"}, {9, ""}},
       "the lines differ:\nline 2 is \"third \\\"quoted\\\"\", expected \"third\"\n"
       "line 9 is missing (3 lines), expected \"\""},
  };
  for (const Case& c : cases) {
    // Names the failing case, as all of them share the same assertions.
    SCOPED_TRACE(c.message);
    const ::testing::AssertionResult r = LinesAre(kLines, c.want);
    EXPECT_FALSE(r);
    EXPECT_EQ(std::string(r.message()), c.message);
  }
}

TEST(HasAll, EveryPartAnywhereInTheTextIsASuccess) {
  const std::string text = "one\ntwo words\nthree\n";
  // Parts may cross a line break or lie inside words ("o w" in "two words"), and an empty part is
  // found in any text.
  EXPECT_TRUE(HasAll(text, {"three\n", "one\ntwo", "o w", ""}));
  EXPECT_TRUE(HasAll(text, {}));
  EXPECT_TRUE(HasAll("", {}));
}

TEST(HasAll, EachMissingPartIsNamedAndTheTextShown) {
  const std::string text = "one\ntwo\n";
  struct Case {
    std::vector<std::string_view> parts;
    std::string message;
  } cases[] = {
      {{"One"}, "not in the text:\n\"One\"\nthe text:\none\ntwo\n"},
      // Every part is looked for: one that is missing does not hide the next.
      {{"three", "two", "one\n\n"}, "not in the text:\n\"three\"\n\"one\\n\\n\"\nthe text:\none\ntwo\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const ::testing::AssertionResult r = HasAll(text, c.parts);
    EXPECT_FALSE(r);
    // Missing parts are printed quoted and escaped, but the text itself follows raw.
    EXPECT_EQ(std::string(r.message()), c.message);
  }
  EXPECT_FALSE(HasAll("", {"x"}));
}

}  // namespace
}  // namespace qvl::testutil
