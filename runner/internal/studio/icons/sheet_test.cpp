/*
 * Checks how a sprite sheet is cut into cells: the order of the cells, the exact text of each one,
 * the refusals and the limit on their total size. The sheets are built as strings and passed
 * straight to SplitSheet, with no files involved. The last test covers the helper that decides
 * whether a cell needs the shared definitions.
 */
#include <gtest/gtest.h>

#include <string>

#include "runner/internal/studio/icons/internal.hpp"

namespace qvl::icons {
namespace {

// The extra text goes inside the transform attribute, right after the translation.
std::string cell(int x, int y, const std::string& body, const std::string& extra = "") {
  return "<g transform=\"translate(" + std::to_string(x) + "," + std::to_string(y) + ")" + extra + "\">" + body +
         "</g>";
}

TEST(SplitSheet, ReadingOrder) {
  // The cells are given out of order on purpose. With a box height of 512 a row step is 128, so y
  // 512 falls in row 4 and y 0 in row 0.
  const std::string sheet = "<svg>" + cell(512, 512, "d") + cell(0, 0, "a") + cell(0, 512, "c") +
                            cell(512, 0, "b") + "</svg>";
  auto cells = SplitSheet(sheet, 512, 512);
  ASSERT_TRUE(cells) << cells.error().Message();
  ASSERT_EQ(cells->size(), 4u);
  std::string order;
  // The transform is cut out of each group, which leaves a bare <g> tag; the character after it is
  // the body letter.
  for (const auto& c : *cells) order += c.SVG.substr(c.SVG.find("<g>") + 3, 1);
  EXPECT_EQ(order, "abcd");
  EXPECT_EQ((*cells)[1].X, 512);
  EXPECT_EQ((*cells)[2].Y, 512);
}

TEST(SplitSheet, RowsByQuartersOfTheBox) {
  // 60 / 128 is about 0.47 and rounds down to row 0, so both cells share a row.
  auto one = SplitSheet("<svg>" + cell(100, 60, "b") + cell(0, 0, "a") + "</svg>", 512, 512);
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)[0].X, 0);  // one row: ordered by X
  auto two = SplitSheet("<svg>" + cell(100, 0, "b") + cell(0, 64, "a") + "</svg>", 512, 512);
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)[0].X, 100);  // 64 / 128 rounds up to a second row
}

// Two of the four groups become cells; a rotation or a translation with one number doesn't count,
// nor does the loose text. The root's fill and font-family carry over, but its stroke-width does
// not.
TEST(SplitSheet, CellDrawing) {
  const std::string sheet =
      R"~(<svg xmlns="http://www.w3.org/2000/svg" fill='none' stroke-width="2" font-family="Inter">)~"
      R"~(<defs><linearGradient id="grad"/></defs><text>caption</text>)~"
      R"~(<g transform="translate(600,0) scale(0.5)" opacity="0.5"><rect fill="url(#grad)"/></g>)~"
      R"~(<g transform="translate(0 0)"/><g transform="rotate(45)"><p/></g><g transform="translate(10)"><p/></g>)~"
      "</svg>";
  auto cells = SplitSheet(sheet, 512, 256.5);
  ASSERT_TRUE(cells) << cells.error().Message();
  ASSERT_EQ(cells->size(), 2u);
  // This cell refers to no id, so it gets no defs, and its self-closed group is written as an open
  // and close pair.
  EXPECT_EQ((*cells)[0].SVG,
            R"~(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 512 256.5" width="512" height="256.5" )~"
            R"~(font-family="Inter" fill="none"><g></g></svg>)~"
            "\n");
  EXPECT_EQ((*cells)[1].SVG,
            R"~(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 512 256.5" width="512" height="256.5" )~"
            R"~(font-family="Inter" fill="none"><defs><linearGradient id="grad"/></defs><g opacity="0.5">)~"
            R"~(<rect fill="url(#grad)"/></g></svg>)~"
            "\n");
}

TEST(SplitSheet, Refusals) {
  auto none = SplitSheet("<svg><g transform=\"rotate(45)\"/></svg>", 512, 512);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no cells on this sheet: expected top-level <g transform=\"translate(x,y) …\"> groups");
  auto root = SplitSheet("<g/>", 512, 512);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().Message(), "not an SVG: no <svg> root element");
  // A box of 0 and malformed numbers still sort without fault.
  auto odd = SplitSheet("<svg>" + cell(0, 5, "a") + "<g transform=\"translate(1.2.3,4..)\"/>" + "</svg>", 0, 0);
  // Both groups are kept, since the pattern takes digits and dots in any arrangement. The first
  // has row 5 / 0, which is infinity.
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->size(), 2u);
}

// Each cell copies about 1 MiB of definitions, so the 64th of the 80 takes the total over the
// limit of 64 MiB.
TEST(SplitSheet, SharedDefinitionsHaveABudget) {
  std::string sheet = "<svg><defs><g id=\"a\">" + std::string(1 << 20, 'x') + "</g></defs>";
  for (int i = 0; i < 80; ++i) sheet += cell(i, 0, "<use href=\"#a\"/>");
  sheet += "</svg>";
  auto cells = SplitSheet(sheet, 512, 512);
  ASSERT_FALSE(cells);
  EXPECT_EQ(cells.error().Message(), "the cells of this sheet come to more than 67108864 bytes");
}

// The match is a plain substring, so "#ab" counts as a use of id "a". That can copy definitions a
// cell doesn't need, but doesn't drop ones it refers to by hash.
TEST(UsesAnyID, AnyHashOfADefinedId) {
  EXPECT_TRUE(usesAnyID("fill=\"url(#ab)\"", "<x id=\"a\"/>"));
  EXPECT_FALSE(usesAnyID("fill=\"url(#b)\"", "<x id='a'/>"));
}

}  // namespace
}  // namespace qvl::icons
