#include "platform/yaml/yaml.hpp"
#include "platform/testutil/cpu_time.hpp"


#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

namespace qvl::yaml {
namespace {

// Nine levels of nine-fold aliases: a few hundred bytes naming 9^9 nodes.
std::string AliasBomb() {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    const std::string prev(1, static_cast<char>(c - 1));
    std::string refs;
    for (int i = 0; i < 9; ++i) refs += (i ? ", *" : "*") + prev;
    bomb += std::string(1, c) + ": &" + c + " [" + refs + "]\n";
  }
  return bomb;
}

TEST(ToJSON, ResolvesScalarsAndRefusesRepeatsAndTimestamps) {
  auto doc = ToJSON("b: [1, '2', yes, ~]\na: {x: 0x10}\n");
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(base::Marshal(*doc), R"({"a":{"x":16},"b":[1,"2","yes",null]})");

  auto repeated = ToJSON("a: 1\nb: 2\na: 3\n");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().Message(), "yaml: line 3: mapping key \"a\" already defined at line 1");

  auto when = ToJSON("list: [x, {at: 2024-05-01}]\n");
  ASSERT_FALSE(when);
  EXPECT_TRUE(Is(when.error(), ErrTimestamp));
  EXPECT_TRUE(ToJSON("at: '2024-05-01'\n"));
}

// A mapping of many keys is read in time that grows with its size: four
// times the keys take about four times the work (the thread's processor
// time, the least of three reads each), not sixteen, as they did when each
// member was looked up among those before it.
TEST(ToJSON, AWideMappingIsReadInProportionToItsKeys) {
  auto read_cost = [&](int keys) {
    std::string text;
    for (int i = 0; i < keys; ++i) text += "package-" + std::to_string(i) + "-with-a-long-name: " + std::to_string(i) + "\n";
    double least = 0;
    for (int round = 0; round < 3; ++round) {
      const double from = testutil::ThreadCPUNanos();
      auto doc = ToJSON(text);
      const double spent = testutil::ThreadCPUNanos() - from;
      EXPECT_TRUE(doc && doc->size() == static_cast<size_t>(keys));
      if (round == 0 || spent < least) least = spent;
    }
    return least;
  };
  const double small = read_cost(2000);
  const double large = read_cost(8000);
  EXPECT_LT(large, 7 * small) << "2,000 keys: " << small / 1e6 << " ms; 8,000 keys: " << large / 1e6 << " ms";
}

// A plain scalar that reads as a date, or a date and time, is refused; one
// that only looks like one is an ordinary string.
TEST(ToJSON, TheFormsOfATimestamp) {
  for (const char* at : {"2024-05-01", "2024-5-1", "2024-02-29", "2024-05-01T15:04:05Z", "2024-05-01t15:4:5.5+07:00",
                         "2024-05-01 15:04:05", "2024-05-01 15:04:05.999", "2024-05-01T23:59:59-24:59"}) {
    auto doc = ToJSON(std::string("at: ") + at + "\n");
    EXPECT_FALSE(doc) << at;
    if (!doc) EXPECT_TRUE(Is(doc.error(), ErrTimestamp)) << at << ": " << doc.error().Message();
  }
  for (const char* at : {"2024-13-01", "2024-00-10", "2023-02-29", "2024-04-31", "2024-05", "24-05-01",
                         "2024-05-01 15:04:05Z", "2024-05-01T15:04:05", "2024-05-01T24:00:00Z",
                         "2024-05-01T15:60:00Z", "2024-05-01T15:04:60Z", "2024-05-01T15:04:05.Z",
                         "2024-05-01T15:04:05+7:00", "2024-05-01T15:04:05+25:00", "2024-05-01T15:04:05+07:60",
                         "2024-05-01T15:04", "2024-05-01T15:04:05+0700", "2024-05-01x"}) {
    auto doc = ToJSON(std::string("at: ") + at + "\n");
    ASSERT_TRUE(doc) << at << ": " << doc.error().Message();
    EXPECT_EQ((*doc)["at"].as_string(), at);
  }
}

TEST(Parse, KeepsScalarTextAndOrder) {
  auto doc = Parse("id: 0007\nflag: yes\npaths: [b, 'a']\nnone: ~\nid: 8\n");
  ASSERT_TRUE(doc) << doc.error().Message();
  ASSERT_TRUE(doc->IsMap());
  ASSERT_EQ(doc->members.size(), 5u);
  // The first of repeated keys is the one found, as yaml-cpp's lookup does.
  ASSERT_NE(doc->Find("id"), nullptr);
  EXPECT_EQ(doc->Find("id")->text, "0007");
  const Node* paths = doc->Find("paths");
  ASSERT_NE(paths, nullptr);
  ASSERT_TRUE(paths->IsSequence());
  ASSERT_EQ(paths->items.size(), 2u);
  EXPECT_EQ(paths->items[0].text, "b");
  EXPECT_EQ(paths->items[1].text, "a");
  EXPECT_TRUE(doc->Find("none")->IsNull());
  EXPECT_EQ(doc->Find("missing"), nullptr);
  EXPECT_EQ(paths->Find("b"), nullptr);  // not a mapping

  auto empty = Parse("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->IsNull());
  auto reused = Parse("base: &b {k: v}\none: *b\n");
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->Find("one")->Find("k")->text, "v");
}

// The escapes of a double-quoted scalar are characters, written in UTF-8,
// so that the text writes out and reads back the same.
TEST(Parse, EscapedCharactersAreUTF8) {
  auto doc = Parse("a: \"x\\_y\\Nz\\u00e9\\x41\"\nb: \"\u00e0\\_\"\n");
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->Find("a")->text, "x\u00a0y\u0085z\u00e9A");
  EXPECT_EQ(doc->Find("b")->text, "\u00e0\u00a0");
  auto json = ToJSON("a: \"x\\_y\"\n");
  ASSERT_TRUE(json) << json.error().Message();
  EXPECT_EQ((*json)["a"], "x\u00a0y");
}

TEST(Parse, BoundsAliasesAndReportsSyntax) {
  using Reader = Error (*)(std::string_view);
  const Reader readers[] = {
      [](std::string_view d) { return ToJSON(d) ? Error("read") : ToJSON(d).error(); },
      [](std::string_view d) { return Parse(d) ? Error("read") : Parse(d).error(); },
  };
  for (Reader read : readers) {
    Error bomb = read(AliasBomb());
    EXPECT_EQ(bomb.Message(), "yaml: document contains excessive aliasing");
    EXPECT_TRUE(Is(bomb, ErrTooLarge));
    Error syntax = read("a: [1\n");
    // Where, and what is wrong there: never the reader's own name.
    EXPECT_TRUE(syntax.Message().starts_with("yaml: line 2, column 1: ")) << syntax.Message();
    EXPECT_EQ(syntax.Message().find("yaml-cpp"), std::string::npos) << syntax.Message();
    // Nesting past the reader's own bound, and a number past a double.
    Error deep = read("a: " + std::string(600, '[') + std::string(600, ']') + "\n");
    EXPECT_EQ(deep.Message(), "yaml: line 1, column 1204: nested too deep") << deep.Message();
    EXPECT_TRUE(Is(deep, ErrTooLarge));
    // Only printable Unicode text is a document; yaml-cpp alone takes
    // stray bytes that would not be written back the same.
    EXPECT_EQ(read("a: \"x\xb8\"\n").Message(), "yaml: invalid UTF-8 in the document");
    EXPECT_EQ(read("a: x\x01\n").Message(), "yaml: control characters are not allowed");
    EXPECT_EQ(read("a: x\xc2\x85y\n").Message(), "read");  // NEL is a line break
    EXPECT_EQ(read("a: \"\\x01\"\n").Message(), "read");     // an escape is fine
  }
}

// Bool reads truth values exactly as yaml-cpp's own conversion does, which
// the decision files were written against.
TEST(Bool, AgreesWithYamlCpp) {
  const std::vector<std::string> spellings = {
      "y",   "Y",    "yes", "Yes", "YES", "yEs", "true", "True", "TRUE", "tRUE", "on",  "On",  "ON",  "n",
      "N",   "no",   "No",  "NO",  "false", "False", "FALSE", "fAlse", "off", "Off", "OFF", "oFF", "1",  "0",
      "t",   "nope", "",    "truee", "'yes'"};
  for (const std::string& s : spellings) {
    Node n{.kind = Node::Kind::kScalar, .text = s, .items = {}, .members = {}};
    bool want = false;
    const bool known = YAML::convert<bool>::decode(YAML::Node(s), want);
    auto got = Bool(n);
    ASSERT_EQ(got.has_value(), known) << s;
    if (known) {
      EXPECT_EQ(*got, want) << s;
    }
  }
  EXPECT_FALSE(Bool(Node{}));
  auto list = Parse("[yes]\n");
  ASSERT_TRUE(list);
  EXPECT_FALSE(Bool(*list));
}

}  // namespace
}  // namespace qvl::yaml

namespace qvl::yaml {
namespace {

TEST(Documents, CountsUpToTheCap) {
  EXPECT_EQ(*Documents("", 2), 0u);
  EXPECT_EQ(*Documents("a: 1\n", 2), 1u);
  EXPECT_EQ(*Documents("a: 1\n---\nb: 2\n", 5), 2u);
  EXPECT_EQ(*Documents("---\n---\n---\n---\n", 2), 2u);
  EXPECT_FALSE(Documents("a: [1\n", 2));
}

}  // namespace
}  // namespace qvl::yaml

namespace qvl::yaml {
namespace {

// yaml-cpp's own LoadAll never ends on this stream.
TEST(Documents, AStreamOfEndlessEmptyDocumentsStopsAtTheCap) {
  auto n = Documents(",", 2);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2u);
}

}  // namespace
}  // namespace qvl::yaml
