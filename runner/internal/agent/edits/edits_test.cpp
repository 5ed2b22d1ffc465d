#include "runner/internal/agent/edits/edits.hpp"

#include <gtest/gtest.h>

#include "platform/testutil/corpus.hpp"

namespace qvl::edits {
namespace {

std::string Block(std::string_view s, std::string_view r) {
  return "<<<<<<< SEARCH\n" + std::string(s) + "\n=======\n" + std::string(r) + "\n>>>>>>> REPLACE\n";
}

TEST(Parse, BlocksProseAndFences) {
  const std::string text = "Here:\n```go\n" + Block("a", "b") + "some prose\n" + Block("c\nd", "e") + "```\n";
  auto blocks = ParseBlocks("x.go", text);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].Search, "a");
  EXPECT_EQ(blocks[0].Replace, "b");
  EXPECT_EQ(blocks[1].Search, "c\nd");
  EXPECT_EQ(blocks[1].Path, "x.go");
}

TEST(Parse, MarkerShapes) {
  EXPECT_EQ(ParseBlocks("f", "<<<<< SEARCH\na\n=====\nb\n>>>>> REPLACE").size(), 1u);
  EXPECT_EQ(ParseBlocks("f", " \t<<<<<<<<< \tSEARCH \na\n\t=========\nb\n>>>>>>>>>REPLACE\t").size(), 1u);
  EXPECT_TRUE(ParseBlocks("f", "<<<< SEARCH\na\n=======\nb\n>>>>>>> REPLACE").empty());
  EXPECT_TRUE(ParseBlocks("f", "<<<<<<<<<< SEARCH\na\n=======\nb\n>>>>>>> REPLACE").empty());
  EXPECT_TRUE(ParseBlocks("f", "<<<<<<< search\na\n=======\nb\n>>>>>>> REPLACE").empty());
  EXPECT_TRUE(ParseBlocks("f", "<<<<<<< SEARCH\r\na\n=======\nb\n>>>>>>> REPLACE").empty());
  // A fence before the divider ends the parse; earlier blocks stay.
  auto cut = ParseBlocks("f", Block("a", "b") + "<<<<<<< SEARCH\nx\n```\n" + Block("c", "d"));
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].Search, "a");
  // A divider inside the replace lines is text.
  auto odd = ParseBlocks("f", "<<<<<<< SEARCH\na\n=======\nb\n=======\nc\n>>>>>>> REPLACE");
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].Replace, "b\n=======\nc");
}

TEST(Apply, Outcomes) {
  auto one = [](std::optional<std::string> cur, std::string s, std::string r) {
    return ApplyFileEdit(cur, "f", {EditBlock{"f", std::move(s), std::move(r)}});
  };
  EXPECT_EQ(one(std::nullopt, "", "new\n").text, "new\n");
  EXPECT_EQ(one(std::string("\n  \n"), "", "x").text, "x");
  auto exists = one(std::string("code"), "", "x");
  EXPECT_EQ(exists.outcome, "exists");
  EXPECT_EQ(exists.message, "this file already exists, and the change would create it from scratch");
  EXPECT_EQ(one(std::nullopt, "a", "b").outcome, "not_found");
  auto amb = one(std::string("x\nx\n"), "x", "y");
  EXPECT_EQ(amb.outcome, "ambiguous");
  EXPECT_EQ(amb.count, 2);
  EXPECT_EQ(amb.message, "the text to replace appears 2 times \u2014 too ambiguous to apply safely");
  EXPECT_EQ(one(std::string("call(foo, bar)\n"), "foo", "baz").text, "call(baz, bar)\n");
  // Loose match on trailing blanks; the whole result loses them.
  auto loose = one(std::string("a  \nb\t\nc \n"), "b\nc", "B");
  EXPECT_EQ(loose.outcome, "applied");
  EXPECT_EQ(loose.text, "a\nB\n");
  auto nf = one(std::string("abc"), "zzz", "y");
  EXPECT_EQ(nf.message, "the text to replace is not in this file \u2014 it may have changed since the answer was written");
  EXPECT_EQ(ApplyFileEdit(std::nullopt, "f", {}).message, "no edit blocks in this change");
}

TEST(Apply, OverlappingPlacesAreAmbiguous) {
  // The search text stands in more than one place, even though only one
  // copy fits without overlapping: applying it would pick one by guess.
  struct Case {
    std::string current, search;
    int count;
  };
  const Case cases[] = {
      {"  }\n}\n}\n", "}\n}", 2},
      {"aaaa", "aaa", 2},
      {"abababa", "ababa", 2},
      {"x  \nx \nx\n", "x\nx", 2},  // loosely, after trailing blanks go
  };
  for (const auto& c : cases) {
    auto r = ApplyFileEdit(c.current, "f", {EditBlock{"f", c.search, "Z"}});
    EXPECT_EQ(r.outcome, "ambiguous") << c.current;
    EXPECT_EQ(r.count, c.count) << c.current;
    EXPECT_TRUE(r.text.empty()) << c.current;
  }
  // Copies side by side that do not overlap still count as before, and a
  // lone copy still applies.
  EXPECT_EQ(ApplyFileEdit(std::string("abab"), "f", {EditBlock{"f", "ab", "Z"}}).count, 2);
  EXPECT_EQ(ApplyFileEdit(std::string("a}\n}b"), "f", {EditBlock{"f", "}\n}", "Z"}}).text, "aZb");
}

TEST(Apply, PositionInManyBlocksAndNothingKept) {
  std::vector<EditBlock> blocks = {{"f", "a", "A"}, {"f", "b", "B"}, {"f", "c", "C"}};
  auto r = ApplyFileEdit(std::string("a b b c"), "f", blocks);
  EXPECT_EQ(r.outcome, "ambiguous");
  EXPECT_EQ(r.message, "the text to replace appears 2 times (change 2 of 3) \u2014 too ambiguous to apply safely");
  EXPECT_TRUE(r.text.empty());
  auto chain = ApplyFileEdit(std::nullopt, "f", {{"f", "", "one\ntwo"}, {"f", "two", "2"}});
  EXPECT_EQ(chain.text, "one\n2");
}

TEST(Diff, RowsAndCounts) {
  using R = std::vector<DiffRow>;
  EXPECT_EQ(DiffRows("a\nb\nc\nd\ne", "a\nb\nx\nd\ne", 2),
            (R{{"ctx", "a"}, {"ctx", "b"}, {"del", "c"}, {"add", "x"}, {"ctx", "d"}, {"ctx", "e"}}));
  EXPECT_EQ(DiffRows("", "a\nb\nc", 2), (R{{"add", "a"}, {"add", "b"}, {"add", "c"}}));
  EXPECT_EQ(CountChanges("", "a\nb\nc"), std::make_pair(3, 0));
  EXPECT_EQ(DiffRows("a\nb\nc", "a\nb\nc", 2), (R{{"ctx", "b"}, {"ctx", "c"}}));
  EXPECT_EQ(CountChanges("a\nb", "a\nb"), std::make_pair(0, 0));
  std::string ten, changed;
  for (int i = 0; i < 10; ++i) {
    ten += "l" + std::to_string(i) + "\n";
    changed += (i == 0 || i == 9 ? "X" : "l") + std::to_string(i) + "\n";
  }
  EXPECT_EQ(CountChanges(ten, changed), std::make_pair(10, 10));
  // An inserted line is only added.
  EXPECT_EQ(CountChanges("a\nb\nc", "a\nb\nX\nc"), std::make_pair(1, 0));
}

TEST(Diff, Render) {
  const auto pal = term::ColorPalette();
  const std::vector<DiffRow> rows = {{"ctx", "a"}, {"del", "b\x1b[2J"}, {"add", "c"}};
  EXPECT_EQ(RenderDiff(rows, pal), pal.Dim + "  a" + pal.Reset + "\n" + pal.Del + "- b\\e[2J" + pal.Reset + "\n" +
                                       pal.Add + "+ c" + pal.Reset + "\n");
  EXPECT_EQ(RenderDiff(rows, term::Palette{}), "  a\n- b\\e[2J\n+ c\n");
}

}  // namespace
}  // namespace qvl::edits

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Every input of the fuzz corpus goes through the fuzz target's own entry.
TEST(AgentFuzzCorpus, BlocksReplays) {
  qvl::testutil::ExpectCorpusReplays("/fuzz/corpus/blocks", LLVMFuzzerTestOneInput);
}
