// A resolved map as a block graph of the flows model: every proven node
// (pure or effect) becomes a block, its edges to other blocks references.
//
//   auto g = qvl::importer::Project("import:repo", map.Nodes, map.Edges);
//   // g.root is the shallowest proven package, g.blocks one per proven node
#pragma once

#include <string>
#include <vector>

#include "core/model/model.hpp"
#include "runner/internal/codemap/importer/importer.hpp"

namespace qvl::importer {

// The block graph `id` of the nodes whose status is "pure" or "effect" (in
// the given order), each with a reference for every edge to another block.
[[nodiscard]] model::BlockGraph Project(const std::string& id, const std::vector<Node>& nodes,
                                        const std::vector<Edge>& edges);

// The block definition of one proven node with its references.
[[nodiscard]] model::BlockDef blockFor(const Node& n, std::vector<model::BlockRef> refs);

// The root block: the proven package with the fewest "/" in its path ("."
// counts as -1), ties to the smaller id; empty when no package is proven.
[[nodiscard]] std::string rootOf(const std::vector<const Node*>& blocks);

}  // namespace qvl::importer
