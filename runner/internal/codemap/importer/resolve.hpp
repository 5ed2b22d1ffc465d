// Verdicts over a whole map: which nodes are free of side effects.
//
// A symbol whose own calls open a door (its `Doors`) is an "effect", and so
// is everything that calls it, transitively. What was expanded and reaches
// no door is "pure", unless it calls or holds something not proven pure.
// A person's decision overrides the reasoning for its node.
//
//   sortNodes(nodes); sortEdges(edges);
//   auto resolved = qvl::importer::Resolve(nodes, edges, {{"sym:a.go#Load", "effect"}});
//   // resolved[i].Status is "pure", "effect" or "unmapped", .Why says why
#pragma once

#include <map>
#include <string>
#include <vector>

#include "runner/internal/codemap/importer/importer.hpp"

namespace qvl::importer {

// Orders nodes by id, and edges by from, kind and to (byte order).
void sortNodes(std::vector<Node>& nodes);
void sortEdges(std::vector<Edge>& edges);

// The nodes (sorted by id, with edges sorted as sortEdges does) with their
// `Status`, `Why` and `NonDet` decided; `decided` maps node ids to the side
// a person chose ("pure" or "effect"). Every other field is kept.
[[nodiscard]] std::vector<Node> Resolve(std::vector<Node> nodes, const std::vector<Edge>& edges,
                                        const std::map<std::string, std::string>& decided);

// Why an expanded node with dynamic calls stays unproven: "dynamic
// dispatch", or "calls a, b, c and 2 more — not a known door, and not
// vouched for" from its unknown calls.
[[nodiscard]] std::string dynamicReason(const Node& n);

}  // namespace qvl::importer
