#include "platform/base/json_prefix.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace qvl::base {
namespace {

// The walk written out: each item as key=value (whole, re-encoded) or
// key~text (cut, with its text so far), then how it ended.
std::string walked(std::string_view text, std::string_view stopAt = {}) {
  std::string out;
  auto end = WalkJSONPrefix(text, [&](const JSONPrefixItem& it) {
    out += std::string(it.key) + (it.value != nullptr ? "=" + Marshal(*it.value) : "~" + std::string(it.text)) + " ";
    return stopAt.empty() || it.key != stopAt;
  });
  if (!end) return out + "ERR " + end.error().Message();
  switch (*end) {
    case JSONPrefixEnd::Closed:
      return out + "closed";
    case JSONPrefixEnd::Cut:
      return out + "cut";
    case JSONPrefixEnd::Stopped:
      return out + "stopped";
  }
  return out;
}

TEST(JSONPrefix, ReadsTheWholeItemsAndSaysWhereTheTextEnded) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {R"({"sha":"ab12","files":[{"patch":"x"}]} trailing)", R"(sha="ab12" files=[{"patch":"x"}] closed)"},
      {R"({"sha":"ab12","files":[{"patch":"x)", R"(sha="ab12" files~[{"patch":"x cut)"},
      {R"({"sha":"ab1)", "sha~\"ab1 cut"},
      {R"({"sha":"ab12",)", R"(sha="ab12" cut)"},
      {R"({"sha":"ab12", "fi)", R"(sha="ab12" cut)"},  // a cut key is no item
      {R"({"sha" : )", "sha~ cut"},
      {R"({"n":12)", "n~12 cut"},  // the number might go on
      {R"({"n":12 )", "n=12 cut"},
      {R"({"t":true)", "t=true cut"},
      {R"({"t":tr)", "t~tr cut"},
      {R"(  [1, "two", {"three":3}, [4)", R"(=1 ="two" ={"three":3} ~[4 cut)"},
      {"[]", "closed"},
      {"{ }", "closed"},
      {"", "cut"},
      {"   ", "cut"},
      {"{\"a\":1,\"a\":2}", "a=1 a=2 closed"},  // as written: both of a repeated key
      {R"("text")", "ERR not an object or a list"},
      {"12", "ERR not an object or a list"},
      {R"({"a":1 "b":2})", "a=1 ERR invalid character '\"' after object key:value pair"},
      {R"({"a" 1})", "ERR invalid character '1' after object key"},
      {R"({a:1})", "ERR invalid character 'a' looking for beginning of object key string"},
      {R"([1,])", "=1 ERR invalid character ']' looking for beginning of value"},
      {R"({"a":[1,}]})", "ERR invalid character '}' looking for beginning of value"},
  };
  for (const auto& c : cases) EXPECT_EQ(walked(c.text), c.want) << c.text;
}

TEST(JSONPrefix, StopsWhereAsked) { EXPECT_EQ(walked(R"({"a":1,"sha":"x","b":[)", "sha"), R"(a=1 sha="x" stopped)"); }

// The first elements of a list that was cut are read by walking the cut
// value's own text.
TEST(JSONPrefix, WalksIntoACutValue) {
  std::string inner;
  auto end = WalkJSONPrefix(R"({"state":"pending","statuses":[{"context":"a"},{"context":"b"},{"cont)",
                            [&](const JSONPrefixItem& it) {
                              if (it.key == "statuses" && it.value == nullptr) inner = walked(it.text);
                              return true;
                            });
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, JSONPrefixEnd::Cut);
  EXPECT_EQ(inner, R"(={"context":"a"} ={"context":"b"} ~{"cont cut)");
}

}  // namespace
}  // namespace qvl::base
