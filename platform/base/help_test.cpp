/*
 * Pins the help layout cell by cell: first how many cells a text takes, then how words fill a
 * line, then indented paragraphs, then tables of a left and a right text. Expected tables are
 * written out with their blanks, so a shift of one cell fails. One test instead checks rules that
 * must hold at several widths: no line too wide, no word lost or moved.
 */
#include "platform/base/help.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/text.hpp"

namespace qvl::base {
namespace {

// Splitting "a\nb\n" gives "a", "b" and an empty piece; that last piece shows the final break was
// there and is dropped so that it does not count as a line.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> out = Split(text, "\n");
  EXPECT_EQ(out.back(), "") << "every line ends in a break";
  out.pop_back();
  return out;
}

TEST(TextCells, CountsCellsNotBytes) {
  EXPECT_EQ(TextCells("abc"), 3u);
  EXPECT_EQ(TextCells("полка"), 5u);
  EXPECT_EQ(TextCells("界"), 2u);
  // A combining accent adds no cell to the letter it sits on.
  EXPECT_EQ(TextCells("e\u0301"), 1u);
  EXPECT_EQ(TextCells(""), 0u);
}

TEST(FillLines, FillsKeepsBreaksAndLetsALongWordStandAlone) {
  struct Case {
    std::string text;
    size_t width;
    std::vector<std::string> want;
  };
  // At width 7 "one two" fits exactly. An empty line between two texts is kept, but a break at the
  // very end adds none. "полка игр" is 9 cells and 17 bytes, so counting bytes would break it at
  // width 9.
  const std::vector<Case> cases = {
      {"", 10, {}},
      {"   ", 10, {}},
      {"one two three", 7, {"one two", "three"}},
      {"one two three", 13, {"one two three"}},
      {"one  two\tthree", 80, {"one two three"}},
      {"a unbreakablewordhere b", 5, {"a", "unbreakablewordhere", "b"}},
      {"first\nsecond line", 80, {"first", "second line"}},
      {"first\n\nafter a gap", 80, {"first", "", "after a gap"}},
      {"ends with a break\n", 80, {"ends with a break"}},
      {"полка игр Quorvel", 9, {"полка игр", "Quorvel"}},
  };
  for (const auto& c : cases) EXPECT_EQ(FillLines(c.text, c.width), c.want) << c.text;
}

TEST(HelpParagraph, IndentsAndHangs) {
  EXPECT_EQ(HelpParagraph("aa bb cc dd", 0, 0, 5), "aa bb\ncc dd\n");
  // The indent counts towards the width: 2 blanks and 5 cells of text fill the 7.
  EXPECT_EQ(HelpParagraph("aa bb cc dd", 2, 0, 7), "  aa bb\n  cc dd\n");
  // Later lines two further in, filled to their own narrower room.
  EXPECT_EQ(HelpParagraph("usage: qvl x [--a] [--b] [--c]", 0, 7, 20), "usage: qvl x [--a]\n       [--b] [--c]\n");
  EXPECT_EQ(HelpParagraph(""), "");
}

TEST(HelpRows, PutsALeftThatDoesNotLeaveTwoBlanksOnItsOwnLine) {
  // The column is 12: a left of 8 cells (10 with the indent) leaves two
  // blanks, one of 9 only one.
  const std::string table = HelpRows({{"abcdefgh", "fits"}, {"abcdefghi", "own line"}, {"", "continues"}},
                                     {.indent = 2, .column = 12, .width = 40});
  EXPECT_EQ(table,
            "  abcdefgh  fits\n"
            "  abcdefghi\n"
            "            own line\n"
            "            continues\n");
}

TEST(HelpRows, TheDeskSynopsisNoLongerRunsIntoItsHelp) {
  const std::string table =
      HelpRows({{"qvl desk ls", "desks of this machine"},
                {"qvl desk new [name] [--image IMG] [--size WxH]", "start a sandbox desk (name defaults to desk-N)"}},
               {.column = 34});
  // The second left ends at cell 48, past column 34, so its help goes below. That line is 34 + 46
  // = 80 cells, so the default width must be at least 80 for it to stay whole.
  EXPECT_EQ(table,
            "  qvl desk ls                     desks of this machine\n"
            "  qvl desk new [name] [--image IMG] [--size WxH]\n"
            "                                  start a sandbox desk (name defaults to desk-N)\n");
}

TEST(HelpRows, EveryLineFitsTheWidth) {
  const std::string long_right =
      "one command there; the answer comes WHOLE when it finishes, not as a stream, because the relay is one "
      "frame per request; long work belongs in a session";
  const std::string long_left =
      "qvl qa shot (--session <id> | --file <image>) [--label \"<what is on it>\"] [--proof latest|new|<id>] "
      "[--title \"<what it shows>\"] [--verdict passed|failed]";
  for (size_t width : {40u, 60u, 80u}) {
    const std::string table = HelpRows({{"qvl on <machine> --run \"<command>\"", long_right}, {long_left, "frame"}},
                                       {.column = 0, .width = width});
    for (const std::string& line : LinesOf(table)) EXPECT_LE(TextCells(line), width) << "[" << line << "]";
    // Nothing is lost or reordered.
    std::string words;
    // A line break stands where a blank was and Fields drops the padding, so only the words and
    // their order are compared.
    for (const std::string& line : LinesOf(table)) words += " " + line;
    EXPECT_EQ(Join(Fields(words), " "),
              Join(Fields("qvl on <machine> --run \"<command>\" " + long_right + " " + long_left + " frame"), " "));
  }
}

TEST(HelpRows, WrapsAWideLeftTwoCellsFurtherIn) {
  const std::string table = HelpRows({{"qvl cmd --first --second --third", "what"}}, {.indent = 2, .column = 10, .width = 22});
  // With --second the first line would need 26 of the 22 cells; the continuation starts at cell 4
  // and ends at 20.
  EXPECT_EQ(table,
            "  qvl cmd --first\n"
            "    --second --third\n"
            "          what\n");
}

TEST(HelpRows, ChoosesAColumnTwoBlanksAfterTheWidestLeftThatFitsHalfTheWidth) {
  const std::string table =
      HelpRows({{"ab", "x"}, {"abcdef", "y"}, {std::string_view("a left wider than half the width"), "z"}},
               {.indent = 2, .column = 0, .width = 40});
  // The widest left within half of 40 is "abcdef": indent 2, 6 cells and 2 blanks give column 10.
  // The 32-cell left has no say in the column.
  EXPECT_EQ(table,
            "  ab      x\n"
            "  abcdef  y\n"
            "  a left wider than half the width\n"
            "          z\n");
}

TEST(HelpRows, CountsCellsForTextOutsideASCII) {
  // Ten Cyrillic letters take ten cells, though twenty bytes.
  const std::string table = HelpRows({{"qvl terms", "живые сессии ждущие"}}, {.indent = 2, .column = 14, .width = 24});
  // Column 14 leaves 10 cells for the right text; "живые сессии" needs 12, so each word gets its
  // own line.
  EXPECT_EQ(table,
            "  qvl terms   живые\n"
            "              сессии\n"
            "              ждущие\n");
}

}  // namespace
}  // namespace qvl::base
