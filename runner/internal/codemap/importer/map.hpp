// The whole map of a repository as the import service hands it out: its
// nodes and edges, how much of it is proven, and what one expansion could
// not add.
#pragma once

#include <string>
#include <vector>

#include "platform/base/json.hpp"
#include "runner/internal/codemap/importer/decisions.hpp"
#include "runner/internal/codemap/importer/importer.hpp"

namespace qvl::importer {

// How much of a map is proven: `Mapped` nodes carry a proven side ("pure"
// or "effect"), `Unmapped` the rest.
struct Progress {
  int Total = 0;
  int Mapped = 0;
  int Unmapped = 0;
};

// A repository's map.
struct Map {
  std::string Root;
  std::vector<Node> Nodes;
  std::vector<Edge> Edges;
  importer::Progress Progress;
  // The person's decisions whose node is not on the map, in file order.
  std::vector<Decision> Orphans;
  // Child nodes an expansion found but did not add (over its cap).
  int Truncated = 0;
};

// The progress counts of `nodes`.
[[nodiscard]] struct Progress ProgressOf(const std::vector<Node>& nodes);

// JSON forms, keys as the map's readers expect (lists always written).
[[nodiscard]] base::Json ToJSON(const Node& n);
[[nodiscard]] base::Json ToJSON(const Edge& e);
[[nodiscard]] base::Json ToJSON(const Map& m);

}  // namespace qvl::importer
