// The whole map of a repository as the import service hands it out: its
// nodes and edges, how much of it is proven, and what one expansion could
// not add.
//
//   importer::Map m{.Root = folder, .Nodes = nodes, .Edges = edges};
//   m.Progress = importer::ProgressOf(m.Nodes);   // how many are mapped
//   writeJSON(w, 200, importer::ToJSON(m));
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

// One subsystem a naming model proposed for a repository: its packages
// as the model gave them, and what it does that leaves the process.
struct Group {
  std::string Name;
  std::string Does;
  std::vector<std::string> Packages;
  std::vector<std::string> Outward;
};

// The progress counts of `nodes`.
[[nodiscard]] struct Progress ProgressOf(const std::vector<Node>& nodes);

// JSON forms, keys as the map's readers expect (lists always written).
[[nodiscard]] base::Json ToJSON(const Node& n);
[[nodiscard]] base::Json ToJSON(const Edge& e);
[[nodiscard]] base::Json ToJSON(const Progress& p);
[[nodiscard]] base::Json ToJSON(const Map& m);
// name, does, packages, and outward when not empty.
[[nodiscard]] base::Json ToJSON(const Group& g);

}  // namespace qvl::importer
