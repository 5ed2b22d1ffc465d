/*
 * Pins the argument readers, JSON answers, annotation sets and usage wrapper to exact values and
 * exact JSON text. The reader tests share the object that `args` parses, which holds well-typed
 * values next to near misses and numbers beyond int64. The usage test changes process-wide state:
 * it installs a sink and removes it again before it ends.
 */
#include "runner/internal/mcp/mcplocal/tool.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qvl::mcplocal {
namespace {

using base::Json;

// "digits" and "tstr" look like a number and a boolean but are strings, which shows that the
// readers convert nothing. "huge" and "big" both exceed int64, one as a double and one as an
// unsigned integer, so each takes its own saturation branch in `intArg`.
Json args() {
  auto j = base::Unmarshal(R"({"s":"  two words  ","n":5,"list":["a"," ",3,"  b  ",null],"single":"a",
    "f":2.9,"neg":-1.5,"ten":10.0,"digits":"12","t":true,"tstr":"true","huge":1e300,"big":18446744073709551615})");
  EXPECT_TRUE(j);
  return *j;
}

TEST(Args, Readers) {
  const Json a = args();
  EXPECT_EQ(str(a, "s"), "two words");
  EXPECT_EQ(str(a, "n"), "");
  EXPECT_EQ(str(a, "list"), "");
  EXPECT_EQ(str(a, "missing"), "");
  EXPECT_EQ(rawStr(a, "s"), "  two words  ");
  EXPECT_EQ(strs(a, "list"), (std::vector<std::string>{"a", "b"}));
  // A lone string is not taken as a list of one.
  EXPECT_TRUE(strs(a, "single").empty());
  EXPECT_TRUE(boolArg(a, "t"));
  EXPECT_FALSE(boolArg(a, "tstr"));
  EXPECT_FALSE(boolArg(a, "missing"));
  EXPECT_EQ(intArg(a, "f"), 2);
  // Truncation goes toward zero: -1.5 gives -1, where rounding down would give -2.
  EXPECT_EQ(intArg(a, "neg"), -1);
  EXPECT_EQ(intArg(a, "ten"), 10);
  EXPECT_EQ(intArg(a, "n"), 5);
  EXPECT_EQ(intArg(a, "digits"), 0);
  EXPECT_EQ(intArg(a, "t"), 0);
  EXPECT_EQ(intArg(a, "huge"), INT64_MAX);
  EXPECT_EQ(intArg(a, "big"), INT64_MAX);
  // Covers an integer stored by code as int64 instead of one that came through the parser.
  Json placed = Json::object();
  placed["k"] = int64_t{42};
  EXPECT_EQ(intArg(placed, "k"), 42);
}

// A count is what intArg reads when that is above 0, cut to its ceiling;
// everything else leaves the caller's default.
TEST(Args, LimitArg) {
  const Json a = args();
  struct Case {
    std::string key;
    int64_t most, want;
  } cases[] = {
      {"n", 200, 5},        {"n", 3, 3},          {"f", 200, 2},       {"ten", 10, 10},
      {"neg", 200, 7},      {"digits", 200, 7},   {"t", 200, 7},       {"missing", 200, 7},
      {"huge", 200, 200},   {"big", 100000, 100000},
  };
  // The fallback is 7 in each row, so a `want` of 7 means that the argument was not used.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " most " + std::to_string(c.most));
    EXPECT_EQ(limitArg(a, c.key, 7, c.most), c.want);
  }
  // Without a ceiling the saturated value passes through whole.
  EXPECT_EQ(limitArg(a, "huge", 7), INT64_MAX);
  EXPECT_EQ(limitArg(a, "missing", 10), 10);
  Json zero = Json::object();
  zero["k"] = int64_t{0};
  EXPECT_EQ(limitArg(zero, "k", 30, 200), 30);
  // 0.5 is above 0 but reads as 0 after truncation, so the fallback 30 applies.
  zero["k"] = 0.5;
  EXPECT_EQ(limitArg(zero, "k", 30, 200), 30);
}

TEST(JSONAnswer, WritesTheValueOrSaysWhyNot) {
  // "b" stands before "a" to show that members are written in the order given, not sorted.
  const Json v{{"b", "<x>"}, {"a", Json::array({1, 2})}};
  const Answer compact = JSONAnswer(v);
  EXPECT_FALSE(compact.IsError);
  EXPECT_EQ(compact.Text, R"({"b":"\u003cx\u003e","a":[1,2]})");
  // The prefix belongs to failures alone, so it must not appear in this text.
  const Answer indented = JSONAnswer(v, {.escape_html = false, .indent = 2}, "unused: ");
  EXPECT_FALSE(indented.IsError);
  EXPECT_EQ(indented.Text, "{\n  \"b\": \"<x>\",\n  \"a\": [\n    1,\n    2\n  ]\n}");
  // NaN has no JSON form, which makes the encoder fail.
  const Json nan{{"n", std::nan("")}};
  const Answer bare = JSONAnswer(nan);
  EXPECT_TRUE(bare.IsError);
  EXPECT_EQ(bare.Text, "json: unsupported value: NaN");
  const Answer said = JSONAnswer(nan, {}, "could not write the schemas: ");
  EXPECT_TRUE(said.IsError);
  EXPECT_EQ(said.Text, "could not write the schemas: json: unsupported value: NaN");
}

TEST(Annotations, SetsAndTheirJSON) {
  // Comparing the written text checks the order of the members and the absence of unset hints as
  // well as the values.
  EXPECT_EQ(base::Marshal(ToJSON(readOnlyHints())), R"({"readOnlyHint":true,"destructiveHint":false,"openWorldHint":false})");
  EXPECT_EQ(base::Marshal(ToJSON(writeHints())), R"({"readOnlyHint":false,"destructiveHint":false,"openWorldHint":false})");
  EXPECT_EQ(base::Marshal(ToJSON(destructiveHints())), R"({"readOnlyHint":false,"destructiveHint":true,"openWorldHint":false})");
  EXPECT_EQ(base::Marshal(ToJSON(idempotent(writeHints()))),
            R"({"readOnlyHint":false,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})");
  EXPECT_EQ(base::Marshal(ToJSON(withOpenWorld(destructiveHints()))),
            R"({"readOnlyHint":false,"destructiveHint":true,"openWorldHint":true})");
  EXPECT_EQ(base::Marshal(ToJSON(Annotations{.Title = "T"})), R"({"title":"T","readOnlyHint":false})");
  // The shared sets are copies: changing one leaves the next untouched.
  Annotations a = readOnlyHints();
  a.Title = "changed";
  EXPECT_EQ(readOnlyHints().Title, "");
}

TEST(Lined, ReportsTheOutcomeAndKeepsTheAnswer) {
  std::vector<std::string> lines;
  // The sink captures `lines` by reference, so it has to be removed before the test returns. The
  // elapsed time is ignored because it varies from run to run.
  SetUsageSink([&](std::string_view kind, std::string_view feature, std::string_view code, std::chrono::nanoseconds) {
    lines.push_back(std::string(kind) + " " + std::string(feature) + " " + std::string(code));
  });
  Handler fails = lined([](const Context&, const Json&) { return Failed("no"); }, "decision", "decision");
  Handler works = lined([](const Context&, const Json&) { return Answer{"yes"}; }, "qa_proof", "qa_prove");
  const Answer a = fails(Context::Background(), Json::object());
  const Answer b = works(Context::Background(), Json::object());
  // The wrapper looks the sink up on each call, so handlers that are already wrapped stop
  // reporting from here on.
  SetUsageSink(nullptr);
  EXPECT_EQ(a.Text, "no");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(b.Text, "yes");
  EXPECT_FALSE(b.IsError);
  EXPECT_EQ(lines, (std::vector<std::string>{"decision decision fail", "qa_proof qa_prove ok"}));
  // Without a sink the wrapper still answers.
  EXPECT_EQ(works(Context::Background(), Json::object()).Text, "yes");
}

}  // namespace
}  // namespace qvl::mcplocal
