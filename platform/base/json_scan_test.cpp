/*
 * Checks the offsets the scanner returns against literal positions and against the bytes they cut
 * out of the text. Valid text is tested for exact spans, order and decoded keys. Broken text is
 * tested only for offsets that stay ordered and in bounds.
 */
#include "platform/base/json_scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace qvl::base {
namespace {

std::string_view valueOf(std::string_view t, const JSONItem& it) {
  return t.substr(it.value_begin, it.value_end - it.value_begin);
}

// The cases put quotes, backslashes and brackets where a naive search would stop early: in "a\\"
// the second backslash is itself escaped, so the quote after it does close the string and the end
// is 5.
TEST(JSONScan, SkipsEachKindOfValue) {
  struct Case {
    std::string text;
    size_t at;
    size_t end;  // where SkipJSONValue stops
  };
  const std::vector<Case> cases = {
      {R"("a\"b" ,)", 0, 6},
      {R"("a\\" ,)", 0, 5},
      {R"({"k":["]",{"x":"}"}]} ,)", 0, 21},
      {"[1, [2, [3]]]\n", 0, 13},
      {"-12.5e3, 1", 0, 7},
      {"true}", 0, 4},
      {"null", 0, 4},
      {"  x", 0, 0},  // white space is no value
      {R"("open)", 0, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(SkipJSONValue(c.text, c.at), c.end) << c.text;
  EXPECT_EQ(SkipJSONSpace(" \t\r\n x", 0), 5u);
  // A start past the end is pulled back to the size, 2.
  EXPECT_EQ(SkipJSONSpace("ab", 7), 2u);
}

TEST(JSONScan, ObjectMembersKeepTheirBytesAndOrder) {
  // The second key is written with an escape, so its decoded form is shorter than its bytes in the
  // text.
  const std::string t = "{ \"a\" : 1,\n  \"b\\u0063\": {\"n\": [1, 2]} , \"a\": \"two\"\n}";
  const JSONContainer c = ScanJSONContainer(t, 0);
  ASSERT_EQ(c.items.size(), 3u);
  EXPECT_EQ(c.close, t.size() - 1);
  EXPECT_EQ(c.items[0].key, "a");
  EXPECT_EQ(c.items[0].begin, 2u);
  EXPECT_EQ(valueOf(t, c.items[0]), "1");
  EXPECT_EQ(c.items[1].key, "bc");  // the key decoded
  EXPECT_EQ(valueOf(t, c.items[1]), R"({"n": [1, 2]})");
  EXPECT_EQ(valueOf(t, c.items[2]), R"("two")");
  const JSONItem* last = LastJSONMember(c.items, "a");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(valueOf(t, *last), R"("two")");
  EXPECT_EQ(LastJSONMember(c.items, "b"), nullptr);
}

TEST(JSONScan, ListsAndEmptyContainers) {
  const std::string t = R"([ "x", {"y": "]"}, [] ])";
  const JSONContainer c = ScanJSONContainer(t, 0);
  ASSERT_EQ(c.items.size(), 3u);
  EXPECT_EQ(c.items[0].key, "");
  EXPECT_EQ(valueOf(t, c.items[1]), R"({"y": "]"})");
  EXPECT_EQ(valueOf(t, c.items[2]), "[]");
  EXPECT_EQ(c.close, t.size() - 1);
  // White space alone between the brackets must not yield an item.
  for (std::string_view empty : {"{}", "[ \n ]"}) {
    const JSONContainer e = ScanJSONContainer(empty, 0);
    EXPECT_TRUE(e.items.empty()) << empty;
    EXPECT_EQ(e.close, empty.size() - 1) << empty;
  }
}

// Text that is not JSON gives offsets that mean nothing, but every one of
// them stays inside the text and the scan ends.
TEST(JSONScan, BrokenTextStaysInBounds) {
  for (std::string_view t : {"{\"a\"", "{\"a\":", "[}", "{\"a\" 1 2 3", "[,,,", "{", "[\"\\"}) {
    const JSONContainer c = ScanJSONContainer(t, 0);
    EXPECT_LE(c.close, t.size()) << t;
    for (const auto& it : c.items) {
      EXPECT_LE(it.begin, it.value_begin) << t;
      EXPECT_LE(it.value_begin, it.value_end) << t;
      EXPECT_LE(it.value_end, t.size()) << t;
    }
  }
  // With the opening offset past the end there is nothing to scan, and close is the text's size.
  EXPECT_EQ(ScanJSONContainer("{}", 9).close, 2u);
}

}  // namespace
}  // namespace qvl::base
