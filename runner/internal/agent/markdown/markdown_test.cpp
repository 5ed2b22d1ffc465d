/*
 * Feeds Markdown to MdStream and compares the bytes that come out, styling codes included, with
 * exact strings. Render passes the whole input in one Write and RenderBytewise one byte at a time;
 * both finish with End, because the stream may still hold text whose meaning is not settled. Later
 * tests look at what the writer sees: marks after fenced blocks, the number of writes, and a
 * column count that changes between calls. The last test replays a corpus through the fuzzer's
 * entry point.
 */
#include "runner/internal/agent/markdown/markdown.hpp"

#include <gtest/gtest.h>


#include <string>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/corpus.hpp"
#include "runner/internal/agent/styled/paper.hpp"

namespace qvl::markdown {
namespace {

const term::Palette P = term::ColorPalette();
const std::string D = P.Dim, B = P.Bold, C = P.Code, R = P.Reset;

std::string Render(std::string_view in, int width = 0, bool ascii = false, bool marks = false) {
  term::StringWriter out;
  MdStream md(&out, P);
  md.SetWidth(width);
  md.SetASCII(ascii);
  md.SetMarks(marks);
  EXPECT_TRUE(md.Write(in));
  EXPECT_TRUE(md.End());
  return out.str();
}

// The same input fed one byte at a time must render the same bytes.
std::string RenderBytewise(std::string_view in, int width) {
  term::StringWriter out;
  MdStream md(&out, P);
  md.SetWidth(width);
  for (const char c : in) EXPECT_TRUE(md.Write(std::string_view(&c, 1)));
  EXPECT_TRUE(md.End());
  return out.str();
}

TEST(MdStream, Blocks) {
  struct Case {
    std::string in;
    std::string want;
    bool ascii = false;
  };
  const std::string rule = D + "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500" + R;
  // Near misses stay text: a bullet, quote or heading marker needs its space, and underscores make
  // no rule. Fence lines print nothing, and code lines get two spaces in front. Control and
  // direction-changing characters come out spelled as escapes, so they cannot act on the terminal.
  const Case cases[] = {
      {"## Title\n", B + "Title" + R + "\n"},
      {"#######\n", "#######\n"},
      {"#x\n", "#x\n"},
      {"#\n", "#\n"},
      {"- item\n", D + "\u2022" + R + " item\n"},
      {"- item\n", D + "*" + R + " item\n", true},
      {"-x\n", "-x\n"},
      {"--x\n", "--x\n"},
      {"-\n", "-\n"},
      {"---\n", rule + "\n"},
      {"*****\n", rule + "\n"},
      {"  ---\n", "  " + D + "--------" + R + "\n", true},
      {"- - -\n", D + "\u2022" + R + " - -\n"},
      {"___\n", "___\n"},
      {"> note\n", D + "\u258E note" + R + "\n"},
      {">x\n", ">x\n"},
      {"```go\nx := 1\n```\n", C + "  x := 1" + R + "\n"},
      {"```\na\n\nb\n```\n", C + "  a" + R + "\n\n" + C + "  b" + R + "\n"},
      {"  - sub\n", "  " + D + "\u2022" + R + " sub\n"},
      {"\x1b[31mx\n", "\\e[31mx\n"},
      {"a\x07" "b\r\n", "a\\x07b\n"},
      {"pay\u202efdp.exe \u2067x\u2069\n", "pay\\u202efdp.exe \\u2067x\\u2069\n"},
      {"\n\n", "\n\n"},
      {"   \n", "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(c.in, 0, c.ascii), c.want) << base::Quote(c.in);
  }
}

TEST(MdStream, InlineSpans) {
  // At width 80 the space before a bold word comes out after the style codes; at width 0 it stays
  // in front of them.
  EXPECT_EQ(Render("a **b** c\n", 80), "a" + R + B + " b" + R + " c\n");
  EXPECT_EQ(Render("a **b** c\n", 0), "a " + R + B + "b" + R + " c\n");
  EXPECT_EQ(Render("a *b* c\n", 80), "a *b* c\n");
  EXPECT_EQ(Render("`x`\n", 80), R + C + "x" + R + "\n");
  EXPECT_EQ(Render("a **open\n", 80), "a" + R + B + " open" + R + "\n");
  EXPECT_EQ(Render("`*` **\n", 0), R + C + "*" + R + " " + R + B + R + "\n");
}

TEST(MdStream, Wrapping) {
  EXPECT_EQ(Render("aaaa bbbb cccc\n", 10), "aaaa bbbb\ncccc\n");
  // The bullet and its space take two cells, so "- aaaa bbbb" would need 11 of 10 and wraps; the
  // following lines are indented by the same two.
  EXPECT_EQ(Render("- aaaa bbbb cccc\n", 10), D + "\u2022" + R + " aaaa\n  bbbb\n  cccc\n");
  // A word wider than the line is not split; it runs past the width.
  EXPECT_EQ(Render("abcdefghijklmnop\n", 5), "abcdefghijklmnop\n");
  EXPECT_EQ(Render("x abcdefghijkl\n", 5), "x\nabcdefghijkl\n");
  // Wide characters count two cells.
  EXPECT_EQ(Render("\u754c\u754c \u754c\u754c\n", 6), "\u754c\u754c\n\u754c\u754c\n");
  EXPECT_EQ(Render("\u754c\u754c \u754c\n", 7), "\u754c\u754c \u754c\n");
  // Combining marks take no cell.
  EXPECT_EQ(Render("e\u0301e\u0301e\u0301 abc\n", 7), "e\u0301e\u0301e\u0301 abc\n");
  // Plain indentation does not indent continuation lines.
  EXPECT_EQ(Render("  aaaa bbbb\n", 7), "  aaaa\nbbbb\n");
}

TEST(MdStream, StreamingInAnyPiecesGivesTheSameBytes) {
  const std::string answer =
      "# Plan\n\nSome **bold** and `code` words that wrap around here.\n- one\n- two items here\n"
      "> quoted text\n```sh\nls -la\n\techo hi\n```\n---\nend \x1b[2J.\n";
  for (int width : {0, 12, 40}) EXPECT_EQ(RenderBytewise(answer, width), Render(answer, width)) << width;
}

TEST(MdStream, BlockMarks) {
  const std::string out = Render("```go\nx := 1\n```\nafter\n", 0, false, true);
  const size_t at = out.find("\x1b]7717;qvl;");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(out.substr(0, at), C + "  x := 1" + R + "\n");
  const size_t bel = out.find('\x07', at);
  // The prefix of the mark is 11 bytes, ESC included, so the JSON runs from there up to the BEL.
  auto body = base::Unmarshal(out.substr(at + 11, bel - at - 11));
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["lang"].as_string(), "go");
  EXPECT_EQ((*body)["text"].as_string(), "x := 1");
  EXPECT_EQ((*body)["lines"].as_int(), 1);
  EXPECT_EQ(out.substr(bel + 1), "after\n");
  // Written into a paper, the mark leaves no trace.
  styled::Paper paper;
  MdStream md(&paper, P);
  md.SetMarks(true);
  ASSERT_TRUE(md.Write("```go\nx\n```\nok\n"));
  EXPECT_EQ(paper.Text(), (std::vector<std::string>{C + "  x" + R, "ok"}));
}

TEST(MdStream, EndClosesOpenFenceAndHeldLine) {
  const std::string out = Render("```py \nprint(1)\nprint(2)", 0, false, true);
  const size_t at = out.find("\x1b]7717;qvl;");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(out.substr(0, at), C + "  print(1)" + R + "\n" + C + "  print(2)" + R);
  // The mark is the last thing written, so 12 bytes come off: the 11 of the prefix and the closing
  // BEL. No line break stands before it, since the last code line had none.
  auto body = base::Unmarshal(out.substr(at + 11, out.size() - at - 12));
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["lang"].as_string(), "py");
  EXPECT_EQ((*body)["text"].as_string(), "print(1)\nprint(2)");
  // End must let out a marker that was still being held, as plain text.
  EXPECT_EQ(Render("-"), "-");
  EXPECT_EQ(Render("a *", 10), "a *");
}

TEST(MdStream, OneWritePerCallAndNoneWhileHeld) {
  term::StringWriter out;
  MdStream md(&out, P);
  ASSERT_TRUE(md.Write("-"));
  // A lone hyphen may yet turn into a bullet or a rule, so nothing is written until more input
  // decides.
  EXPECT_EQ(out.writes(), 0u);
  ASSERT_TRUE(md.Write(" a\nplain text\n"));
  EXPECT_EQ(out.writes(), 1u);
}

TEST(MdStream, LongRunOfSpacesIsNotHeldForever) {
  term::StringWriter out;
  MdStream md(&out, P);
  // Leading spaces are dropped when the line proves blank, so they cannot go out at once; a run
  // this long has to be let out, with none lost.
  ASSERT_TRUE(md.Write(std::string(100000, ' ')));
  ASSERT_TRUE(md.Write("x\n"));
  ASSERT_TRUE(md.End());
  EXPECT_EQ(out.str(), std::string(100000, ' ') + "x\n");
}

TEST(MdStream, ColsReadPerWrite) {
  term::StringWriter out;
  MdStream md(&out, P);
  int cols = 4;
  md.SetCols([&] { return cols; });
  // With 4 columns "aa bb" needs 5 cells and wraps. The next Write reads 20, so the rest joins the
  // line begun with bb.
  ASSERT_TRUE(md.Write("aa bb "));
  cols = 20;
  ASSERT_TRUE(md.Write("cc dd\n"));
  EXPECT_EQ(out.str(), "aa\nbb cc dd\n");
}

}  // namespace
}  // namespace qvl::markdown

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Every input of the fuzz corpus goes through the fuzz target's own entry.
TEST(AgentFuzzCorpus, RenderReplays) {
  qvl::testutil::ExpectCorpusReplays("/fuzz/corpus/render", LLVMFuzzerTestOneInput);
}
