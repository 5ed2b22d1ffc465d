/*
 * Checks the agent list and its helper functions, mostly on a clock that the test moves, so that
 * ages and pauses are exact and nothing sleeps. Touches are made at chosen times, and view, recent
 * and paused then show what is listed or in force.
 */
#include "runner/internal/sharing/screenagents/screenagents.hpp"

#include <gtest/gtest.h>

namespace qvl::screenagents {
namespace {

using namespace std::chrono_literals;

struct Clocked {
  base::Time now = base::Time::FromUnixMilli(1'700'000'000'000);
  List list;
  // The callback reads `now` through `this`, so assigning to it moves the list's time. Setting a
  // clock also makes Stamp return 0.
  Clocked() { list.SetClock([this] { return now; }); }
};

TEST(List, KeepsDoingListsRecentAndDropsOld) {
  Clocked c;
  (void)c.list.touch("s1", "Claude Code", "site", "click", "opens the menu");
  c.now = c.now.Add(1s);
  (void)c.list.touch("s1", "Claude Code", "site", "type", "");
  auto v = c.list.view();
  // Both touches came from session s1, and the second replaced the first: the tool is new, while
  // the empty `doing` kept the old text.
  ASSERT_EQ(v.agents.size(), 1u);
  EXPECT_EQ(v.agents[0].doing, "opens the menu");
  EXPECT_EQ(v.agents[0].tool, "type");
  (void)c.list.touch("s1", "Claude Code", "site", "type", "fills the form");
  EXPECT_EQ(c.list.view().agents[0].doing, "fills the form");
  c.now = c.now.Add(31s);
  (void)c.list.touch("s2", "Codex", "", "key", "");
  v = c.list.view();
  ASSERT_EQ(v.agents.size(), 1u) << "31 seconds old is not listed";
  EXPECT_EQ(v.agents[0].session, "s2");
  auto recent = c.list.recent(5min);
  // The view's 30 seconds only hide s1; a wider window still finds it.
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].session, "s2") << "newest first";
  c.now = c.now.Add(271s);  // s1 is now 302 s old, s2 271 s
  (void)c.list.touch("s3", "Gemini", "", "click", "");
  recent = c.list.recent(10min);
  // The touch of s3 removed s1, which was past the 300-second limit, and kept s2, although the
  // window asked for is 10 minutes.
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[1].session, "s2");
}

// The stamp changes with every touch and not otherwise; a list on its own
// clock cannot have its times judged by the wall's, and says so.
TEST(List, StampCountsTouches) {
  List list;
  const uint64_t first = list.Stamp();
  EXPECT_NE(first, 0u);
  (void)list.recent(5min);
  list.hold(true);
  (void)list.pause(true);
  // Reading, holding and pausing leave the stamp alone.
  EXPECT_EQ(list.Stamp(), first);
  (void)list.touch("s1", "Claude Code", "site", "click", "");
  const uint64_t touched = list.Stamp();
  EXPECT_NE(touched, first);
  (void)list.touch("s1", "Claude Code", "site", "type", "");
  EXPECT_NE(list.Stamp(), touched);
  Clocked c;
  EXPECT_EQ(c.list.Stamp(), 0u);
}

TEST(List, PauseAndHold) {
  Clocked c;
  auto [paused, until] = c.list.pause(true);
  EXPECT_TRUE(paused);
  EXPECT_EQ(until, c.now.Add(30min));
  EXPECT_TRUE(c.list.view().paused);
  EXPECT_EQ(c.list.view().until, until);
  // Lands exactly on the end of the pause, which already counts as over.
  c.now = c.now.Add(30min);
  EXPECT_FALSE(c.list.paused()) << "a timed pause ends by itself";
  c.list.hold(true);
  (void)c.list.pause(false);
  EXPECT_TRUE(c.list.paused()) << "switching the pause off does not release a hold";
  // A hold has no known end, so the view gives a zero time.
  EXPECT_TRUE(c.list.view().until.IsZero());
  c.list.hold(false);
  EXPECT_FALSE(c.list.paused());
}

TEST(Tools, Names) {
  struct Case {
    std::string in, out;
  };
  // The inputs cover the prefixes up to "__", names matching two keys, upper case, and an unknown
  // name, which comes back as it is.
  for (const Case& t : std::vector<Case>{{"mcp__computer-use__computer_left_click_drag", "drag"},
                                          {"computer", "screen"},
                                          {"", "screen"},
                                          {"cursor_position", "cursor_position"},
                                          {"Screenshot", "screenshot"},
                                          {"computer_zoom", "screenshot"},
                                          {"x__mouse_move", "move"},
                                          {"open_application", "open"}}) {
    EXPECT_EQ(Tool(t.in), t.out) << t.in;
  }
  EXPECT_EQ(Halt(false, false), "");
  EXPECT_TRUE(Halt(true, false).starts_with("Человек за этой машиной нажал"));
  EXPECT_TRUE(Halt(false, true).starts_with("Сторож «Стоп»"));
}

}  // namespace
}  // namespace qvl::screenagents
