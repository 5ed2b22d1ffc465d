/*
 * Checks the Regex wrapper through its public methods: error texts, groups, the rules for empty
 * matches, template expansion and quoting. Most tests compile through Re and compare whole
 * results. Many use one key=number pattern, whose first group is named and second is not.
 */
#include "platform/base/regex.hpp"

#include <gtest/gtest.h>

namespace qvl::base {
namespace {

// For patterns expected to compile; a failure is reported together with the pattern.
Regex Re(std::string_view pattern) {
  auto re = Regex::Compile(pattern);
  EXPECT_TRUE(re.has_value()) << pattern;
  return *std::move(re);
}

TEST(Regex, CompileErrors) {
  struct Case {
    std::string pattern, err;
  } cases[] = {
      {"(a", "error parsing regexp: missing closing ): `(a`"},
      {"a**", "error parsing regexp: invalid nested repetition operator: `**`"},
      {"[z-a]", "error parsing regexp: invalid character class range: `z-a`"},
      {"x{2,1}", "error parsing regexp: invalid repeat count: `{2,1}`"},
      {"(?P<n>a", "error parsing regexp: missing closing ): `(?P<n>a`"},
  };
  // Full messages are compared, so both the wording from ErrorText and the fragment RE2 reports
  // are pinned down.
  for (const auto& c : cases) {
    auto re = Regex::Compile(c.pattern);
    ASSERT_FALSE(re.has_value()) << c.pattern;
    EXPECT_EQ(re.error().Message(), c.err);
  }
}

TEST(Regex, MustCompileAbortsNamingThePattern) {
  // The threadsafe style runs the test binary anew for the child instead of continuing from a bare
  // fork. The expected text is looked for in the child's stderr.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)Regex::MustCompile("(unclosed"), "unclosed");
}

TEST(Regex, MatchFindAndGroups) {
  Regex re = Re(R"((?P<key>\w+)=(\d+))");
  EXPECT_TRUE(re.Match("x a=1 y"));
  EXPECT_FALSE(re.Match("a=b"));
  EXPECT_TRUE(re.FullMatch("a=1"));
  EXPECT_FALSE(re.FullMatch("a=1 "));
  EXPECT_EQ(re.NumSubexp(), 2);
  EXPECT_EQ(re.SubexpNames(), (std::vector<std::string>{"", "key", ""}));
  EXPECT_EQ(re.String(), R"((?P<key>\w+)=(\d+))");
  EXPECT_EQ(re.Find("  b=22 c=3"), "b=22");
  EXPECT_FALSE(re.Find("none").has_value());
  EXPECT_EQ(*re.FindSubmatch("b=22"), (std::vector<std::string>{"b=22", "b", "22"}));
  // Group 1 takes no part but keeps its place as "", so "b" is still found at index 2.
  EXPECT_EQ(*Re("(a)|(b)").FindSubmatch("b"), (std::vector<std::string>{"b", "", "b"}));
  EXPECT_FALSE(re.FindSubmatch("none").has_value());
  EXPECT_EQ(re.FindAll("a=1 b=2 c=3"), (std::vector<std::string>{"a=1", "b=2", "c=3"}));
  EXPECT_EQ(re.FindAll("a=1 b=2 c=3", 2), (std::vector<std::string>{"a=1", "b=2"}));
  // A limit of 0 ends the loop before the first search; only a negative one means no limit.
  EXPECT_TRUE(re.FindAll("a=1", 0).empty());
  auto all = re.FindAllSubmatch("a=1 b=2");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1], (std::vector<std::string>{"b=2", "b", "2"}));
}

TEST(Regex, EmptyMatchesFollowGoRules) {
  // An empty match right after a match is skipped; matches step by code point.
  EXPECT_EQ(Re("a*").FindAll("baaab"), (std::vector<std::string>{"", "aaa", ""}));
  // The dashes stand for the empty match at 0, "aaa" and the empty match at 5. The one at 4
  // touches "aaa" and adds nothing.
  EXPECT_EQ(Re("a*").ReplaceAll("baaab", "-"), "-b-b-");
  // The text has three bytes but two code points. Stepping by bytes would put a dash inside the
  // second character.
  EXPECT_EQ(Re("").ReplaceAll("h\u00e9", "-"), "-h-\u00e9-");
  EXPECT_EQ(Re(".").FindAll("h\u00e9"), (std::vector<std::string>{"h", "\u00e9"}));
  // Anchors and word boundaries see the whole text, not the rest of it.
  EXPECT_EQ(Re("^a").ReplaceAll("aaa", "X"), "Xaa");
  EXPECT_EQ(Re(R"(\bfoo\b)").ReplaceAll("foo foobar foo", "X"), "X foobar X");
}

TEST(Regex, ReplaceAllExpansion) {
  Regex re = Re(R"((?P<key>\w+)=(\d+))");
  struct Case {
    std::string repl, want;
  } cases[] = {
      {"${key}:$2", "a:1 b:2"},
      {"$key", "a b"},
      {"${1}x", "ax bx"},
      {"$1x", " "},         // $1x names group "1x", which does not exist
      {"$$1", "$1 $1"},
      {"$", "$ $"},         // a lone dollar is kept
      {"${", "${ ${"},      // malformed: kept as text
      {"${key", "${key ${key"},
      {"$10", " "},         // no group 10
      {"$nope", " "},
      {"[$0]", "[a=1] [b=2]"},
      {"$01", " "},         // leading zeros are a name, not a number
  };
  // The text has two matches with a space between them, so an expected " " means that both
  // expanded to nothing.
  for (const auto& c : cases) EXPECT_EQ(re.ReplaceAll("a=1 b=2", c.repl), c.want) << c.repl;
  EXPECT_EQ(re.ReplaceAllLiteral("a=1 b=2", "$1"), "$1 $1");
}

TEST(Regex, ReplaceAllFunc) {
  Regex digits = Re(R"(\d+)");
  EXPECT_EQ(digits.ReplaceAllFunc("a1 b22 c", [](std::string_view m) { return "<" + std::string(m) + ">"; }),
            "a<1> b<22> c");
  // With no match the function is never called and the text is returned as it was.
  EXPECT_EQ(digits.ReplaceAllFunc("none", [](std::string_view) { return std::string("x"); }), "none");
  // The function's result is literal text.
  EXPECT_EQ(digits.ReplaceAllFunc("7", [](std::string_view) { return std::string("$1"); }), "$1");
}

TEST(Regex, QuoteMeta) {
  const std::string text = R"(a.b*c+d?(e)|[f]{g}^$\h)";
  // The backslash before h is doubled too; left single, it would join the h in an escape.
  std::string quoted = Regex::QuoteMeta(text);
  EXPECT_EQ(quoted, R"(a\.b\*c\+d\?\(e\)\|\[f\]\{g\}\^\$\\h)");
  EXPECT_TRUE(Re(quoted).FullMatch(text));
  EXPECT_EQ(Regex::QuoteMeta("pl\u00e4in"), "pl\u00e4in");
}

}  // namespace
}  // namespace qvl::base
