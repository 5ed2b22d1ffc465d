/*
 * Builds a block graph from nodes and edges in two passes. Project gathers pointers to the proven
 * nodes and opens a reference list for each id, then files an edge under its source when both ends
 * have such a list. rootOf picks the root from those pointers, and blockFor turns each into a
 * block that takes over its references. The pointers refer into the caller's nodes and are not
 * kept in the result.
 */
#include "runner/internal/codemap/importer/blocks.hpp"

#include <algorithm>
#include <map>

#include "platform/base/files.hpp"

namespace qvl::importer {
namespace {

bool proven(const Node& n) { return n.Status == "pure" || n.Status == "effect"; }

// Depth for rootOf: "." gives -1, "web" 0 and "a/b" 1.
int slashes(const std::string& path) {
  if (path == ".") return -1;
  return static_cast<int>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

model::BlockDef blockFor(const Node& n, std::vector<model::BlockRef> refs) {
  model::BlockDef d;
  d.id = n.ID;
  d.name = n.Name.empty() ? base::Base(n.Path) : n.Name;
  d.version = "0.0.0-import";
  const bool sym = n.Level == "sym";
  d.category = sym ? "logic" : "resource";
  d.kind = sym ? (n.NonDet ? "non-deterministic" : "deterministic") : "repository";
  d.side = n.Status;
  d.refs = model::List<model::BlockRef>(std::move(refs));
  d.cost.model = "free";
  if (n.Status == "effect") d.cost.notes = "imported: cost not declared";
  d.metadata["import.path"] = n.Path;
  d.metadata["import.lang"] = n.Lang;
  d.metadata["import.why"] = n.Why;
  return d;
}

std::string rootOf(const std::vector<const Node*>& blocks) {
  const Node* best = nullptr;
  for (const Node* n : blocks) {
    if (n->Level != "pkg") continue;
    if (best == nullptr || slashes(n->Path) < slashes(best->Path) ||
        (slashes(n->Path) == slashes(best->Path) && n->ID < best->ID)) {
      best = n;
    }
  }
  return best == nullptr ? "" : best->ID;
}

model::BlockGraph Project(const std::string& id, const std::vector<Node>& nodes, const std::vector<Edge>& edges) {
  std::vector<const Node*> blocks;
  std::map<std::string, std::vector<model::BlockRef>> refs;
  for (const Node& n : nodes) {
    if (!proven(n)) continue;
    blocks.push_back(&n);
    // Opens an entry even for a node without edges: the edge pass takes a key here as proof that
    // the node was kept.
    refs[n.ID];
  }
  for (const Edge& e : edges) {
    auto from = refs.find(e.From);
    if (from == refs.end() || !refs.contains(e.To)) continue;
    from->second.push_back({.kind = e.Kind, .to = e.To, .as = ""});
  }
  model::BlockGraph g;
  g.id = id;
  g.root = rootOf(blocks);
  g.blocks = model::List<model::BlockDef>(std::vector<model::BlockDef>{});
  // Ids need to be unique: the first block with an id takes its references, and a second would get
  // an empty list.
  for (const Node* n : blocks) g.blocks.push_back(blockFor(*n, std::move(refs[n->ID])));
  return g;
}

}  // namespace qvl::importer
