#include "runner/internal/agent/chat/chat.hpp"

#include <gtest/gtest.h>

#include "runner/internal/agent/styled/styled.hpp"

namespace qvl::chat {
namespace {

TEST(Chat, FrameHasTheScreenShape) {
  term::StringWriter tty;
  Chat c(-1, &tty, term::Palette{}, true, [] { return std::make_pair(60, 16); });
  EXPECT_EQ(c.Cols(), 56);
  (void)c.Write("greeting line\n");
  auto lines = c.Frame(60, 16);
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_NE(lines[0].find("qvl"), std::string::npos);
  EXPECT_NE(lines[0].find("0 turns"), std::string::npos);
  EXPECT_EQ(lines[1], "  greeting line");
  EXPECT_EQ(lines[14].substr(0, 2), "> ");
  for (const auto& l : lines) EXPECT_LE(styled::VisibleWidth(l), 60) << l;
  // The frame follows the size it is given.
  EXPECT_EQ(c.Frame(100, 30).size(), 30u);
}

TEST(Chat, ScreenNotWantedWithoutATerminal) {
  EXPECT_FALSE(ScreenWanted(true, 0, 1));
  EXPECT_FALSE(ScreenWanted(false, -1, -1));
}

}  // namespace
}  // namespace qvl::chat
