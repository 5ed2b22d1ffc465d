/*
 * Pins the script-compatible readers and text forms to exact results, calling one function per
 * test with literal input. The tests share no state and can run in any order. The jsKeys test and
 * part of the jsNum test build their input with ParseJSON, so a fault in the parser shows up there
 * too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "runner/internal/studio/icons/internal.hpp"

namespace qvl::icons {
namespace {

TEST(ParseJSON, OneValueThenOnlyWhiteSpace) {
  auto two = ParseJSON(R"({"a":1}{"b":2})");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(), "unexpected data after the JSON value");
  EXPECT_TRUE(ParseJSON("{\"a\":1}\n\n  \n"));
  EXPECT_FALSE(ParseJSON(""));
  EXPECT_FALSE(ParseJSON("{\"a\":}"));
}

// Callers rely on both halves: the size shows that the keys were merged, the first entry that "a"
// kept its place but took the 3.
TEST(ParseJSON, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  auto v = ParseJSON(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->as_object().size(), 2u);
  EXPECT_EQ(v->as_object()[0].first, "a");
  EXPECT_EQ(v->as_object()[0].second.as_double(), 3);
}

TEST(JsKeys, ArrayIndexesFirstInNumericOrder) {
  // "01" fails as an index for its leading zero and 4294967295 for its size, so both stay with the
  // names in the order met.
  auto v = ParseJSON(R"({"b":0,"10":0,"a":0,"2":0,"01":0,"4294967295":0,"4294967294":0})");
  ASSERT_TRUE(v);
  EXPECT_EQ(jsKeys(*v), (std::vector<std::string>{"2", "10", "4294967294", "b", "a", "01", "4294967295"}));
}

TEST(JsNum, CoercesAsTheScriptsNumber) {
  // Dereferences the result unchecked, so pass it only valid JSON.
  auto arr = [](const char* s) { return *ParseJSON(s); };
  EXPECT_EQ(jsNum(base::Json(" 12 "), true), 12);
  EXPECT_EQ(jsNum(base::Json(""), true), 0);
  // The whole text must be a number here, unlike parseFloatPrefix, which reads 24 from "24px".
  EXPECT_TRUE(std::isnan(jsNum(base::Json("12px"), true)));
  EXPECT_EQ(jsNum(arr(R"(["7"])"), true), 7);
  EXPECT_TRUE(std::isnan(jsNum(arr("[1,2]"), true)));
  EXPECT_EQ(jsNum(arr("[]"), true), 0);
  EXPECT_EQ(jsNum(base::Json(true), true), 1);
  EXPECT_EQ(jsNum(base::Json(), true), 0);
  EXPECT_TRUE(std::isnan(jsNum(base::Json(), false)));
  EXPECT_TRUE(std::isnan(jsNum(arr("{}"), true)));
  EXPECT_TRUE(std::isnan(jsNum(base::Json("1e400"), true)));
}

TEST(ParseFloatPrefix, ReadsTheLeadingNumber) {
  EXPECT_EQ(parseFloatPrefix("24px"), 24);
  // White space is skipped, then sign, digits, fraction and "e2" are taken; the second "e" ends
  // the number at -1.5e2.
  EXPECT_EQ(parseFloatPrefix("\n -1.5e2em"), -150);
  EXPECT_EQ(parseFloatPrefix(".5"), 0.5);
  EXPECT_EQ(parseFloatPrefix("3e"), 3);
  EXPECT_TRUE(std::isnan(parseFloatPrefix("px")));
  EXPECT_TRUE(std::isnan(parseFloatPrefix("")));
}

TEST(JsString, PrintsNumbersAsTheScript) {
  const std::pair<double, const char*> cases[] = {
      {400, "400"},           {0.5, "0.5"},       {1e-7, "1e-07"},   {1.5e-8, "1.5e-08"}, {123456789012, "123456789012"},
      {12.5, "12.5"},         {0.1, "0.1"},       {0.1 + 0.2, "0.30000000000000004"},    {-0.0, "-0"},
      {0, "0"},               {0.000001, "0.000001"},
  };
  for (const auto& [x, want] : cases) EXPECT_EQ(jsString(x), want) << x;
}

TEST(Num, RoundsToThreeDecimals) {
  // -0.0004 scales to -0.4, and adding a half gives 0.1, which floors to 0 and prints without a
  // sign.
  const std::pair<double, const char*> cases[] = {
      {33.3333, "33.333"}, {66.6666, "66.667"}, {2.0004, "2"}, {-0.0004, "0"}, {88.8898888, "88.89"}, {24.0004, "24"},
  };
  for (const auto& [x, want] : cases) EXPECT_EQ(num(x), want) << x;
}

TEST(JsonString, EscapesAsStringify) {
  EXPECT_EQ(jsonString("a\tb\x01\"\\\n"), "\"a\\tb\\u0001\\\"\\\\\\n\"");
  EXPECT_EQ(jsonString("é<&>"), "\"é<&>\"");
  EXPECT_EQ(jsonString("a\xff"), "\"a\uFFFD\"");
}

TEST(EscapeXML, OnePass) {
  EXPECT_EQ(escapeXML("a&b<c>\"d\"'"), "a&amp;b&lt;c&gt;&quot;d&quot;'");
  EXPECT_EQ(escapeXML("&amp;"), "&amp;amp;");
}

TEST(Utf16Len, CountsCodeUnits) {
  EXPECT_EQ(utf16Len("ab"), 2u);
  EXPECT_EQ(utf16Len("é"), 1u);
  EXPECT_EQ(utf16Len("\U0001F600"), 2u);
  // Neither byte can begin a character, so each counts one; the 2 is not a surrogate pair.
  EXPECT_EQ(utf16Len("\xff\xfe"), 2u);
}

}  // namespace
}  // namespace qvl::icons
