#include "runner/internal/codemap/importer/map.hpp"

#include <algorithm>
#include <set>

namespace qvl::importer {

struct Progress ProgressOf(const std::vector<Node>& nodes) {
  struct Progress p;
  p.Total = static_cast<int>(nodes.size());
  for (const Node& n : nodes) {
    if (n.Status == "pure" || n.Status == "effect") ++p.Mapped;
  }
  p.Unmapped = p.Total - p.Mapped;
  return p;
}

base::Json ToJSON(const Node& n) {
  return {{"id", n.ID},
          {"level", n.Level},
          {"path", n.Path},
          {"name", n.Name},
          {"lang", n.Lang},
          {"status", n.Status},
          {"why", n.Why},
          {"doors", base::Json(n.Doors)},
          {"nonDet", n.NonDet},
          {"dynamic", n.Dynamic},
          {"expanded", n.Expanded},
          {"unknowns", base::Json(n.Unknowns)},
          {"line", n.Line},
          {"char", n.Char},
          {"endLine", n.EndLine},
          {"endChar", n.EndChar}};
}

base::Json ToJSON(const Edge& e) { return {{"from", e.From}, {"to", e.To}, {"kind", e.Kind}}; }

base::Json ToJSON(const Map& m) {
  base::Json nodes = base::Json::array();
  for (const Node& n : m.Nodes) nodes.push_back(ToJSON(n));
  base::Json edges = base::Json::array();
  for (const Edge& e : m.Edges) edges.push_back(ToJSON(e));
  base::Json j = base::Json::object();
  j["root"] = m.Root;
  j["nodes"] = std::move(nodes);
  j["edges"] = std::move(edges);
  j["progress"] = {{"total", m.Progress.Total}, {"mapped", m.Progress.Mapped}, {"unmapped", m.Progress.Unmapped}};
  base::Json orphans = base::Json::array();
  for (const Decision& d : m.Orphans) orphans.push_back(ToJSON(d));
  j["orphans"] = std::move(orphans);
  j["truncated"] = m.Truncated;
  return j;
}

base::Json ToJSON(const Group& g) {
  base::Json j = {{"name", g.Name}, {"does", g.Does}, {"packages", base::Json(g.Packages)}};
  if (!g.Outward.empty()) j["outward"] = base::Json(g.Outward);
  return j;
}

}  // namespace qvl::importer
