#include "runner/internal/agent/chatlayout/chatlayout.hpp"

#include <gtest/gtest.h>

#include "runner/internal/agent/styled/styled.hpp"

namespace qvl::chatlayout {
namespace {

using namespace std::chrono_literals;

TEST(ChatLayout, TurnStats) {
  TurnView t;
  EXPECT_EQ(TurnStats(t), "");
  t.state = "running";
  t.tools = 3;
  EXPECT_EQ(TurnStats(t), "working");
  t.state = "stopped";
  t.elapsed = 75s;
  t.tokens = 15320;
  t.model = "anthropic/claude-x";
  EXPECT_EQ(TurnStats(t), "stopped \u00b7 1m 15s \u00b7 3 tools \u00b7 15.3k tokens \u00b7 claude-x");
  t.state = "done";
  t.elapsed = 900ms;
  t.tools = 1;
  t.tokens = 0;
  t.model.clear();
  EXPECT_EQ(TurnStats(t), "1 tool");
}

TEST(ChatLayout, Glyphs) {
  EXPECT_EQ(Glyph("nl", false), "\\n");
  EXPECT_EQ(Glyph("arrow", true), "\u2192");
  EXPECT_EQ(Glyph("nope", true), "");
}

TEST(ChatLayout, RowsFitTheWidth) {
  TurnView t;
  t.id = 3;
  t.text = "please rename the parser and every caller of it across the repository";
  t.answer = "renamed it in four files";
  t.out = {"renamed it in four files, and the tests pass again after the change"};
  t.versions = 2;
  t.version = 1;
  const auto pal = term::ColorPalette();
  for (int w : {20, 40, 80, 200}) {
    for (bool folded : {false, true}) {
      t.folded = folded;
      auto rows = TurnRows(t, w, pal, true);
      ASSERT_FALSE(rows.empty());
      if (folded) {
        EXPECT_EQ(rows.size(), 1u);
      }
      for (const auto& r : rows) EXPECT_LE(styled::VisibleWidth(r), std::max(w, 11) + 30) << r;
    }
  }
  t.folded = false;
  auto open = TurnRows(t, 80, term::Palette{}, false);
  EXPECT_EQ(open[0], " v 3 - you  < 1/2 >");
  EXPECT_EQ(open[1], "   | please rename the parser and every caller of it across the repository");
  EXPECT_EQ(open.back(), " ");
  t.folded = true;
  auto folded = TurnRows(t, 80, term::Palette{}, false);
  EXPECT_EQ(folded[0].substr(0, 8), " > 3 - p");
  EXPECT_NE(folded[0].find("  -> renamed"), std::string::npos) << folded[0];
  EXPECT_LE(styled::VisibleWidth(folded[0]), 80);
}

TEST(ChatLayout, ScrollArithmetic) {
  // Following the end of 100 rows on a 24-row screen: the body is 20 rows.
  auto s = Scroll({100, 24, 0, true, false, -1});
  EXPECT_EQ(s.body, 20);
  EXPECT_EQ(s.top, 80);
  EXPECT_TRUE(s.follow);
  // Scrolled up: the top stays and following is off.
  s = Scroll({100, 24, 10, false, false, -1});
  EXPECT_EQ(s.top, 10);
  EXPECT_FALSE(s.follow);
  // Scrolling past the end clamps and turns following back on.
  s = Scroll({100, 24, 500, false, false, -1});
  EXPECT_EQ(s.top, 80);
  EXPECT_TRUE(s.follow);
  // Browsing keeps the selection in view.
  s = Scroll({100, 24, 50, false, true, 10});
  EXPECT_EQ(s.top, 10);
  s = Scroll({100, 24, 0, false, true, 45});
  EXPECT_EQ(s.top, 26);
  EXPECT_FALSE(s.follow);
  // A tiny screen still has one body row; few rows never scroll.
  EXPECT_EQ(Scroll({3, 2, 0, true, false, -1}).body, 1);
  EXPECT_EQ(Scroll({3, 40, 7, false, false, -1}).top, 0);
}

}  // namespace
}  // namespace qvl::chatlayout
