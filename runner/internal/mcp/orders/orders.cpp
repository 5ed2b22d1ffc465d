/*
 * Turns a list of items into a flow pair. Each item gives a block in the flow, a body that names
 * its lane, and a spot on the board, and all three go by the item's trimmed id. Build checks an
 * item and adds it in the same pass, while the pair is still local, so a refusal hands out the
 * error and no half-built order. Lanes come after the loop, once it is known which kinds of item
 * occur.
 */
#include "runner/internal/mcp/orders/orders.hpp"

#include <set>

#include "platform/base/text.hpp"

namespace qvl::orders {

namespace {

// The column the editor draws an order in: one item under the other.
constexpr double kColumnX = 60;
constexpr double kFirstY = 60;
constexpr double kRowGap = 140;

schema::Block blockOf(const Item& it, bool agent) {
  schema::Block b;
  b.name = it.ID;
  b.kind = agent ? "non-deterministic" : "deterministic";
  b.blade = "effect";
  model::Port report;
  report.name = "report";
  report.type = "text";
  b.out.push_back(std::move(report));
  b.capabilities = {agent ? "llm.infer" : "process.exec"};
  return b;
}

}  // namespace

Result<flowfile::Pair> Build(std::string_view name_in, const std::vector<Item>& items_in) {
  const std::string name = base::TrimSpace(name_in);
  if (name.empty()) return Fail(Error("the order needs a name"));
  if (items_in.empty()) return Fail(Error("an order without items is not an order"));
  flowfile::Pair pair;
  pair.Name = name;
  pair.Flow.name = name;
  pair.Run.Lanes.prefer = "local";
  std::set<std::string> seen;
  bool any_agent = false, any_shell = false;
  for (size_t i = 0; i < items_in.size(); ++i) {
    Item it = items_in[i];
    it.ID = base::TrimSpace(it.ID);
    if (it.ID.empty()) return Fail(Errorf("item {} has no id", i + 1));
    // The id was trimmed first, so " a " and "a" count as the same item. Bodies and Board are
    // keyed by it, and a second item of that name would overwrite the first one's entries.
    if (!seen.insert(it.ID).second) {
      return Fail(Errorf("two items are called {}: an item is taken by its name", base::Quote(it.ID)));
    }
    if (base::TrimSpace(it.Ask).empty()) return Fail(Errorf("item {} does not say what it asks for", base::Quote(it.ID)));
    const bool agent = !base::TrimSpace(it.Agent).empty(), shell = !base::TrimSpace(it.Run).empty();
    if (agent && shell) {
      return Fail(Errorf("item {} names both an agent and a command: one item, one doer", base::Quote(it.ID)));
    }
    if (!agent && !shell) return Fail(Errorf("item {} names neither an agent nor a command", base::Quote(it.ID)));
    any_agent = any_agent || agent;
    any_shell = any_shell || shell;
    pair.Flow.blocks.push_back(blockOf(it, agent));
    flowfile::Body body;
    body.Lane = std::string(agent ? kAgentLane : kShellLane);
    // Trimming only decides which doer is named; the body keeps the text as it was given.
    if (agent) body.Agent = it.Agent;
    if (shell) body.Run = it.Run;
    body.Ask = it.Ask;
    body.Paths = it.Paths;
    pair.Run.Bodies[it.ID] = std::move(body);
    // The third item has i = 2 and lands at y = 60 + 140 * 2 = 340.
    pair.Run.Board[it.ID] = flowfile::Spot{.X = kColumnX, .Y = kFirstY + kRowGap * static_cast<double>(i)};
  }
  if (any_agent) {
    pair.Run.Lanes.lanes.push_back(
        lane::Offer{.id = std::string(kAgentLane), .effects = {"llm.infer"}, .egress = true, .where = "the agent provider"});
  }
  if (any_shell) pair.Run.Lanes.lanes.push_back(lane::Offer{.id = std::string(kShellLane), .effects = {"process.exec"}});
  return pair;
}

}  // namespace qvl::orders
