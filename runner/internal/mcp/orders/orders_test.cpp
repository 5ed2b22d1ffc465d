/*
 * Holds Build to its contract through its results alone. One test feeds it orders that each break
 * a single rule and compares the exact message; the other builds good orders and looks at the
 * lanes, blocks, bodies and board that come out.
 */
#include "runner/internal/mcp/orders/orders.hpp"

#include <gtest/gtest.h>

namespace qvl::orders {
namespace {

TEST(Orders, RefusalsInOrderProduceNothing) {
  const Item ok{.ID = "a", .Ask = "do a", .Agent = "dev"};
  struct Case {
    std::string name;
    std::vector<Item> items;
    std::string want;
  };
  // The cases follow the order of the checks in Build. Two of them put a whole item first, to show
  // that items are counted from one in the message and that " a " collides with "a" after
  // trimming.
  const Case cases[] = {
      {"  ", {ok}, "the order needs a name"},
      {"o", {}, "an order without items is not an order"},
      {"o", {ok, {.ID = " ", .Ask = "x", .Run = "true"}}, "item 2 has no id"},
      {"o", {ok, {.ID = " a ", .Ask = "x", .Run = "true"}}, "two items are called \"a\": an item is taken by its name"},
      {"o", {{.ID = "b", .Ask = " ", .Run = "true"}}, "item \"b\" does not say what it asks for"},
      {"o", {{.ID = "b", .Ask = "x", .Agent = "dev", .Run = "true"}},
       "item \"b\" names both an agent and a command: one item, one doer"},
      {"o", {{.ID = "b", .Ask = "x"}}, "item \"b\" names neither an agent nor a command"},
  };
  for (const auto& c : cases) {
    auto p = Build(c.name, c.items);
    // Stops the test here if the order was accepted, since there would be no error to read on the
    // next line.
    ASSERT_FALSE(p) << c.want;
    EXPECT_EQ(p.error().Message(), c.want);
  }
}

TEST(Orders, LanesFollowTheItemKindsAndTheBoardIsOneColumn) {
  auto shells = Build("s", {{.ID = "a", .Ask = "x", .Run = "make"}, {.ID = "b", .Ask = "y", .Run = "make test"}});
  ASSERT_TRUE(shells);
  ASSERT_EQ(shells->Run.Lanes.lanes.size(), 1u);
  EXPECT_EQ(shells->Run.Lanes.lanes[0].id, "shell.local");
  EXPECT_EQ(shells->Flow.blocks[1].kind, "deterministic");
  EXPECT_EQ(shells->Flow.blocks[1].capabilities, std::vector<std::string>{"process.exec"});

  // The shell item comes first on purpose: the agent lane must still lead the list.
  auto mixed = Build("m", {{.ID = "a", .Ask = "x", .Run = "make"},
                           {.ID = "b", .Ask = "y", .Agent = "dev", .Paths = {"b", "a"}},
                           {.ID = "c", .Ask = "z", .Agent = "dev"}});
  ASSERT_TRUE(mixed);
  ASSERT_EQ(mixed->Run.Lanes.lanes.size(), 2u);
  EXPECT_EQ(mixed->Run.Lanes.lanes[0].id, "agent.claude");
  EXPECT_TRUE(mixed->Run.Lanes.lanes[0].egress);
  EXPECT_EQ(mixed->Run.Lanes.lanes[1].id, "shell.local");
  // Item c has index 2, so y is 60 + 2 * 140.
  EXPECT_EQ(mixed->Run.Board.at("c"), (flowfile::Spot{.X = 60, .Y = 340}));
  // Paths keep the order they were given in; they are not sorted.
  EXPECT_EQ(mixed->Run.Bodies.at("b").Paths, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(mixed->Run.Bodies.at("b").Lane, "agent.claude");
  EXPECT_EQ(mixed->Run.Bodies.at("a").Run, "make");
  EXPECT_EQ(mixed->Flow.blocks[2].out[0].name, "report");
  // The message after << is evaluated only when the expectation fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(flowfile::Check(*mixed).empty()) << flowfile::Check(*mixed).front();
}

}  // namespace
}  // namespace qvl::orders
