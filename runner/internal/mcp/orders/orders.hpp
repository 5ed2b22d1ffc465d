// Work orders: a chain of items, each done by a project agent or by one
// shell command, laid out as a flow pair the runner can walk. Writing an
// order never starts it; a person does.
//
//   std::vector<orders::Item> items = {{.ID = "fix", .Ask = "fix the door", .Agent = "dev"}};
//   auto pair = orders::Build("links-shelf", items);   // contract, lanes, bodies, board
//   if (pair) (void)flowfile::Save(dir, *pair);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "runner/internal/flows/flowfile/flowfile.hpp"

namespace qvl::orders {

// One item of an order.
struct Item {
  std::string ID{};                  // unique in the order; the block's name
  std::string Ask{};                 // what the item asks for
  std::string Agent{};               // a project agent; empty for a shell item
  std::string Run{};                 // a shell command; empty for an agent item
  std::vector<std::string> Paths{};  // repository paths the item will touch
};

// The lane ids an order's bodies name.
inline constexpr std::string_view kAgentLane = "agent.claude";
inline constexpr std::string_view kShellLane = "shell.local";

// The flow pair of the order `name`: one block, body and board spot per
// item in item order, and the lanes the items need (the agent lane first).
// Fails on the first item that is not whole, producing nothing.
[[nodiscard]] Result<flowfile::Pair> Build(std::string_view name, const std::vector<Item>& items);

}  // namespace qvl::orders
