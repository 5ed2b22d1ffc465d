/*
 * Checks the flag rules from outside, through the public calls and the text they print. Most tests
 * build a FlagSet, point its output at a string stream, parse a short argument list and compare
 * values, leftover arguments and messages exactly. ListValue stands for a caller's own Value type,
 * and the last two tests watch the process end, which gtest runs in a child process.
 */
#include "platform/flag/flag.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace qvl::flag {
namespace {

using namespace std::chrono_literals;

// A list-valued flag of the caller's own type.
class ListValue : public Value {
 public:
  explicit ListValue(std::vector<std::string> v) : v_(std::move(v)) {}
  std::string String() const override {
    std::string s = "[";
    // The blank goes in front of each item but the first, so "a" and "b" give "[a b]".
    for (size_t i = 0; i < v_.size(); ++i) s += (i ? " " : "") + v_[i];
    return s + "]";
  }
  Result<> Set(std::string_view s) override {
    // Gives the error table a failure whose wording comes from the Value itself, reached with
    // "-l=".
    if (s.empty()) return Fail(Error("empty item"));
    v_.emplace_back(s);
    return Ok();
  }
  // Equals String() of an empty list, so a list flag without items shows no default.
  std::string ZeroString() const override { return "[]"; }
  std::vector<std::string> v_;
};

// The flags are defined out of order on purpose of the comparison: the output follows the map's
// byte order, which puts capitals before small letters, so "fn" is defined last but printed right
// after "Z".
TEST(FlagSet, PrintDefaultsLayout) {
  FlagSet fs("test");
  fs.Bool("A", false, "for bootstrapping, allow 'any' type");
  fs.Bool("Alongflagname", false, "disable bounds checking");
  fs.Bool("C", true, "a boolean defaulting to true");
  fs.String("D", "", "set relative `path` for local imports");
  // A string "0" is not the zero value of its kind, so its default is shown, while the int 0 of
  // "Z" is left out.
  fs.String("E", "0", "issue 23543");
  fs.Float64("F", 2.7, "a non-zero `number`");
  fs.Float64("G", 0, "a float that defaults to zero");
  fs.String("M", "", "a multiline\nhelp\nstring");
  fs.Int("N", 27, "a non-zero int");
  // The default joins the last line of the help, and the first line stays beside the name because
  // a bool has no placeholder.
  fs.Bool("O", true, "a flag\nmultiline help string");
  fs.Var(std::make_unique<ListValue>(std::vector<std::string>{"a", "b"}), "V", "a `list` of strings");
  fs.Int("Z", 0, "an int that defaults to zero");
  fs.Duration("maxT", 0s, "set `timeout` for dial");
  // The default is printed in the duration's own form, so 90s reads back as 1m30s.
  fs.Duration("wait", 90s, "how long to wait");
  fs.Uint("u", 3, "a count");
  fs.String("q", "a \"b\"\n", "quoted default");
  fs.Func("fn", "called per value", [](std::string_view) { return Ok(); });
  std::ostringstream out;
  fs.PrintDefaults(out);
  EXPECT_EQ(out.str(),
            "  -A\tfor bootstrapping, allow 'any' type\n"
            "  -Alongflagname\n"
            "    \tdisable bounds checking\n"
            "  -C\ta boolean defaulting to true (default true)\n"
            "  -D path\n"
            "    \tset relative path for local imports\n"
            "  -E string\n"
            "    \tissue 23543 (default \"0\")\n"
            "  -F number\n"
            "    \ta non-zero number (default 2.7)\n"
            "  -G float\n"
            "    \ta float that defaults to zero\n"
            "  -M string\n"
            "    \ta multiline\n"
            "    \thelp\n"
            "    \tstring\n"
            "  -N int\n"
            "    \ta non-zero int (default 27)\n"
            "  -O\ta flag\n"
            "    \tmultiline help string (default true)\n"
            "  -V list\n"
            "    \ta list of strings (default [a b])\n"
            "  -Z int\n"
            "    \tan int that defaults to zero\n"
            "  -fn value\n"
            "    \tcalled per value\n"
            "  -maxT timeout\n"
            "    \tset timeout for dial\n"
            "  -q string\n"
            "    \tquoted default (default \"a \\\"b\\\"\\n\")\n"
            "  -u uint\n"
            "    \ta count (default 3)\n"
            "  -wait duration\n"
            "    \thow long to wait (default 1m30s)\n");
}

// What a case expects after parsing. The initializers are the plain zero values, not the flags'
// defaults, so a case that leaves "s" and "n" alone still has to name "def" and 7.
struct Parsed {
  std::string s;
  bool b = false;
  int64_t n = 0;
  uint64_t u = 0;
  double f = 0;
  base::Duration d{0};
  std::vector<std::string> args{};
};

TEST(FlagSet, ParseAccepts) {
  struct Case {
    std::vector<std::string> args{};
    Parsed want;
  };
  // The cases cover where a value comes from and where the flags end. "0x10" is 16, "0o17" is 8 +
  // 7 = 15 and "1e3" is 1000. "--" is dropped but "-" is kept, and after "--" a second "--" is a
  // plain argument. In "-b=t", "-b=0" the later value wins.
  const Case cases[] = {
      {{}, {.s = "def", .n = 7}},
      {{"-s", "x", "-n", "5"}, {.s = "x", .n = 5}},
      {{"--s=x=y", "--n=0x10"}, {.s = "x=y", .n = 16}},
      {{"-s="}, {.s = "", .n = 7}},
      {{"-b", "rest", "-n", "1"}, {.s = "def", .b = true, .n = 7, .args = {"rest", "-n", "1"}}},
      {{"-b", "false"}, {.s = "def", .b = true, .n = 7, .args = {"false"}}},
      {{"-b=t", "-b=0"}, {.s = "def", .b = false, .n = 7}},
      {{"--b=TRUE"}, {.s = "def", .b = true, .n = 7}},
      {{"-n", "-3", "-u", "0o17", "-f", "1e3", "-d", "1m30s"},
       {.s = "def", .n = -3, .u = 15, .f = 1000, .d = 90s}},
      {{"-n=1_000"}, {.s = "def", .n = 1000}},
      {{"--", "-n", "3"}, {.s = "def", .n = 7, .args = {"-n", "3"}}},
      {{"-", "-n", "3"}, {.s = "def", .n = 7, .args = {"-", "-n", "3"}}},
      {{"x", "-n", "3"}, {.s = "def", .n = 7, .args = {"x", "-n", "3"}}},
      {{"-s", "-n"}, {.s = "-n", .n = 7}},
      {{"-n", "1", "--", "--"}, {.s = "def", .n = 1, .args = {"--"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A new set for each case, since values and marks would carry over from one Parse to the next.
    FlagSet fs("t");
    std::ostringstream out;
    fs.SetOutput(out);
    std::string* s = fs.String("s", "def", "");
    bool* b = fs.Bool("b", false, "");
    int64_t* n = fs.Int("n", 7, "");
    uint64_t* u = fs.Uint("u", 0, "");
    double* f = fs.Float64("f", 0, "");
    base::Duration* d = fs.Duration("d", 0s, "");
    auto r = fs.Parse(c.args);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*s, c.want.s);
    EXPECT_EQ(*b, c.want.b);
    EXPECT_EQ(*n, c.want.n);
    EXPECT_EQ(*u, c.want.u);
    EXPECT_EQ(*f, c.want.f);
    EXPECT_EQ(*d, c.want.d);
    EXPECT_EQ(fs.Args(), c.want.args);
    // A parse that succeeds prints nothing.
    EXPECT_EQ(out.str(), "");
  }
}

TEST(FlagSet, ParseErrorsPrintMessageThenUsage) {
  struct Case {
    std::vector<std::string> args{};
    std::string message;
  };
  // An unknown flag is reported with one dash and without its value, however it was written. "-n"
  // fails because no word follows it, "-u=-1" because the kind is unsigned, and "-d 5" because the
  // duration has no unit. The twenty nines exceed the int64_t maximum of 9223372036854775807,
  // which gives the range message instead of the parse one.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -n: value out of range"},
      {{"-u=-1"}, "invalid value \"-1\" for flag -u: parse error"},
      {{"-d", "5"}, "invalid value \"5\" for flag -d: parse error"},
      {{"-b=x"}, "invalid boolean value \"x\" for -b: parse error"},
      {{"-b=yes"}, "invalid boolean value \"yes\" for -b: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-l="}, "invalid value \"\" for flag -l: empty item"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FlagSet fs("cmd");
    std::ostringstream out;
    fs.SetOutput(out);
    fs.Int("n", 0, "a `count`");
    fs.Uint("u", 0, "");
    fs.Bool("b", false, "");
    fs.Duration("d", 0s, "");
    fs.Var(std::make_unique<ListValue>(std::vector<std::string>{}), "l", "items");
    auto r = fs.Parse(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_FALSE(Is(r.error(), ErrHelp));
    std::ostringstream defaults;
    // Rendering the help after the failed parse gives the same text, because the defaults were
    // recorded at definition. The expected output therefore follows the layout without repeating
    // it here.
    fs.PrintDefaults(defaults);
    EXPECT_EQ(out.str(), c.message + "\nUsage of cmd:\n" + defaults.str());
  }
}

TEST(FlagSet, PrintDefaultsFillsAUsageWiderThanTheTerminal) {
  FlagSet fs("test");
  // The text is 105 cells wide against the 72 available. Its first line ends after "it" at 70
  // cells, since " exists" would bring it to 77. The words in brackets belong to the usage; the
  // flag's own default is empty and adds nothing.
  fs.String("restore", "",
            "folder where the conversation continues (default: its own folder if it exists here, else the current one)");
  // A line that fits is copied untouched, so the double blanks survive; filling is reserved for
  // lines that are too wide.
  fs.String("keep", "", "two  blanks  stay in a line that fits");
  std::ostringstream out;
  fs.PrintDefaults(out);
  EXPECT_EQ(out.str(),
            "  -keep string\n"
            "    \ttwo  blanks  stay in a line that fits\n"
            "  -restore string\n"
            "    \tfolder where the conversation continues (default: its own folder if it\n"
            "    \texists here, else the current one)\n");
}

TEST(FlagSet, HelpRequest) {
  // One and two dashes are equal for both help names, and the output starts with the usage, with
  // no error line before it.
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    SCOPED_TRACE(arg);
    FlagSet fs("cmd");
    std::ostringstream out;
    fs.SetOutput(out);
    fs.Bool("v", false, "verbose output");
    auto r = fs.Parse({arg});
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrHelp));
    EXPECT_EQ(r.error().Message(), "flag: help requested");
    EXPECT_EQ(out.str(), "Usage of cmd:\n  -v\tverbose output\n");
  }
  // A defined -help is an ordinary flag.
  FlagSet fs("");
  // The lookup finds this flag before the help names are considered, so the parse succeeds and
  // sets it.
  bool* help = fs.Bool("help", false, "");
  ASSERT_TRUE(fs.Parse({"-help"}));
  EXPECT_TRUE(*help);
}

TEST(FlagSet, CustomUsageAndEmptyName) {
  FlagSet fs("");
  std::ostringstream out;
  fs.SetOutput(out);
  fs.Bool("v", false, "");
  ASSERT_FALSE(fs.Parse({"-x"}));
  // An empty set name shortens the heading to "Usage:", and an empty usage text still gets its
  // tab.
  EXPECT_EQ(out.str(), "flag provided but not defined: -x\nUsage:\n  -v\t\n");
  out.str("");
  // The printer writes to the test's stream itself. The stream was emptied above, so the
  // comparison shows that neither heading nor flag list is added to the custom text.
  fs.SetUsage([&] { out << "usage: custom\n"; });
  ASSERT_FALSE(fs.Parse({"-h"}));
  EXPECT_EQ(out.str(), "usage: custom\n");
}

TEST(FlagSet, LookupSetVisitArg) {
  FlagSet fs("t");
  std::string s;
  fs.StringVar(&s, "name", "dflt", "");
  int64_t* n = fs.Int("n", 1, "");
  fs.Bool("b", false, "");
  std::vector<std::string> seen;
  // Records each accepted value, which shows that the function runs once per use and in order;
  // "bad" fails before it is recorded.
  fs.Func("f", "", [&](std::string_view v) -> Result<> {
    if (v == "bad") return Fail(Error("no good"));
    seen.emplace_back(v);
    return Ok();
  });
  EXPECT_EQ(s, "dflt");
  ASSERT_TRUE(fs.Parse({"-f", "a", "--f=b", "-n", "4", "x", "y"}));
  EXPECT_TRUE(fs.Parsed());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*n, 4);
  EXPECT_EQ(fs.NArg(), 2);
  EXPECT_EQ(fs.Arg(1), "y");
  EXPECT_EQ(fs.Arg(2), "");
  // Two, not three: "f" was given twice but is counted by name.
  EXPECT_EQ(fs.NFlag(), 2);

  ASSERT_TRUE(fs.Set("name", "v"));
  EXPECT_EQ(s, "v");
  auto bad = fs.Set("zz", "1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "no such flag -zz");
  // The Value's own message comes back without the "invalid value" prefix that Parse would add.
  auto badf = fs.Set("f", "bad");
  ASSERT_FALSE(badf);
  EXPECT_EQ(badf.error().Message(), "no good");

  std::vector<std::string> set;
  fs.Visit([&](const Flag& f) { set.push_back(f.name); });
  // "name" is here because Set marks a flag just as Parse does, and "f" because its earlier uses
  // succeeded. "b" was defined but not set, so it shows up just in VisitAll.
  EXPECT_EQ(set, (std::vector<std::string>{"f", "n", "name"}));
  std::vector<std::string> all;
  fs.VisitAll([&](const Flag& f) { all.push_back(f.name); });
  EXPECT_EQ(all, (std::vector<std::string>{"b", "f", "n", "name"}));

  const Flag* f = fs.Lookup("n");
  ASSERT_NE(f, nullptr);
  // The default's text stays "1" although the value behind the flag now reads "4".
  EXPECT_EQ(f->def_value, "1");
  EXPECT_EQ(f->value->String(), "4");
  EXPECT_EQ(fs.Lookup("missing"), nullptr);
}

TEST(FlagSet, ExitOnError) {
  // An unknown flag exits 2, a request for help 0.
  for (const auto& [arg, code] : {std::pair<std::string, int>{"-nope", 2}, {"-h", 0}}) {
    // Parse ends the child process itself, so the exit code is the whole result. The empty pattern
    // accepts whatever is on standard error.
    EXPECT_EXIT(
        {
          FlagSet fs("cmd", ErrorHandling::ExitOnError);
          std::ostringstream out;
          fs.SetOutput(out);
          (void)fs.Parse({arg});
        },
        testing::ExitedWithCode(code), "")
        << arg;
  }
}

TEST(FlagSet, RedefinitionAborts) {
  // No SetOutput here: the pattern is matched against standard error, which is where messages go
  // by default. The second flag is of another kind, which shows that the name alone decides.
  EXPECT_DEATH(
      {
        FlagSet fs("cmd");
        fs.Bool("v", false, "");
        fs.Int("v", 0, "");
      },
      "cmd flag redefined: v");
}

}  // namespace
}  // namespace qvl::flag
