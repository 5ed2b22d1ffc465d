#include "runner/internal/codemap/importer/resolve.hpp"

#include <algorithm>
#include <deque>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "runner/internal/codemap/importer/doors.hpp"

namespace qvl::importer {

void sortNodes(std::vector<Node>& nodes) {
  std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.ID < b.ID; });
}

void sortEdges(std::vector<Edge>& edges) {
  std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
    return std::tie(a.From, a.Kind, a.To) < std::tie(b.From, b.Kind, b.To);
  });
}

std::string dynamicReason(const Node& n) {
  if (n.Unknowns.empty()) return "dynamic dispatch";
  const size_t shown = std::min<size_t>(3, n.Unknowns.size());
  const std::vector<std::string> named(n.Unknowns.begin(), n.Unknowns.begin() + static_cast<std::ptrdiff_t>(shown));
  std::string out = "calls " + base::Join(named, ", ");
  if (n.Unknowns.size() > 3) out += fmt::format(" and {} more", n.Unknowns.size() - 3);
  return out + " — not a known door, and not vouched for";
}

std::vector<Node> Resolve(std::vector<Node> nodes, const std::vector<Edge>& edges,
                          const std::map<std::string, std::string>& decided) {
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < nodes.size(); ++i) index.emplace(nodes[i].ID, i);
  std::map<std::string, std::vector<std::string>> callers, callees, children;
  for (const Edge& e : edges) {
    if (e.Kind == "uses") {
      callers[e.To].push_back(e.From);
      callees[e.From].push_back(e.To);
    } else if (e.Kind == "contains") {
      children[e.From].push_back(e.To);
    }
  }
  std::map<std::string, std::string> status, reason;
  std::map<std::string, bool> non_det;
  auto is_decided = [&](const std::string& id) { return decided.contains(id) && index.contains(id); };
  for (const auto& [id, side] : decided) {
    if (!index.contains(id)) continue;
    status[id] = side;
    reason[id] = "decision";
  }
  // Seeds: a node's own door, or a person's word that it is an effect.
  std::deque<std::string> queue;
  for (const Node& n : nodes) {
    if (is_decided(n.ID)) {
      if (status[n.ID] == "effect") queue.push_back(n.ID);
      continue;
    }
    if (n.Doors.empty()) continue;
    // A door of the language's table names the reason first; a door the
    // probe recognised otherwise (fmt.Println, console.log, process.exit)
    // is still a side effect and must not leave the node "pure".
    std::string door = n.Doors.front();
    for (const std::string& d : n.Doors) {
      DoorMatch m = MatchDoor(n.Lang, d);
      if (!m.found) continue;
      door = d;
      if (m.non_det) non_det[n.ID] = true;
      break;
    }
    status[n.ID] = "effect";
    reason[n.ID] = "door: " + door;
    queue.push_back(n.ID);
  }
  // An effect reaches every caller that is not vouched pure; the
  // non-deterministic flag travels the same way, also through callers that
  // were effects already.
  while (!queue.empty()) {
    const std::string id = std::move(queue.front());
    queue.pop_front();
    auto it = callers.find(id);
    if (it == callers.end()) continue;
    const bool nd = non_det[id];
    for (const std::string& caller : it->second) {
      auto st = status.find(caller);
      if (st != status.end() && st->second != "effect") continue;
      if (nd && !non_det[caller]) {
        non_det[caller] = true;
        if (st != status.end()) queue.push_back(caller);
      }
      if (st != status.end()) continue;
      status[caller] = "effect";
      reason[caller] = "calls " + id;
      queue.push_back(caller);
    }
  }
  for (const Node& n : nodes) {
    if (status.contains(n.ID)) continue;
    if (!n.Expanded) {
      status[n.ID] = "unmapped";
      reason[n.ID] = "not expanded";
    } else if (n.Dynamic) {
      status[n.ID] = "unmapped";
      reason[n.ID] = dynamicReason(n);
    } else if (n.Level == "pkg" && !children.contains(n.ID)) {
      status[n.ID] = "unmapped";
      reason[n.ID] = "expanded into nothing";
    } else {
      status[n.ID] = "pure";
      reason[n.ID] = "no door in its closure";
    }
  }
  // A pure verdict holds only when everything the node calls is proven,
  // and everything it holds is proven pure. `settle` marks unmapped, until
  // nothing changes, each unproven node with a neighbour along `edges` for
  // which `why` gives a reason ("" for a neighbour that keeps it pure).
  auto unproven = [&](const Node& n) { return status[n.ID] == "pure" && reason[n.ID] != "decision"; };
  auto settle = [&](const std::map<std::string, std::vector<std::string>>& edges, auto why) {
    for (bool changed = true; changed;) {
      changed = false;
      for (const Node& n : nodes) {
        if (!unproven(n)) continue;
        auto it = edges.find(n.ID);
        if (it == edges.end()) continue;
        for (const std::string& c : it->second) {
          std::string r = why(c);
          if (r.empty()) continue;
          status[n.ID] = "unmapped";
          reason[n.ID] = std::move(r);
          changed = true;
          break;
        }
      }
    }
  };
  settle(callees, [&](const std::string& c) -> std::string {
    auto st = status.find(c);
    if (st == status.end()) return "calls " + c + ", which is not on the map";
    if (st->second == "unmapped") return "calls unmapped " + c;
    return "";
  });
  settle(children, [&](const std::string& c) -> std::string {
    auto st = status.find(c);
    if (st == status.end()) return "holds " + c + ", which is not on the map";
    if (st->second == "pure") return "";
    if (st->second == "effect") return "holds the effect " + c;
    return "holds unproven " + c;
  });
  for (Node& n : nodes) {
    n.Status = status[n.ID];
    n.Why = reason[n.ID];
    n.NonDet = non_det[n.ID];
  }
  return nodes;
}

}  // namespace qvl::importer
